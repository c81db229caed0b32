#include "task/intake.h"

#include <gtest/gtest.h>

#include <string>

#include "support/encoding/base64.h"

namespace {

using task::InputError;
using task::ScriptPluginInputMessage;

void expectSameTask(const ScriptPluginInputMessage& a, const ScriptPluginInputMessage& b) {
  EXPECT_EQ(a.ExecutionID, b.ExecutionID);
  EXPECT_EQ(a.OriginID, b.OriginID);
  EXPECT_EQ(a.Script.Executor, b.Script.Executor);
  EXPECT_EQ(a.Script.ExecutorVersion, b.Script.ExecutorVersion);
  EXPECT_EQ(a.Script.ExpectedExecutionTimeSec, b.Script.ExpectedExecutionTimeSec);
  EXPECT_EQ(a.Script.Body, b.Script.Body);
  EXPECT_EQ(a.Script.OutputFormatType, b.Script.OutputFormatType);
  EXPECT_EQ(a.Script.SendIdenticalCounter, b.Script.SendIdenticalCounter);
  EXPECT_EQ(a.Script.SuppressIdenticalCounter, b.Script.SuppressIdenticalCounter);
  EXPECT_TRUE(a.Script.WaitTime.Equal(b.Script.WaitTime));
  EXPECT_EQ(a.Script.WaitTime.Offset(), b.Script.WaitTime.Offset());
  EXPECT_EQ(a.Script.ExecutionContext, b.Script.ExecutionContext);
}

errors::Result<ScriptPluginInputMessage> fast(std::string text) {
  text.reserve(text.size() + 15);
  return task::FastDecodeInputMessage(text);
}

// Documents the fast reader takes: it must give exactly the full reader's task.
TEST(TaskFastDecode, TakesWhatTheFullReaderTakesAndReadsTheSameTask) {
  const char* cases[] = {
      R"({"executionID":"e-1","originID":"o-1","script":{"executor":"bash","executorVersion":5,
          "expectedExecutionTimeSec":-30,"body":"echo hi\n","outputFormatType":"json",
          "sendIdenticalCounter":9223372036854775807,"suppressIdenticalCounter":-9223372036854775808,
          "waitTime":"2024-05-01T10:00:00.5+02:00","executionContext":"Current Logged In User"}})",
      R"({"ExecutionID":"a","SCRIPT":{"Body":"b","EXECUTORVERSION":3}})",
      R"({"ExecutionId":"folded","executionID":"exact","EXECUTIONID":"folded too"})",
      R"({"executionID":"exact","ExecutionId":"folded"})",
      R"({"EXECUTIONID":"upper","ExecutionId":"mixed"})",  // greatest key in byte order
      R"({"ExecutionId":"mixed","EXECUTIONID":"upper"})",
      R"({"ExecutionId":"first","ExecutionId":"last"})",
      R"({"executionID":"first","executionID":"last"})",
      R"({"executionID":null,"ExecutionId":"folded"})",  // an exact null wins
      R"({"script":{"body":"a"},"script":{"executor":"b"}})",  // the last object whole, not merged
      R"({"Script":{"body":"mixed"},"SCRIPT":{"body":"upper"}})",
      R"({"script":{"body":"kept"},"Script":null})",
      R"({"Script":{"body":"gone"},"script":null})",
      R"({"script":{"executorVersion":1,"ExecutorVersion":2,"executorversion":null}})",
      R"({"executionID":"a","script":null})",
      R"({"executionID":"a","unknown":[1,-2.5e10,{"x":[null,true,false,"s"]},1e-400],"script":{"z":{"body":"no"}}})",
      R"({"executionID":"\u00e9\ud83d\ude00\"\\\/\b\f\n\r\t\u0000x","script":{"body":"\u0041B"}})",
      R"({"execution\u0049D":"escaped key"})",
      R"({"executionID":"a"} {"executionID":"b"} trailing)",
      R"(  {"executionID":"a"})",
      R"({"script":{"executorVersion":-0,"sendIdenticalCounter":0}})",
      R"({"script":{"waitTime":"2024-12-31T18:30:00-05:00"}})",
      R"({"script":{"waitTime":null}})",
      R"({"big":123456789012345678901234567890,"script":{"body":"é ü 日本"}})",
      "{}",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    auto want = task::DecodeInputMessage(text);
    ASSERT_TRUE(want) << want.Err().Text();
    auto got = fast(text);
    ASSERT_TRUE(got);
    expectSameTask(*got, *want);
  }
}

