/*
 * Converts task messages between JSON text and structs. Input is parsed into a document, from
 * which a reader fills a local message that replaces the caller's only when no error was reported.
 * Output is written by hand, member by member in a fixed order, onto the end of the caller's
 * string.
 */
#include "resourceModel/tasking/messages.h"

#include <nlohmann/json.hpp>

#include "common/json/json.h"

namespace tasking {

// The plain text form, which differs from the JSON form: an absent result reads "<nil>" here,
// while appendResult writes an empty string for it. The return after the switch covers a kind
// outside the enumeration.
std::string ResultValue::String() const {
  switch (kind) {
    case Kind::Absent:
      return "<nil>";
    case Kind::Text:
      return "";
    case Kind::Objects:
      return fmt::ToString(objects);
  }
  return "";
}

errors::Error DecodeInputMessage(std::string_view jsonText, ScriptPluginInputMessage& out) {
  nlohmann::json document;
  if (auto err = json::Parse(jsonText, document)) return err;
  ScriptPluginInputMessage message;
  json::ObjectReader reader(document, "ScriptPluginInputMessage");
  reader.Field("executionID", message.ExecutionID)
      .Field("originID", message.OriginID)
      .Object("script", "ScriptPluginScript", [&message](json::ObjectReader& script) {
        ScriptPluginScript& s = message.Script;
        script.Field("executor", s.Executor)
            .Field("executorVersion", s.ExecutorVersion)
            .Field("expectedExecutionTimeSec", s.ExpectedExecutionTimeSec)
            .Field("body", s.Body)
            .Field("outputFormatType", s.OutputFormatType)
            .Field("sendIdenticalCounter", s.SendIdenticalCounter)
            .Field("suppressIdenticalCounter", s.SuppressIdenticalCounter)
            .Field("waitTime", s.WaitTime)
            .Field("executionContext", s.ExecutionContext);
      });
  // Errors of the whole chain, the nested script included, are asked for once here. Returning
  // before the move leaves `out` as the caller passed it.
  if (auto err = reader.Error()) return err;
  out = std::move(message);
  return {};
}

namespace {

// The comma goes before a member, so `first` must be true for the first one of an object and false
// for the rest. Keys and values both go through json::AppendString, so a value is always written
// as a JSON string.
void appendMember(std::string& out, std::string_view key, std::string_view value, bool first = false) {
  if (!first) out += ',';
  json::AppendString(out, key);
  out += ':';
  json::AppendString(out, value);
}

// An absent or text result becomes an empty JSON string, whereas an Objects result without objects
// becomes []. Two objects, the second without members, give the shape [{...},{}].
void appendResult(std::string& out, const ResultValue& result) {
  if (result.kind != ResultValue::Kind::Objects) {
    out += "\"\"";
    return;
  }
  out += '[';
  bool firstObject = true;
  for (const ResultObject& object : result.objects) {
    if (!firstObject) out += ',';
    firstObject = false;
    out += '{';
    bool firstMember = true;
    // The table keeps its names in byte order, which is the order the result promises.
    for (const auto& [name, value] : object) {
      appendMember(out, name, value, firstMember);
      firstMember = false;
    }
    out += '}';
  }
  out += ']';
}

}  // namespace

// Appends to `out` without clearing it. The reserve is only an estimate: escaping or a large
// result can need more, and the string then grows as usual.
void AppendReturnMessageJSON(std::string& out, const ScriptPluginReturnMessage& message) {
  // The outputs can be hundreds of megabytes; room for them is made once, and each is escaped
  // straight into `out`.
  out.reserve(out.size() + message.Stdout.size() + message.Stderr.size() + 256);
  out += '{';
  appendMember(out, "executionID", message.ExecutionID, true);
  appendMember(out, "originID", message.OriginID);
  appendMember(out, "status", message.Status);
  appendMember(out, "stdout", message.Stdout);
  appendMember(out, "stderr", message.Stderr);
  // The key is written by hand because the result may be an array, which appendMember cannot
  // write.
  out += ",\"result\":";
  appendResult(out, message.Result);
  appendMember(out, "timestampUTC", timeutil::FormatRFC3339Nano(message.TimestampUTC.UTC()));
  appendMember(out, "errorCategory", message.ErrorCategory);
  appendMember(out, "executionContext", message.ExecutionContext);
  appendMember(out, "executedBy", message.ExecutedBy);
  out += '}';
}

}  // namespace tasking
