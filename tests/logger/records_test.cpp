/*
 * Pins the exact output of the record builders: the text line, the JSON record, and the general
 * JSON form with its plain-text fallback. The earlier tests call the builders directly with fixed
 * stamps and positions, so the expected strings can be written out in full. The last test sends
 * one record through a real logger, once per format, with clock, host name and source position
 * held fixed, and checks which of two outputs receives it. The function that logs that record
 * stands at the end behind a #line directive, so it is declared ahead of the test.
 */
#include "logger/records.h"

#include <gtest/gtest.h>

#include <cmath>

#include "logger/logger_test_util.h"

namespace {

using logger::Position;
using logger::Stamp;

// The nine different digits separate a full fraction (.123456789) from one cut to microseconds
// (.123456); rounding would show as .123457.
constexpr Stamp kStamp{1709647629, 123456789};  // 2024-03-05T14:07:09.123456789Z

// The cut falls after the second '/' from the end, and a '/' at index 0 is not counted. "a//d.src"
// has slashes at 1 and 2, so "/d.src" remains; "//d.src" has just one that counts and stays whole.
TEST(LoggerRecords, ShortSourcePathKeepsTheLastTwoElements) {
  const struct {
    std::string_view path, want;
  } cases[] = {
      {"a/b/c/d.src", "c/d.src"},
      {"/work/src/task/command.cpp", "task/command.cpp"},
      {"c/d.src", "c/d.src"},
      {"d.src", "d.src"},
      {"/c/d.src", "/c/d.src"},  // the leading '/' does not count
      {"//d.src", "//d.src"},
      {"a//d.src", "/d.src"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path));
    EXPECT_EQ(logger::ShortSourcePath(c.path), c.want);
  }
}