// Documents the fast reader refuses; through the intake they get the full reader's answer, an
// error or a task.
TEST(TaskFastDecode, RefusesWhatItCannotBindPlainlyAndTheIntakeGivesTheFullReadersAnswer) {
  const std::string deep = std::string(70, '[') + std::string(70, ']');
  const std::string cases[] = {
      "",
      "   ",
      "null",
      "[]",
      "\"text\"",
      "\xef\xbb\xbf{\"executionID\":\"after a byte order mark\"}",
      R"({"executionID":)",
      R"({"executionID":"a",})",
      R"({"executionID":7})",
      R"({"script":"echo"})",
      R"({"script":{"body":["echo"]}})",
      R"({"script":{"executorVersion":5.0}})",
      R"({"script":{"executorVersion":5e0}})",
      R"({"script":{"executorVersion":"5"}})",
      R"({"script":{"sendIdenticalCounter":9223372036854775808}})",
      R"({"script":{"sendIdenticalCounter":-9223372036854775809}})",
      R"({"script":{"sendIdenticalCounter":18446744073709551616}})",
      R"({"script":{"suppressIdenticalCounter":true}})",
      R"({"script":{"waitTime":"2024-05-01"}})",
      R"({"script":{"waitTime":1714550400}})",
      R"({"executionID":"a","unknown":1e400})",
      R"({"executionID":"\udc00"})",
      R"({"executionID":"\ud800"})",
      "{\"executionID\":\"\xc0\xaf\"}",
      "{\"executionID\":\"\xed\xa0\x80\"}",
      "{\"executionID\":\"a\x01\"}",
      // raw control bytes that a 16-byte scan with a bound of 0x19 would let through, in keys and
      // values, past the first 16 bytes of a string
      "{\"script\":{\"executorVersion_long_key\x1c\":1}}",
      "{\"executionID\":\"0123456789abcdef0123\x1f\"}",
      "{\"executionID\":\"0123456789abcdef0123\x1a\"}",
      "{\"executionID\":\"" + std::string(40, 'a') + "\x1d" + std::string(40, 'a') + "\"}",
      "{\"executionID\":\"a\"\x00}",
      "{\"unknown\":" + deep + ",\"executionID\":\"deep but fine\"}",
      "{\"unknown\":" + std::string(10001, '[') + "}",
      R"({"ExecutionId":7,"executionID":"the bad member loses"})",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(fast(text).Err().Text(), task::kNotTaken);

    const auto want = task::DecodeInputMessage(text);
    const auto got = task::DecodeTaskInput(encoding::Base64Encode(text));
    EXPECT_EQ(got.Err().Text(), want.Err().Text());
    if (!want) {
      const auto failure = got.Err().As<InputError>();
      ASSERT_NE(failure, nullptr);
      EXPECT_EQ(failure->step, InputError::Step::JSON);
      EXPECT_EQ(failure->decoded, text);
    } else {
      ASSERT_TRUE(got);
      expectSameTask(*got, *want);
    }
  }
}

TEST(TaskFastDecode, TheBodyKeepsTheBufferItWasDecodedIn) {
  const std::string body(1 << 20, 'x');
  std::string text = R"({"executionID":"e","script":{"body":")" + body + R"(\n","executor":"bash"}})";
  text.reserve(text.size() + 15);
  const char* buffer = text.data();
  auto taken = task::FastDecodeInputMessage(text);
  ASSERT_TRUE(taken);
  const ScriptPluginInputMessage& m = *taken;
  EXPECT_EQ(m.Script.Body, body + "\n");
  EXPECT_EQ(m.Script.Body.data(), buffer) << "the body was copied out of the parse buffer";
  EXPECT_EQ(m.Script.Executor, "bash");
  EXPECT_EQ(m.ExecutionID, "e");
}

TEST(TaskDecodeTaskInput, Base64FailuresAndSuccess) {
  const auto bad = task::DecodeTaskInput("eyJleGVjdXRpb25JRCI6ImEifQ");  // padding missing
  ASSERT_FALSE(bad);
  const auto failure = bad.Err().As<InputError>();
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->step, InputError::Step::Base64);
  EXPECT_EQ(failure->cause.Text(), "illegal base64 data at input byte 24");
  EXPECT_EQ(bad.Err().Text(), failure->cause.Text());
  EXPECT_TRUE(failure->decoded.empty());

  const auto m = task::DecodeTaskInput(encoding::Base64Encode(R"({"executionID":"a","script":{"body":"b"}})"));
  ASSERT_TRUE(m) << m.Err().Text();
  EXPECT_EQ(m->ExecutionID, "a");
  EXPECT_EQ(m->Script.Body, "b");
}

}  // namespace
