#include "task/messages.h"

#include <gtest/gtest.h>

namespace {

using task::ResultValue;
using task::ScriptPluginInputMessage;
using task::ScriptPluginReturnMessage;

timeutil::Time utc(int y, int mo, int d, int h, int mi, int s, int nanos = 0) {
  return timeutil::Time::FromCivil(y, mo, d, h, mi, s, nanos, 0);
}

TEST(TaskDecodeInputMessage, EveryFieldFromItsKey) {
  const std::string text = R"({
    "executionID": "e-1", "originID": "o-1", "unknown": [1, {"x": 2}],
    "script": {
      "executor": "bash", "executorVersion": 5, "expectedExecutionTimeSec": -30,
      "body": "echo hi\n", "outputFormatType": "json",
      "sendIdenticalCounter": 9223372036854775807, "suppressIdenticalCounter": -9223372036854775808,
      "waitTime": "2024-05-01T10:00:00.5+02:00", "executionContext": "Current Logged In User"
    }
  })";
  auto decoded = task::DecodeInputMessage(text);
  ASSERT_TRUE(decoded) << decoded.Err().Text();
  const ScriptPluginInputMessage& m = *decoded;
  EXPECT_EQ(m.ExecutionID, "e-1");
  EXPECT_EQ(m.OriginID, "o-1");
  EXPECT_EQ(m.Script.Executor, "bash");
  EXPECT_EQ(m.Script.ExecutorVersion, 5);
  EXPECT_EQ(m.Script.ExpectedExecutionTimeSec, -30);
  EXPECT_EQ(m.Script.Body, "echo hi\n");
  EXPECT_EQ(m.Script.OutputFormatType, "json");
  EXPECT_EQ(m.Script.SendIdenticalCounter, INT64_MAX);
  EXPECT_EQ(m.Script.SuppressIdenticalCounter, INT64_MIN);
  EXPECT_TRUE(m.Script.WaitTime.Equal(utc(2024, 5, 1, 8, 0, 0, 500000000)));
  EXPECT_EQ(m.Script.ExecutionContext, "Current Logged In User");
}

