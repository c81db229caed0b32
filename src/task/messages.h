#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "support/errors/error.h"
#include "support/errors/result.h"
#include "support/flatmap/flatmap.h"
#include "support/io/buffer.h"
#include "support/io/sink.h"
#include "support/format/format.h"
#include "support/timeutil/time.h"

namespace task {

// Execution context words, compared exactly.
inline constexpr std::string_view kContextSystem = "System";
inline constexpr std::string_view kContextLoggedInUser = "Current Logged In User";
inline constexpr std::string_view kContextSpecificUser = "Specific User";

// Status words of a result.
inline constexpr std::string_view kStatusSuccess = "Success";
inline constexpr std::string_view kStatusFailed = "Failed";

// Error category words of a result.
inline constexpr std::string_view kCategoryExecutionCompleted = "Execution_Completed";
inline constexpr std::string_view kCategoryExecutionError = "Execution_Error";
inline constexpr std::string_view kCategoryOutOfSchedule = "Out_Of_Schedule";
inline constexpr std::string_view kCategoryTimeout = "Endpoint_Execution_Timeout";

/// The script of a task and how to run it. Zero values stand for missing keys: an empty text, 0,
/// and the zero time for `WaitTime` (no schedule deadline).
struct ScriptPluginScript {
  std::string Executor;
  std::int64_t ExecutorVersion = 0;
  std::int64_t ExpectedExecutionTimeSec = 0;
  std::string Body;
  std::string OutputFormatType;
  std::int64_t SendIdenticalCounter = 0;
  std::int64_t SuppressIdenticalCounter = 0;
  timeutil::Time WaitTime;
  std::string ExecutionContext;

  template <class V>
  void visitFields(V&& v) const {
    v("Executor", Executor);
    v("ExecutorVersion", ExecutorVersion);
    v("ExpectedExecutionTimeSec", ExpectedExecutionTimeSec);
    v("Body", Body);
    v("OutputFormatType", OutputFormatType);
    v("SendIdenticalCounter", SendIdenticalCounter);
    v("SuppressIdenticalCounter", SuppressIdenticalCounter);
    v("WaitTime", WaitTime);
    v("ExecutionContext", ExecutionContext);
  }
};

/// One task as the scripting service sends it (Base64 JSON in the request).
struct ScriptPluginInputMessage {
  std::string ExecutionID;
  std::string OriginID;
  ScriptPluginScript Script;

  template <class V>
  void visitFields(V&& v) const {
    v("ExecutionID", ExecutionID);
    v("OriginID", OriginID);
    v("Script", Script);
  }
};

/// One converted XML object: property name → value, sorted by name in byte order, one value per
/// name.
using ResultObject = flatmap::TextMap;

/// The "result" member of a result message: absent until output processing sets it, then either
/// the empty text or the list of objects converted from XML output. The list is held either as
/// its objects, or, for output of any size, as the XML text itself (Kind::XML): a document known
/// to read (xmltojson::Check passed) whose objects are converted one at a time while the message
/// is written, so that they never exist all at once. Move-only, as the text is.
struct ResultValue {
  enum class Kind { Absent, Text, Objects, XML };
  Kind kind = Kind::Absent;
  std::vector<ResultObject> objects;  // only for Kind::Objects
  io::Buffer xml;                     // only for Kind::XML: the output holding the document

  static ResultValue EmptyText() { return ResultValue{Kind::Text, {}, {}}; }
  static ResultValue List(std::vector<ResultObject> list) { return ResultValue{Kind::Objects, std::move(list), {}}; }
  /// The objects of the document `text`; the document must read.
  static ResultValue FromXML(io::Buffer text) { return ResultValue{Kind::XML, {}, std::move(text)}; }
  bool Absent() const { return kind == Kind::Absent; }
  /// The objects, converted from the document for Kind::XML (a copy; meant for small results).
  std::vector<ResultObject> Objects() const;
  /// %v form: "<nil>" when absent, "" for the text, [map[A:1] map[]] for objects.
  std::string String() const;
};

/// One output of a result message: a short text that stands in front of it on the wire (the
/// version warning, the error's text) and the capture itself, handed over from the process and
/// kept apart from that text until the message is written, so that the capture is never copied
/// or moved up to make room, and is always at hand alone (the identical-output digest reads it).
struct OutputText {
  std::string lead;
  io::Buffer capture;

  bool empty() const { return lead.empty() && capture.empty(); }
  std::size_t size() const { return lead.size() + capture.size(); }
  void Clear() {
    lead.clear();
    capture.Clear();
  }
  /// The text as it goes on the wire, joined (for small texts and tests).
  std::string String() const;

  friend bool operator==(const OutputText& a, std::string_view b) {
    return b.size() == a.size() && b.substr(0, a.lead.size()) == a.lead && b.substr(a.lead.size()) == a.capture.View();
  }
  friend std::ostream& operator<<(std::ostream& out, const OutputText& text);
};

/// The result of one task, as sent back to the broker.
struct ScriptPluginReturnMessage {
  std::string ExecutionID;
  std::string OriginID;
  std::string Status;
  /// The outputs: `Stdout` has the version warning in front of its capture, `Stderr` the error's
  /// text.
  OutputText Stdout;
  OutputText Stderr;
  ResultValue Result;
  timeutil::Time TimestampUTC;
  std::string ErrorCategory;
  std::string ExecutionContext;
  std::string ExecutedBy;

  template <class V>
  void visitFields(V&& v) const {
    v("ExecutionID", ExecutionID);
    v("OriginID", OriginID);
    v("Status", Status);
    v("Stdout", Stdout);
    v("Stderr", Stderr);
    v("Result", Result);
    v("TimestampUTC", TimestampUTC);
    v("ErrorCategory", ErrorCategory);
    v("ExecutionContext", ExecutionContext);
    v("ExecutedBy", ExecutedBy);
  }
};

/// Reads the task JSON with the task reading rules (first value only, key case ignored, strict
/// integers, RFC 3339 times, null and missing keys leave zero values).
errors::Result<ScriptPluginInputMessage> DecodeInputMessage(std::string_view jsonText);

/// Appends the result message as compact JSON: ten keys in order, the result escaping rules, the
/// time in RFC 3339 UTC, "result" as "" or an array of objects with sorted keys. Writes straight
/// into `out` so that large outputs are escaped once, without intermediate copies.
void AppendReturnMessageJSON(std::string& out, const ScriptPluginReturnMessage& message);

/// Writes the same text as AppendReturnMessageJSON into `out`, byte for byte, through the sink's
/// bounded buffer: the outputs are escaped straight from where they are and Kind::XML objects are
/// converted one at a time, so that the message never exists whole. Gives the sink's failure, or
/// the reading's should a Kind::XML document not read after all (the text is then cut short).
errors::Error WriteReturnMessageJSON(io::Sink& out, const ScriptPluginReturnMessage& message);

}  // namespace task

/// An output prints as its text, as a string does; %v and %s without width or precision append
/// the text in front and the capture one after the other, never joining a large capture first.
template <>
struct format::Formatter<task::OutputText> {
  static constexpr std::string_view kTypeName = "string";
  static void Format(std::string& out, const format::Spec& spec, const task::OutputText& value);
};
