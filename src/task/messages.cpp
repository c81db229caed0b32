#include "task/messages.h"

#include <functional>
#include <ostream>

#include <nlohmann/json.hpp>

#include "support/json/json.h"
#include "xmltojson/xmltojson.h"

namespace task {

std::string ResultValue::String() const {
  switch (kind) {
    case Kind::Absent:
      return "<nil>";
    case Kind::Text:
      return "";
    case Kind::Objects:
      return format::ToString(objects);
    case Kind::XML:
      return format::ToString(Objects());
  }
  return "";
}

std::string OutputText::String() const {
  std::string text;
  text.reserve(size());
  text.append(lead);
  text.append(capture.View());
  return text;
}

std::ostream& operator<<(std::ostream& out, const OutputText& text) { return out << text.lead << text.capture.View(); }

}  // namespace task

void format::Formatter<task::OutputText>::Format(std::string& out, const format::Spec& spec,
                                                 const task::OutputText& value) {
  if ((spec.verb == 'v' || spec.verb == 's') && spec.width < 0 && spec.precision < 0) {
    out.append(value.lead);
    out.append(value.capture.View());
    return;
  }
  format::FormatText(out, spec, value.String());
}

namespace task {

errors::Result<ScriptPluginInputMessage> DecodeInputMessage(std::string_view jsonText) {
  auto parsed = json::Parse(jsonText);
  if (!parsed) return parsed.Err();
  const nlohmann::json& document = *parsed;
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
  if (auto err = reader.Error()) return err;
  return message;
}

namespace {

// Where the message's JSON goes: a string it grows, or a bounded sink. The message is written
// once, by writeMessage, for both.
struct StringOut {
  std::string& s;
  void raw(std::string_view text) { s.append(text); }
  void put(char c) { s.push_back(c); }
  void quoted(std::string_view text) { json::AppendString(s, text); }
  void quoted(const OutputText& text) { json::AppendString(s, text.lead, text.capture.View()); }
};

struct SinkOut {
  io::Sink& s;
  void raw(std::string_view text) { s.Write(text); }
  void put(char c) { s.Put(c); }
  void quoted(std::string_view text) { json::WriteString(s, text); }
  void quoted(const OutputText& text) { json::WriteString(s, text.lead, text.capture.View()); }
};

// `value` is a text or an OutputText.
template <class Out, class Value>
void writeMember(Out& out, std::string_view key, const Value& value, bool first = false) {
  if (!first) out.put(',');
  out.quoted(key);
  out.put(':');
  out.quoted(value);
}

// `object` is a ResultObject or an xmltojson::Table: name and value pairs in the result's order.
template <class Out, class Object>
void writeObject(Out& out, const Object& object) {
  out.put('{');
  bool firstMember = true;
  // The table keeps its names in byte order, which is the order the result promises.
  for (const auto& [name, value] : object) {
    writeMember(out, name, value, firstMember);
    firstMember = false;
  }
  out.put('}');
}

template <class Out>
errors::Error writeResult(Out& out, const ResultValue& result) {
  switch (result.kind) {
    case ResultValue::Kind::Objects: {
      out.put('[');
      bool firstObject = true;
      for (const ResultObject& object : result.objects) {
        if (!firstObject) out.put(',');
        firstObject = false;
        writeObject(out, object);
      }
      out.put(']');
      return {};
    }
    case ResultValue::Kind::XML: {
      out.put('[');
      bool firstObject = true;
      const std::function<void(const xmltojson::Table&)> each = [&](const xmltojson::Table& object) {
        if (!firstObject) out.put(',');
        firstObject = false;
        writeObject(out, object);
      };
      if (auto err = xmltojson::ForEachObject(result.xml.View(), each)) return err;
      out.put(']');
      return {};
    }
    default:
      out.raw("\"\"");
      return {};
  }
}

template <class Out>
errors::Error writeMessage(Out& out, const ScriptPluginReturnMessage& message) {
  out.put('{');
  writeMember(out, "executionID", message.ExecutionID, true);
  writeMember(out, "originID", message.OriginID);
  writeMember(out, "status", message.Status);
  writeMember(out, "stdout", message.Stdout);
  writeMember(out, "stderr", message.Stderr);
  out.raw(",\"result\":");
  if (auto err = writeResult(out, message.Result)) return err;
  writeMember(out, "timestampUTC", timeutil::FormatRFC3339Nano(message.TimestampUTC.UTC()));
  writeMember(out, "errorCategory", message.ErrorCategory);
  writeMember(out, "executionContext", message.ExecutionContext);
  writeMember(out, "executedBy", message.ExecutedBy);
  out.put('}');
  return {};
}

}  // namespace

std::vector<ResultObject> ResultValue::Objects() const {
  if (kind == Kind::Objects) return objects;
  std::vector<ResultObject> list;
  if (kind == Kind::XML) {
    (void)xmltojson::ForEachObject(xml.View(),
                                   [&list](const xmltojson::Table& object) { list.push_back(object.ToMap()); });
  }
  return list;
}

void AppendReturnMessageJSON(std::string& out, const ScriptPluginReturnMessage& message) {
  // The outputs can be hundreds of megabytes; room for them is made once, and each is escaped
  // straight into `out`. A Kind::XML document has been read once already, so it reads again.
  out.reserve(out.size() + message.Stdout.size() + message.Stderr.size() + 256);
  StringOut to{out};
  (void)writeMessage(to, message);
}

errors::Error WriteReturnMessageJSON(io::Sink& out, const ScriptPluginReturnMessage& message) {
  SinkOut to{out};
  errors::Error err = writeMessage(to, message);
  return out.Err() ? out.Err() : err;
}

}  // namespace task