TEST(TaskDecodeInputMessage, KeysIgnoreLetterCaseAndMissingOrNullGiveZeroValues) {
  struct Case {
    const char* name;
    const char* text;
    const char* executionID;
    const char* body;
    std::int64_t version;
    bool zeroWaitTime;
  };
  const Case cases[] = {
      {"other spellings", R"({"ExecutionID":"a","SCRIPT":{"Body":"b","EXECUTORVERSION":3}})", "a", "b", 3, true},
      {"exact spelling wins", R"({"ExecutionId":"folded","executionID":"exact","script":{"body":"b"}})", "exact",
       "b", 0, true},
      {"nulls", R"({"executionID":null,"script":{"body":null,"executorVersion":null,"waitTime":null}})", "", "", 0,
       true},
      {"missing script", R"({"executionID":"a"})", "a", "", 0, true},
      {"null script", R"({"executionID":"a","script":null})", "a", "", 0, true},
      {"empty object", "{}", "", "", 0, true},
      {"null document", "null", "", "", 0, true},
      {"first value only", R"({"executionID":"a"} {"executionID":"b"} trailing)", "a", "", 0, true},
      {"wait time with Z", R"({"script":{"waitTime":"2024-05-01T08:00:00Z"}})", "", "", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = task::DecodeInputMessage(c.text);
    ASSERT_TRUE(decoded) << decoded.Err().Text();
    const ScriptPluginInputMessage& m = *decoded;
    EXPECT_EQ(m.ExecutionID, c.executionID);
    EXPECT_EQ(m.Script.Body, c.body);
    EXPECT_EQ(m.Script.ExecutorVersion, c.version);
    EXPECT_EQ(m.Script.WaitTime.IsZero(), c.zeroWaitTime);
  }
}

TEST(TaskDecodeInputMessage, WaitTimeOffsetsNameTheSameInstant) {
  const timeutil::Time want = utc(2024, 12, 31, 23, 30, 0);
  for (const char* text : {"2024-12-31T23:30:00Z", "2025-01-01T01:00:00+01:30", "2024-12-31T18:30:00-05:00",
                           "2024-12-31T23:30:00.000000000Z"}) {
    SCOPED_TRACE(text);
    auto m = task::DecodeInputMessage(std::string(R"({"script":{"waitTime":")") + text + "\"}}");
    ASSERT_TRUE(m) << m.Err().Text();
    EXPECT_TRUE(m->Script.WaitTime.Equal(want));
  }
}

TEST(TaskDecodeInputMessage, WrongTypesFailTheWholeDecode) {
  struct Case {
    const char* text;
    const char* mentions;  // the field the reader's error names
  };
  const Case cases[] = {
      {R"({"executionID":"a","script":{"executorVersion":5.0}})", "script.executorVersion"},
      {R"({"script":{"executorVersion":5e0}})", "script.executorVersion"},
      {R"({"script":{"executorVersion":"5"}})", "script.executorVersion"},
      {R"({"script":{"sendIdenticalCounter":9223372036854775808}})", "script.sendIdenticalCounter"},
      {R"({"script":{"suppressIdenticalCounter":true}})", "script.suppressIdenticalCounter"},
      {R"({"script":{"waitTime":"2024-05-01"}})", "script.waitTime"},
      {R"({"script":{"waitTime":1714550400}})", "script.waitTime"},
      {R"({"executionID":7})", "executionID"},
      {R"({"script":"echo"})", "script"},
      {R"({"script":{"body":["echo"]}})", "script.body"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto m = task::DecodeInputMessage(c.text);
    ASSERT_FALSE(m);
    EXPECT_NE(m.Err().Text().find(c.mentions), std::string::npos) << m.Err().Text();
  }
  EXPECT_EQ(task::DecodeInputMessage("").Err().Text(), "unexpected end of JSON input");
  EXPECT_FALSE(task::DecodeInputMessage("[]"));
  EXPECT_FALSE(task::DecodeInputMessage(R"({"executionID":)"));
}

TEST(TaskReturnMessage, ExactBytes) {
  ScriptPluginReturnMessage m;
  m.ExecutionID = "e\"1";
  m.OriginID = "o/1";
  m.Status = "Failed";
  m.Stdout = {"<b>", "&amp;</b>\n"};
  m.Stderr = {"line\xe2\x80", "\xa8para\xe2\x80\xa9 bad\xff\xfe end\t"};
  m.Result = ResultValue::EmptyText();
  m.TimestampUTC = timeutil::Time::FromCivil(2025, 3, 9, 8, 56, 55, 250000000, 3600);
  m.ErrorCategory = "Execution_Completed";
  m.ExecutionContext = "Current Logged In User";
  m.ExecutedBy = "alice";
  std::string out = "prefix:";
  task::AppendReturnMessageJSON(out, m);
  EXPECT_EQ(out,
            "prefix:"
            R"({"executionID":"e\"1","originID":"o/1","status":"Failed",)"
            R"("stdout":"\u003cb\u003e\u0026amp;\u003c/b\u003e\n",)"
            R"("stderr":"line\u2028para\u2029 bad\ufffd\ufffd end\t","result":"",)"
            R"("timestampUTC":"2025-03-09T07:56:55.25Z","errorCategory":"Execution_Completed",)"
            R"("executionContext":"Current Logged In User","executedBy":"alice"})");
}

TEST(TaskReturnMessage, ResultFormsAndTimeForms) {
  struct Case {
    const char* name;
    ResultValue result;
    timeutil::Time when;
    const char* resultJSON;
    const char* timeJSON;
  };
  const Case cases[] = {
      {"absent result", ResultValue{}, utc(2024, 1, 2, 3, 4, 5), R"("")", R"("2024-01-02T03:04:05Z")"},
      {"empty text", ResultValue::EmptyText(), utc(2024, 1, 2, 3, 4, 5, 123456789), R"("")",
       R"("2024-01-02T03:04:05.123456789Z")"},
      {"empty list", ResultValue::List({}), utc(2024, 1, 2, 3, 4, 5, 100), "[]", R"("2024-01-02T03:04:05.0000001Z")"},
      {"objects with sorted keys",
       ResultValue::List({{{"b", "2"}, {"B", "x<"}, {"a", ""}}, {}, {{"\xc3\xa9", "e"}, {"z", "y"}}}),
       timeutil::Time::FromCivil(2024, 1, 2, 0, 30, 0, 0, -5 * 3600),
       R"([{"B":"x\u003c","a":"","b":"2"},{},{"z":"y","é":"e"}])", R"("2024-01-02T05:30:00Z")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptPluginReturnMessage m;
    m.Result = c.result;
    m.TimestampUTC = c.when;
    std::string out;
    task::AppendReturnMessageJSON(out, m);
    EXPECT_EQ(out, std::string(R"({"executionID":"","originID":"","status":"","stdout":"","stderr":"","result":)") +
                       c.resultJSON + R"(,"timestampUTC":)" + c.timeJSON +
                       R"(,"errorCategory":"","executionContext":"","executedBy":""})");
  }
}

TEST(TaskReturnMessage, ResultValueText) {
  EXPECT_EQ(ResultValue{}.String(), "<nil>");
  EXPECT_EQ(ResultValue::EmptyText().String(), "");
  EXPECT_EQ(ResultValue::List({{{"B", "x"}, {"A", "1"}}, {}}).String(), "[map[A:1 B:x] map[]]");
  EXPECT_EQ(ResultValue::List({}).String(), "[]");
}

// The sink form writes the string form's bytes, for every kind of result; a result held as its
// XML text writes what the converted objects write.
TEST(TaskReturnMessage, WrittenThroughASinkSameBytes) {
  const std::string xml =
      "<r><Object><Property Name=\"b\">x&lt;</Property><Property Name=\"a\">1</Property></Object><Object/></r>";
  const std::string warning = "WARNING: tested on 1.x\n";
  auto message = [&](ResultValue result) {
    ScriptPluginReturnMessage m;
    m.ExecutionID = "e\"1";
    m.OriginID = "o";
    m.Status = "Success";
    m.Stdout = {warning, std::string(200000, '<') + "\xff"};
    m.Stderr = {"", "err\n"};
    m.Result = std::move(result);
    m.TimestampUTC = timeutil::Time::FromCivil(2025, 3, 9, 8, 56, 55, 250000000, 0);
    m.ErrorCategory = "Execution_Completed";
    m.ExecutionContext = "System";
    m.ExecutedBy = "System";
    return m;
  };
  const struct {
    const char* name;
    ResultValue result;
    std::string resultJSON;
  } cases[] = {
      {"empty text", ResultValue::EmptyText(), R"("")"},
      {"objects", ResultValue::List({{{"a", "1"}, {"b", "x<"}}, {}}), R"([{"a":"1","b":"x\u003c"},{}])"},
      {"XML text", ResultValue::FromXML(io::Buffer(xml)), R"([{"a":"1","b":"x\u003c"},{}])"},
      {"XML without objects", ResultValue::FromXML(io::Buffer("<r/>")), "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ScriptPluginReturnMessage m = message(ResultValue(c.result));
    std::string want;
    task::AppendReturnMessageJSON(want, m);
    EXPECT_NE(want.find(R"(,"result":)" + c.resultJSON + R"(,"timestampUTC":)"), std::string::npos);
    EXPECT_NE(want.find(R"("stdout":"WARNING: tested on 1.x\n\u003c\u003c)"), std::string::npos);
    for (std::size_t capacity : {1u, 7u, 65536u}) {
      io::StringWriter written;
      io::Sink sink(written, capacity);
      ASSERT_FALSE(task::WriteReturnMessageJSON(sink, m));
      ASSERT_FALSE(sink.Flush());
      EXPECT_TRUE(written.Data() == want) << "capacity " << capacity;
    }
  }
  EXPECT_EQ(ResultValue::FromXML(io::Buffer(xml)).Objects(),
            (std::vector<task::ResultObject>{{{"a", "1"}, {"b", "x<"}}, {}}));
  EXPECT_EQ(ResultValue::FromXML(io::Buffer(xml)).String(), "[map[a:1 b:x<] map[]]");
}

// An output prints and compares as its joined text, whichever verb or width a log line uses.
TEST(TaskReturnMessage, OutputsPrintAsTheirText) {
  const task::OutputText output{"WARNING: 1.x\n", io::Buffer("out \"q\"\xc3\xa9")};
  const std::string joined = "WARNING: 1.x\nout \"q\"\xc3\xa9";
  EXPECT_TRUE(output == joined);
  EXPECT_FALSE(output == joined.substr(1));
  EXPECT_FALSE(output == "WARNING: 1.x\nout \"q\"\xc3\xa8");
  EXPECT_EQ(output.String(), joined);
  for (const char* directive : {"%v", "%s", "%+v", "%q", "%x", "%40v", "%-40s", "%.5s"}) {
    SCOPED_TRACE(directive);
    EXPECT_EQ(format::Sprintf(directive, output), format::Sprintf(directive, joined));
  }
  ScriptPluginReturnMessage m;
  m.Stdout = {"W ", "out"};
  EXPECT_NE(format::Sprintf("%+v", m).find("Stdout:W out "), std::string::npos) << format::Sprintf("%+v", m);
}

// A writer failure stops the message and is given back.
TEST(TaskReturnMessage, WriteFailureIsGivenBack) {
  class Refusing final : public io::Writer {
   public:
    errors::Error Write(std::string_view) override { return errors::New("write: broken pipe"); }
  } refusing;
  ScriptPluginReturnMessage m;
  m.Stdout.capture = std::string(100000, 'x');
  io::Sink sink(refusing, 1024);
  EXPECT_EQ(task::WriteReturnMessageJSON(sink, m).Text(), "write: broken pipe");
}

}  // namespace
