// The task JSON (after Base64 decoding): the document reader, the task binder and the fast
// reader. Whatever reads must read again the same once written back, the binder must see only the
// document, never the spelling of the text it came from, and the fast reader must either give the
// full reader's task or refuse (the intake then gives the full reader's answer, error included).
// The text also goes through the string escaper in two pieces, cut anywhere, as the result
// message writes a short text in front of a capture: it must escape as the whole.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "check.h"
#include "support/encoding/base64.h"
#include "support/format/format.h"
#include "support/json/json.h"
#include "task/intake.h"
#include "task/messages.h"

namespace {

bool sameTask(const task::ScriptPluginInputMessage& a, const task::ScriptPluginInputMessage& b) {
  const auto& s = a.Script;
  const auto& t = b.Script;
  return a.ExecutionID == b.ExecutionID && a.OriginID == b.OriginID && s.Executor == t.Executor &&
         s.ExecutorVersion == t.ExecutorVersion && s.ExpectedExecutionTimeSec == t.ExpectedExecutionTimeSec &&
         s.Body == t.Body && s.OutputFormatType == t.OutputFormatType &&
         s.SendIdenticalCounter == t.SendIdenticalCounter && s.SuppressIdenticalCounter == t.SuppressIdenticalCounter &&
         s.WaitTime.Equal(t.WaitTime) && s.WaitTime.Offset() == t.WaitTime.Offset() &&
         s.ExecutionContext == t.ExecutionContext;
}

// The task in the form the scripting service sends it.
std::string writeTask(const task::ScriptPluginInputMessage& m) {
  json::Writer w;
  w.BeginObject().Key("executionID").String(m.ExecutionID).Key("originID").String(m.OriginID).Key("script");
  w.BeginObject()
      .Key("executor")
      .String(m.Script.Executor)
      .Key("executorVersion")
      .Int(m.Script.ExecutorVersion)
      .Key("expectedExecutionTimeSec")
      .Int(m.Script.ExpectedExecutionTimeSec)
      .Key("body")
      .String(m.Script.Body)
      .Key("outputFormatType")
      .String(m.Script.OutputFormatType)
      .Key("sendIdenticalCounter")
      .Int(m.Script.SendIdenticalCounter)
      .Key("suppressIdenticalCounter")
      .Int(m.Script.SuppressIdenticalCounter)
      .Key("waitTime")
      .Time(m.Script.WaitTime)
      .Key("executionContext")
      .String(m.Script.ExecutionContext)
      .EndObject();
  w.EndObject();
  return w.Take();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  {
    const std::size_t cut = size == 0 ? 0 : data[0] % (size + 1);
    std::string pieces;
    json::AppendString(pieces, text.substr(0, cut), text.substr(cut));
    FUZZ_CHECK(pieces == json::Quote(text));
  }

  const auto parsed = json::Parse(text);
  const errors::Error& parseErr = parsed.Err();
  auto decoded = task::DecodeInputMessage(text);
  const errors::Error decodeErr = decoded.Err();
  const task::ScriptPluginInputMessage task = decoded ? std::move(*decoded) : task::ScriptPluginInputMessage{};
  if (decodeErr) FUZZ_CHECK(fuzzcheck::safeText(decodeErr.Text()));

  // The fast reader takes only what the full reader takes, and then reads the same task.
  {
    std::string buffer(text);
    buffer.reserve(size + 15);
    if (auto fast = task::FastDecodeInputMessage(buffer)) {
      FUZZ_CHECK(!decodeErr);
      FUZZ_CHECK(sameTask(*fast, task));
    } else {
      FUZZ_CHECK(fast.Err().Text() == task::kNotTaken);
    }
    // The whole intake (Base64 text to task) gives the full reader's task or its very error.
    auto taken = task::DecodeTaskInput(encoding::Base64Encode(text));
    FUZZ_CHECK(taken.Err().Text() == decodeErr.Text());
    if (decodeErr) {
      const auto failure = taken.Err().As<task::InputError>();
      FUZZ_CHECK(failure != nullptr);
      FUZZ_CHECK(failure->step == task::InputError::Step::JSON);
      FUZZ_CHECK(failure->decoded == text);
    } else {
      FUZZ_CHECK(taken.Ok());
      FUZZ_CHECK(sameTask(*taken, task));
    }
  }
  if (parseErr) {
    FUZZ_CHECK(fuzzcheck::printableASCII(parseErr.Text()));
    FUZZ_CHECK(decodeErr.Text() == parseErr.Text());
    return 0;
  }
  const nlohmann::json& doc = *parsed;

  // The document written back, compact and indented, reads as the same document, and binds to
  // the same task or the same error. Indented text grows with the square of the nesting (every
  // line is indented by its depth), so only short inputs are written that way.
  for (auto layout : {json::Writer::Layout::Compact, json::Writer::Layout::Indented}) {
    if (layout == json::Writer::Layout::Indented && size > 2048) continue;
    json::Writer w(layout);
    w.Value(doc);
    const auto again = json::Parse(w.Text());
    FUZZ_CHECK(again.Ok());
    FUZZ_CHECK(*again == doc);
    auto task2 = task::DecodeInputMessage(w.Text());
    FUZZ_CHECK(task2.Err().Text() == decodeErr.Text());
    if (!decodeErr) FUZZ_CHECK(task2.Ok() && sameTask(task, *task2));
  }
  if (decodeErr) return 0;

  // A decoded task, sent again, decodes to itself; its log form never fails.
  auto resent = task::DecodeInputMessage(writeTask(task));
  FUZZ_CHECK(resent.Ok());
  FUZZ_CHECK(sameTask(task, *resent));
  FUZZ_CHECK(!format::Sprintf("%+v", task).empty());
  return 0;
}