// The level arrives already padded and one blank follows it, so "INFO  " and "hi" end up three
// blanks apart while "AUDIT" gets one. A line feed is added unless the message already ends in
// one. Nanoseconds count forward from the second, also before 1970: -1 s plus 500000000 ns is
// 23:59:59.5.
TEST(LoggerRecords, TextLineForms) {
  const Position at{"a/b/c/d.src", 57, true};
  const struct {
    const char* what;
    Stamp t;
    std::string_view tid;
    Position pos;
    std::string_view level;
    std::string_view message;
    std::string want;
  } cases[] = {
      {"plain", kStamp, "req-1", at, "INFO  ", "hi",
       "2024/03/05 14:07:09.123456 host svc req-1 c/d.src:57: INFO   hi\n"},
      {"empty transaction gives two blanks", kStamp, "", at, "ERROR ", "x",
       "2024/03/05 14:07:09.123456 host svc  c/d.src:57: ERROR  x\n"},
      {"message ending in a line feed", kStamp, "t", at, "INFO  ", "done\n",
       "2024/03/05 14:07:09.123456 host svc t c/d.src:57: INFO   done\n"},
      {"empty message", kStamp, "t", at, "DEBUG ", "", "2024/03/05 14:07:09.123456 host svc t c/d.src:57: DEBUG  \n"},
      {"embedded line feeds", kStamp, "t", at, "INFO  ", "one\ntwo",
       "2024/03/05 14:07:09.123456 host svc t c/d.src:57: INFO   one\ntwo\n"},
      {"zero nanoseconds", Stamp{1709647629, 0}, "t", at, "WARN  ", "w",
       "2024/03/05 14:07:09.000000 host svc t c/d.src:57: WARN   w\n"},
      {"microseconds truncated", Stamp{1709647629, 999}, "t", at, "INFO  ", "m",
       "2024/03/05 14:07:09.000000 host svc t c/d.src:57: INFO   m\n"},
      {"unknown position", kStamp, "t", Position{}, "INFO  ", "u",
       "2024/03/05 14:07:09.123456 host svc t ????:0: INFO   u\n"},
      {"quote and tab unchanged", kStamp, "t", at, "INFO  ", "say \"hi\"\tnow",
       "2024/03/05 14:07:09.123456 host svc t c/d.src:57: INFO   say \"hi\"\tnow\n"},
      {"event level unpadded", kStamp, "", at, "AUDIT", "{}",
       "2024/03/05 14:07:09.123456 host svc  c/d.src:57: AUDIT {}\n"},
      {"before 1970", Stamp{-1, 500000000}, "t", at, "INFO  ", "old",
       "1969/12/31 23:59:59.500000 host svc t c/d.src:57: INFO   old\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(logger::TextLine(c.t, "host", "svc", c.tid, c.pos, c.level, c.message), c.want);
  }
}

TEST(LoggerRecords, RecordStringEscaping) {
  const struct {
    // A view can carry a NUL when built with an explicit length, as the \x00 case needs. The split
    // literal "a\xff" "b" keeps the b from being read as a further hex digit.
    std::string_view in;
    std::string want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string_view("\x01\x1f\x00", 3), R"("\u0001\u001f\u0000")"},
      {"\b\f", R"("\u0008\u000c")"},
      {"<a&b>", R"("<a&b>")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xe2\x80\xa8", "\"\xe2\x80\xa8\""},
      {"a\xff" "b", R"("a\ufffdb")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},             // truncated sequence
      {"\xc0\xaf", R"("\ufffd\ufffd")"},             // overlong form
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},   // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // past U+10FFFF
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
    std::string out;
    logger::AppendRecordString(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

// A zero fraction is left out of the date, the level loses its padding, and empty Host, Service
// and Resource parts are still written as {}.
TEST(LoggerRecords, JSONRecordEmptyPartsAndFraction) {
  logger::LogContent content;
  content.Event.Message = "m";
  const std::string got = logger::JSONRecord(Position{"x.src", 3, true}, Stamp{1709647629, 0}, "WARN  ", content,
                                             logger::Host{}, logger::Service{});
  EXPECT_EQ(got,
            R"({"Caller":"x.src:3","Event":{"Date":"2024-03-05T14:07:09Z","Type":"WARN","Message":"m"},)"
            R"("Host":{},"Service":{},"Resource":{}})"
            "\n");
}

// Date and Type come from the stamp and the level argument, not from the event's own fields, and
// the level is trimmed on both sides. Trailing zeros of the fraction go: 120000000 ns is written
// as .12.
TEST(LoggerRecords, JSONRecordFullEvent) {
  logger::LogContent content;
  logger::Event& e = content.Event;
  e.Date = timeutil::Time();  // replaced by the time of writing
  e.Source = "src";
  e.LogLevel = "ignored";
  e.Message = "tab\there";
  e.ID = "id1";
  e.Description = "d";
  e.Duration = -5;
  // The empty message is still written here, as "Message":"", whereas GeneralJSON leaves empty
  // error fields out.
  e.Error = logger::Error{"E1", "", "T", "st"};
  // These entries are written straight into Event, between Error and Audit and in key order,
  // without a Data object around them. The NaN entry is dropped and the rest of the record
  // survives.
  e.Data = {{"b", 2}, {"a", nlohmann::json{{"k", "<v>"}}}, {"nan", std::nan("")}, {"list", {1, true, nullptr}}};
  e.Audit = nlohmann::json{{"who", "me"}};
  // Positional values, each different so that a swapped field shows. "rq" is fourth here, but the
  // record writes RequestId last.
  content.Resource = {"cl", "pa", "co", "rq", "us", "cm", "si", "ag", "en"};
  logger::Service service{"n", "v", "o", "b", "c", "bv", "env"};
  const std::string got =
      logger::JSONRecord(Position{"/x/y/z.src", 9, true}, Stamp{1709647629, 120000000}, " FATAL ", content,
                         logger::Host{"h"}, service);
  EXPECT_EQ(
      got,
      R"({"Caller":"y/z.src:9","Event":{"Date":"2024-03-05T14:07:09.12Z","Source":"src","Type":"FATAL",)"
      R"("Message":"tab\there","Id":"id1","Description":"d","Duration":-5,)"
      R"("Error":{"ID":"E1","Message":"","Type":"T","StackTrace":"st"},)"
      R"("a":{"k":"<v>"},"b":2,"list":[1,true,null],"Audit":{"who":"me"}},)"
      R"("Host":{"HostName":"h"},)"
      R"("Service":{"Name":"n","Version":"v","Owner":"o","BuildNumber":"b","CommitId":"c","BuildVersion":"bv","Environment":"env"},)"
      R"("Resource":{"ClientId":"cl","PartnerId":"pa","CorrelationId":"co","UserId":"us","CompanyId":"cm",)"
      R"("SiteId":"si","AgentId":"ag","EndpointId":"en","RequestId":"rq"}})"
      "\n");
}

// The record's caller is cut after the second-to-last '/' wherever it stands, a leading one
// included (unlike the text line's position field).
TEST(LoggerRecords, JSONRecordCallerPath) {
  // Here "/c/d.src" loses its leading slash, since the slash at index 0 is the second from the
  // end; "/d.src" has a single slash and stays whole.
  const struct {
    std::string_view path, want;
  } cases[] = {
      {"a/b/c/d.src", "c/d.src"}, {"/work/src/task/command.cpp", "task/command.cpp"},
      {"/c/d.src", "c/d.src"},     {"//d.src", "/d.src"},
      {"a//d.src", "/d.src"},      {"c/d.src", "c/d.src"},
      {"/d.src", "/d.src"},        {"d.src", "d.src"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path));
    const std::string got = logger::JSONRecord(Position{std::string(c.path), 3, true}, kStamp, "INFO  ",
                                               logger::LogContent{}, logger::Host{}, logger::Service{});
    // Comparing just the part before Event keeps the cases independent of the rest of the record.
    EXPECT_EQ(got.substr(0, got.find(",\"Event\"")), "{\"Caller\":\"" + std::string(c.want) + ":3\"");
  }
}

TEST(LoggerRecords, JSONRecordWithoutPositionHasNoCaller) {
  const std::string got =
      logger::JSONRecord(Position{}, kStamp, "INFO  ", logger::LogContent{}, logger::Host{"h"}, logger::Service{});
  EXPECT_EQ(got.rfind(R"({"Event":{"Date":"2024-03-05T14:07:09.123456789Z","Type":"INFO"},)", 0), 0u) << got;
}

// Unlike the JSON record, this form keeps the event's own date and offset (14:07:09 UTC at 3600 s
// is 15:07:09+01:00), nests the entries under Data, and escapes <, >, & and U+2028.
TEST(LoggerRecords, GeneralJSONForm) {
  logger::LogContent content;
  logger::Event& e = content.Event;
  e.Date = timeutil::Time::FromUnix(1709647629, 500, 3600);
  e.LogLevel = "AUDIT";
  e.Message = "a<b>&c\xe2\x80\xa8";
  e.Duration = 7;
  e.Error = logger::Error{"E1", "", "", "st"};
  e.Data = {{"z", 1}, {"a", "x"}};
  content.Resource.RequestID = "rq";
  content.Resource.EndpointID = "en";
  content.Resource.ClientID = "cl";
  EXPECT_EQ(logger::GeneralJSON(content),
            R"({"Event":{"Date":"2024-03-05T15:07:09.0000005+01:00","Type":"AUDIT",)"
            R"("Message":"a\u003cb\u003e\u0026c\u2028","Duration":7,"Error":{"Id":"E1","StackTrace":"st"},)"
            R"("Data":{"a":"x","z":1}},"Resource":{"ClientID":"cl","RequestID":"rq","EndpointID":"en"}})");

  // The date is written even when unset, as year 1; the other empty event fields are left out.
  EXPECT_EQ(logger::GeneralJSON(logger::LogContent{}), R"({"Event":{"Date":"0001-01-01T00:00:00Z"},"Resource":{}})");
}

// JSON has no NaN, so one such value turns the whole content into plain text, where every field
// appears, even the empty ones.
TEST(LoggerRecords, GeneralJSONFallsBackToPlainText) {
  logger::LogContent content;
  content.Event.Date = timeutil::Time::FromUnix(0);
  content.Event.Message = "m";
  content.Event.Data = {{"bad", std::nan("")}};
  content.Resource.CorrelationID = "c";
  EXPECT_EQ(logger::GeneralJSON(content),
            "{Event:{Date:1970-01-01 00:00:00 +0000 UTC Source: LogLevel: Message:m ID: Description: Duration:0 "
            "Error:<nil> Data:map[bad:NaN] Audit:<nil>} Resource:{ClientID: PartnerID: CorrelationID:c RequestID: "
            "UserID: CompanyID: SiteID: AgentID: EndpointID:}}");

  // A five-digit year does not fit the JSON date form either, so it takes the same fallback.
  logger::LogContent farFuture;
  farFuture.Event.Date = timeutil::Time::FromCivil(10000, 1, 1, 0, 0, 0);
  EXPECT_EQ(logger::GeneralJSON(farFuture).rfind("{Event:{Date:10000-01-01 00:00:00 +0000 UTC ", 0), 0u);
}

// ---- the worked example through a logger, with a fixed clock, host and source position --------

void logWorkedExample(const logger::LogPtr& log);

class LoggerRecordsExample : public ::testing::TestWithParam<const char*> {};

TEST_P(LoggerRecordsExample, ComesOutExactly) {
  const std::string format = GetParam();
  logger::Config config;
  config.Name = loggertest::UniqueName();
  config.ServiceName = "job-service";
  config.Destination = logger::STDERR;
  config.LogFormat = format;
  auto created = logger::Create(config);
  ASSERT_TRUE(created) << created.Err().Text();
  const logger::LogPtr log = *created;
  // Clock and host name must be fixed before logging, because the expected records contain both.
  loggertest::Impl(log).SetClock(loggertest::FixedClock());
  loggertest::Impl(log).SetHostName("build-host-7");
  auto text = std::make_shared<testsupport::LogCapture>();

  // The capture spans just the writer change and the one log call, so its text can be compared
  // whole.
  testsupport::FdCapture captured;
  log->SetWriter(text);
  logWorkedExample(log);
  captured.Restore();

  // The writer set above receives text lines only; a JSON record goes to the captured descriptor
  // and leaves the writer empty. Each branch also checks that the other output got nothing.
  if (format == "JSON") {
    EXPECT_EQ(text->Text(), "");
    EXPECT_EQ(
        captured.Text(),
        R"({"Caller":"worker/dispatch.src:57","Event":{"Date":"2024-03-05T14:07:09.123456789Z","Type":"INFO",)"
        R"("Message":"cache warmed in 12 ms"},"Host":{"HostName":"build-host-7"},"Service":{"Name":"job-service"},)"
        R"("Resource":{"CorrelationId":"req-0042"}})"
        "\n");
  } else {
    EXPECT_EQ(captured.Text(), "");
    EXPECT_EQ(text->Text(),
              "2024/03/05 14:07:09.123456 build-host-7 job-service req-0042 worker/dispatch.src:57: INFO   "
              "cache warmed in 12 ms\n");
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, LoggerRecordsExample, ::testing::Values("Text", "JSON"));

}  // namespace

// The call below must sit on line 57 of a file named worker/dispatch.src.
#line 50 "worker/dispatch.src"
namespace {
void logWorkedExample(const logger::LogPtr& log) {
  const int ms = 12;
  //
  //
  //
  //
  log->Info("req-0042", "cache warmed in %d ms", ms);
}
}  // namespace
