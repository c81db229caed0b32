/*
 * Exercises loggers from creation to written bytes: the registry, level filtering, message
 * formatting, call positions, JSON records, writer replacement, file output and the JSON pipeline
 * with its sampling. The registry belongs to the process, so loggers get unique names to keep
 * tests from colliding. Text output is read through a LogCapture set as the writer; JSON loggers
 * ignore SetWriter, so their records are caught by redirecting standard error around the call. The
 * TextLogger and JSONLogger fixtures fix clock and host name, which lets whole lines be compared.
 * Several position tests depend on the exact distance between source lines.
 */
#include "logger/logger.h"

#include <gtest/gtest.h>

#include <boost/stacktrace.hpp>
#include <functional>
#include <stdexcept>
#include <thread>

#include "logger/logger_test_util.h"
#include "logger/pipeline.h"
#include "logger/records.h"
#include "result_support.h"
#include "safefs/user_fixture.h"
#include "support/paths/paths.h"

namespace {

using loggertest::Impl;
using loggertest::TextLogger;
using loggertest::UniqueName;
using testsupport::FdCapture;
using testsupport::LogCapture;

// The position field of a text line: the sixth blank-separated field.
std::string positionField(const std::string& line) {
  // Skips five blanks. In "2024/03/05 14:07:09.123456 host svc  a.cpp:12: ..." the two blanks
  // after "svc" enclose an empty transaction, which still counts as a field. The line must have at
  // least five blanks: a failed find gives npos, and npos + 1 is 0, which starts the scan over.
  std::size_t pos = 0;
  for (int i = 0; i < 5; ++i) pos = line.find(' ', pos) + 1;
  return line.substr(pos, line.find(' ', pos) - pos);
}

// Shortens the path with the logger's own function, so the expected positions hold wherever the
// sources are built.
std::string thisFile() { return std::string(logger::ShortSourcePath(__FILE__)); }

// ---- registry ---------------------------------------------------------------------------------

TEST(LoggerRegistry, CreateTwiceIsRefused) {
  logger::Config config;
  // The blank makes the logger name and the suffix of the derived file name differ, and the error
  // text below must show both forms.
  config.Name = UniqueName(" x");
  config.Destination = logger::DISCARD;
  auto [first, err1] = testsupport::Split(logger::Create(config));
  ASSERT_FALSE(err1);
  // Changed between the two calls, so a refused Create that altered the existing logger would show
  // up as TRACE.
  config.LogLevel = logger::TRACE;
  auto second = logger::Create(config);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.Err().Text(),
            "LoggerAlreadyInitialized for name :: " + config.Name + " and File :: " +
                logger::DeriveLogFileName(config.Name, paths::ProgramName(), paths::ProgramDirectory()));
  EXPECT_EQ(logger::GetViaName(config.Name), first);
  EXPECT_EQ(first->LogLevel(), logger::INFO);  // unchanged by the refused Create
}

TEST(LoggerRegistry, StartUpDiscardLogger) {
  logger::Config config;
  config.Name = "Discard-Logger";
  // Nothing in this test registered the name first: the refusal shows that it is taken from the
  // start. The message still reports the file name derived from the refused configuration,
  // although the existing logger discards its output.
  auto again = logger::Create(config);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.Err().Text(),
            "LoggerAlreadyInitialized for name :: Discard-Logger and File :: " +
                paths::JoinPath(paths::ProgramDirectory(), paths::ProgramName() + "-Discard-Logger.log"));
  const logger::LogPtr log = logger::GetViaName("Discard-Logger");
  ASSERT_TRUE(log);
  EXPECT_EQ(Impl(log).CurrentConfig().Destination, logger::DISCARD);
}

TEST(LoggerRegistry, CreateDefaults) {
  logger::Config config;
  config.Name = UniqueName();
  config.Destination = logger::Destination{7, "\"X\""};
  config.MaxBackups = -1;
  auto [log, err] = testsupport::Split(logger::Create(config));
  ASSERT_FALSE(err);
  // The defaults are checked in the configuration the logger holds, so they were resolved once at
  // creation and not left to later reads.
  const logger::Config got = Impl(log).CurrentConfig();
  EXPECT_EQ(got.LogFormat, "Text");
  EXPECT_EQ(got.Filler, "-");
  EXPECT_EQ(got.ServiceName, paths::ProgramName());
  EXPECT_EQ(got.Destination, logger::FILE);  // an invalid destination becomes FILE
  EXPECT_EQ(got.MaxSize, 20);
  EXPECT_EQ(got.MaxBackups, 5);
  EXPECT_EQ(got.MaxAge, 30);
  EXPECT_EQ(got.FileName, logger::DeriveLogFileName(config.Name, paths::ProgramName(), paths::ProgramDirectory()));
  EXPECT_EQ(log->LogLevel(), logger::INFO);
  // The filler doubles as the fallback for a host name the system does not give.
  EXPECT_EQ(Impl(log).HostName(), logger::SystemHostName("-"));
}

TEST(LoggerRegistry, GetViaNameOfUnknownNamesThrows) {
  const std::string unknown = UniqueName("-unknown");
  EXPECT_FALSE(logger::IsRegistered(unknown));
  // The lookup must throw, so reaching the line after it is itself a failure. The check after the
  // block makes sure that a failed lookup does not register the name as a side effect.
  try {
    logger::GetViaName(unknown);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "logger with Name: " + unknown + " does not exist");
  }
  EXPECT_FALSE(logger::IsRegistered(unknown));
}

TEST(LoggerRegistry, GetCreatesTheDefaultLogger) {
  // The first call to Get is the one that creates the logger, and that can be observed once per
  // process. With the name already taken, the defaults checked below could belong to another
  // configuration.
  if (logger::IsRegistered(paths::ProgramName())) {
    GTEST_SKIP() << "an earlier test of this process registered the program's logger";
  }
  const logger::LogPtr log = logger::Get();
  // The empty name stands for the program's name, in the registry as in the lookups.
  EXPECT_TRUE(logger::IsRegistered(""));
  EXPECT_EQ(logger::GetViaName(""), log);
  EXPECT_EQ(logger::GetViaName(paths::ProgramName()), log);
  const logger::Config got = Impl(log).CurrentConfig();
  EXPECT_EQ(got.Name, paths::ProgramName());
  EXPECT_EQ(got.LogFormat, "Text");
  EXPECT_EQ(got.Destination, logger::FILE);
  EXPECT_EQ(got.FileName, paths::JoinPath(paths::ProgramDirectory(), paths::ProgramName() + ".log"));
  EXPECT_EQ(got.MaxSize, 20);
  EXPECT_EQ(got.MaxBackups, 5);
  EXPECT_EQ(got.MaxAge, 30);
  EXPECT_EQ(log->LogLevel(), logger::INFO);
}

TEST(LoggerRegistry, UpdateChangesTheLoggerInPlace) {
  logger::Config config;
  config.Name = UniqueName();
  config.Destination = logger::DISCARD;
  config.LogFormat = "JSON";
  config.Filler = "fill";
  auto [log, err] = testsupport::Split(logger::Create(config));
  ASSERT_FALSE(err);
  auto out = std::make_shared<LogCapture>();
  log->SetWriter(out);
  // The level was not given and counts as INFO, so this record must not reach the capture.
  log->Debug("t", "dropped");

  // Names just the level and destination. Update takes the configuration as a whole, so the JSON
  // format and the filler set at creation are not carried over.
  logger::Config changed;
  changed.Name = config.Name;
  changed.LogLevel = logger::DEBUG;
  changed.Destination = logger::DISCARD;
  auto [updated, err2] = testsupport::Split(logger::Update(changed));
  EXPECT_FALSE(err2);
  // The same object is kept, so code that already holds the pointer sees the new level and output.
  EXPECT_EQ(updated, log);
  EXPECT_EQ(log->LogLevel(), logger::DEBUG);
  const logger::Config got = Impl(log).CurrentConfig();
  EXPECT_EQ(got.LogFormat, "");  // not defaulted by Update: the logger now writes text
  EXPECT_EQ(got.Filler, "");
  // Expected with the filler from creation, although the stored filler is now empty.
  EXPECT_EQ(Impl(log).HostName(), logger::SystemHostName("fill"));

  // Update replaced the output: the capture set before no longer receives anything.
  auto after = std::make_shared<LogCapture>();
  log->SetWriter(after);
  log->Debug("t", "now %s", "written");
  EXPECT_EQ(out->Text(), "");
  ASSERT_EQ(after->Lines().size(), 1u);
  // There are two blanks after DEBUG: one pads the name to six characters, the other separates it
  // from the message.
  EXPECT_NE(after->Text().find(" DEBUG  now written\n"), std::string::npos) << after->Text();
}

TEST(LoggerRegistry, UpdateOfAnUnknownNameCreates) {
  logger::Config config;
  config.Name = UniqueName();
  config.Destination = logger::DISCARD;
  auto [log, err] = testsupport::Split(logger::Update(config));
  EXPECT_FALSE(err);
  ASSERT_TRUE(log);
  EXPECT_EQ(logger::GetViaName(config.Name), log);
  // Unlike an update of an existing logger, this path fills in the defaults, because the call ends
  // in a creation.
  EXPECT_EQ(Impl(log).CurrentConfig().LogFormat, "Text");
  EXPECT_EQ(Impl(log).CurrentConfig().Filler, "-");
}

// ---- level filter -----------------------------------------------------------------------------

// Counts how often it is formatted, to show that a disabled call formats nothing.
struct Probe {
  // Points to a counter owned by the test, so String() can stay const and copies of the probe made
  // on the way to the formatter count into the same place.
  int* formatted;
  std::string String() const {
    ++*formatted;
    return "p";
  }
};

using Operation = std::function<void(logger::Log&, const Probe&)>;

struct NamedOperation {
  const char* name;
  // Matched against the letters a threshold lets through in the filter test, and mapped to the
  // printed name by levelNameOf.
  char level;  // T D I W E F
  Operation op;
};

std::vector<NamedOperation> allOperations() {
  // Captured by value in the lambdas, since they are called after this function has returned. It
  // carries no identifiers, as the filter test is about levels alone.
  const logger::Resource ids;
  return {
      {"Trace", 'T', [](logger::Log& l, const Probe& p) { l.Trace("t", "%v", p); }},
      {"TraceC", 'T', [ids](logger::Log& l, const Probe& p) { l.TraceC(ids, "%v", p); }},
      {"TraceWithLevel", 'T', [](logger::Log& l, const Probe& p) { l.TraceWithLevel("t", 0, "%v", p); }},
      {"Debug", 'D', [](logger::Log& l, const Probe& p) { l.Debug("t", "%v", p); }},
      {"DebugC", 'D', [ids](logger::Log& l, const Probe& p) { l.DebugC(ids, "%v", p); }},
      {"DebugWithLevel", 'D', [](logger::Log& l, const Probe& p) { l.DebugWithLevel("t", 0, "%v", p); }},
      {"Info", 'I', [](logger::Log& l, const Probe& p) { l.Info("t", "%v", p); }},
      {"InfoC", 'I', [ids](logger::Log& l, const Probe& p) { l.InfoC(ids, "%v", p); }},
      {"InfoWithLevel", 'I', [](logger::Log& l, const Probe& p) { l.InfoWithLevel("t", 0, "%v", p); }},
      {"Warn", 'W', [](logger::Log& l, const Probe& p) { l.Warn("t", "%v", p); }},
      {"WarnC", 'W', [ids](logger::Log& l, const Probe& p) { l.WarnC(ids, "%v", p); }},
      {"WarnWithLevel", 'W', [](logger::Log& l, const Probe& p) { l.WarnWithLevel("t", 0, "%v", p); }},
      {"Error", 'E', [](logger::Log& l, const Probe& p) { l.Error("t", "Err", "%v", p); }},
      {"ErrorC", 'E', [ids](logger::Log& l, const Probe& p) { l.ErrorC(ids, "Err", "%v", p); }},
      {"ErrorWithLevel", 'E', [](logger::Log& l, const Probe& p) { l.ErrorWithLevel("t", 0, "Err", "%v", p); }},
      {"Fatal", 'F', [](logger::Log& l, const Probe& p) { l.Fatal("t", "Err", "%v", p); }},
      {"FatalC", 'F', [ids](logger::Log& l, const Probe& p) { l.FatalC(ids, "Err", "%v", p); }},
      {"FatalWithLevel", 'F', [](logger::Log& l, const Probe& p) { l.FatalWithLevel("t", 0, "Err", "%v", p); }},
  };
}

std::string levelNameOf(char level) {
  // Returns the names with their padding, because the filter test searches for the exact text
  // between position and message.
  switch (level) {
    case 'T': return "TRACE ";
    case 'D': return "DEBUG ";
    case 'I': return "INFO  ";
    case 'W': return "WARN  ";
    case 'E': return "ERROR ";
    default: return "FATAL ";
  }
}

TEST(LoggerLevels, FilterOverAllEighteenOperations) {
  // A record is written when its order is not above that of the logger. WARN has order 30, so
  // FATAL (10), ERROR (20) and WARN pass while INFO (40) does not. A level that was never set
  // behaves like INFO, not like OFF.
  const struct {
    const char* what;
    logger::LogLevel level;
    std::string_view writes;  // levels whose operations write
  } cases[] = {
      {"OFF", logger::OFF, ""},          {"FATAL", logger::FATAL, "F"},     {"ERROR", logger::ERROR, "FE"},
      {"WARN", logger::WARN, "FEW"},     {"INFO", logger::INFO, "FEWI"},    {"DEBUG", logger::DEBUG, "FEWID"},
      {"TRACE", logger::TRACE, "FEWIDT"}, {"never set", logger::LogLevel{}, "FEWI"},
  };
  for (const auto& c : cases) {
    TextLogger t(c.level, c.what);
    for (const auto& op : allOperations()) {
      SCOPED_TRACE(std::string(c.what) + " " + op.name);
      int formatted = 0;
      // One logger serves all eighteen operations, so the text captured so far is cut off to leave
      // what this call added.
      const std::string before = t.out->Text();
      op.op(*t.log, Probe{&formatted});
      const std::string written = t.out->Text().substr(before.size());
      if (c.writes.find(op.level) != std::string_view::npos) {
        // Formatting happens exactly once for a written record and, in the other branch, not at
        // all: a disabled call must not pay for its arguments.
        EXPECT_EQ(formatted, 1);
        // Error and fatal operations put their code before the message, so they end in "Err p"
        // where the others end in "p".
        const std::string code = (op.level == 'E' || op.level == 'F') ? "Err " : "";
        EXPECT_NE(written.find(" " + levelNameOf(op.level) + " " + code + "p\n"), std::string::npos) << written;
      } else {
        EXPECT_EQ(formatted, 0);
        EXPECT_EQ(written, "");
      }
    }
  }
}

TEST(LoggerLevels, EffectiveLevel) {
  TextLogger unset(logger::LogLevel{});
  EXPECT_EQ(unset.log->LogLevel(), logger::INFO);
  TextLogger warn(logger::WARN);
  EXPECT_EQ(warn.log->LogLevel(), logger::WARN);
  // A record that has a name counts as given, even if it is none of the seven.
  TextLogger odd(logger::LogLevel{45, "ODD   ", "\"ODD\""});
  EXPECT_EQ(odd.log->LogLevel(), (logger::LogLevel{45, "ODD   ", "\"ODD\""}));
  // Order 45 lies between INFO at 40 and DEBUG at 50, so the threshold works on the number even
  // for a level with no constant of its own.
  odd.log->Debug("t", "dropped");
  odd.log->Info("t", "kept");
  EXPECT_EQ(odd.out->Lines().size(), 1u);
}

// ---- messages ---------------------------------------------------------------------------------

TEST(LoggerMessages, CodeAndFormatAreJoinedBeforeFilling) {
  TextLogger t(logger::INFO);
  // Code and format become a single format string before any value is used. With
  // "%s-Recovered-No-Handler" and "%v", the value "runner" fills the code and "boom" the message.
  // Missing or mismatched values print a marker in the line instead of failing the call.
  const struct {
    const char* what;
    std::function<void(logger::Log&)> call;
    std::string want;
  } cases[] = {
      {"error code", [](logger::Log& l) { l.Error("req-7", "ErrDiskFull", "free: %d", 0); },
       " req-7 " + thisFile() + ":"},
      {"directives in the code take the first values",
       [](logger::Log& l) { l.Fatal("t", "%s-Recovered-No-Handler", "%v", "runner", "boom"); }, ""},
      {"mismatch prints a marker", [](logger::Log& l) { l.Warn("t", "%d", "x"); }, ""},
      {"no values", [](logger::Log& l) { l.Info("t", "100%% done"); }, ""},
      {"extra value", [](logger::Log& l) { l.Info("t", "n", 1); }, ""},
      {"format from a std::string", [](logger::Log& l) { l.Info("t", std::string("s %s"), "v"); }, ""},
  };
  // Paired with the cases above by index: an entry added, removed or moved in one list needs the
  // same change in the other.
  const std::string wantMessages[] = {
      "ERROR  ErrDiskFull free: 0\n",          "FATAL  runner-Recovered-No-Handler boom\n",
      "WARN   %!d(string=x)\n",               "INFO   100% done\n",
      "INFO   n%!(EXTRA int=1)\n",            "INFO   s v\n",
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    const std::size_t before = t.out->Text().size();
    cases[i].call(*t.log);
    const std::string line = t.out->Text().substr(before);
    EXPECT_TRUE(line.ends_with(wantMessages[i])) << line;
    // An empty expectation is found in any line, so this check bites for the first case alone,
    // where it shows the transaction standing directly before the position.
    EXPECT_NE(line.find(cases[i].want), std::string::npos) << line;
  }
}

TEST(LoggerMessages, FatalReturnsToTheCaller) {
  TextLogger t(logger::INFO);
  t.log->Fatal("t", "ErrX", "fatal");
  // The caller goes on and the logger keeps working after a fatal record.
  t.log->Info("t", "after");
  const auto lines = t.out->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("FATAL  ErrX fatal"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("INFO   after"), std::string::npos) << lines[1];
}

TEST(LoggerMessages, OneWritePerRecord) {
  TextLogger t(logger::INFO);
  // The line breaks inside the message are kept, hence three lines from a single write. Writing
  // line by line would let records of other threads slip in between.
  t.log->Info("t", "one\ntwo\nthree");
  EXPECT_EQ(t.out->Writes(), 1);
  EXPECT_EQ(t.out->Lines().size(), 3u);
}

TEST(LoggerMessages, ConcurrentLinesDoNotMix) {
  TextLogger t(logger::INFO);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&t, i] {
      for (int n = 0; n < 200; ++n) t.log->Info("t", "thread %d line %d", i, n);
    });
  }
  // All threads must have finished before the capture is counted. Four threads with 200 records
  // each give 800 lines; two records run together would change the count or break the marker
  // looked for in each line.
  for (auto& th : threads) th.join();
  const auto lines = t.out->Lines();
  ASSERT_EQ(lines.size(), 800u);
  for (const auto& line : lines) EXPECT_NE(line.find(" INFO   thread "), std::string::npos) << line;
}

// ---- source positions -------------------------------------------------------------------------

bool stackHasLines() {
  // Without debug information the frames have no source line and source_line() is 0. The tests
  // that look beyond the call itself skip in that case.
  const boost::stacktrace::stacktrace st;
  return !st.empty() && st[0].source_line() != 0;
}

// Must equal the line of the InfoWithLevel call two lines below, so nothing may be inserted
// between this constant and that call. The function is kept out of line because depth counts stack
// frames: inlined into its caller, it would have no frame to step over.
const int kDepthBodyLine = __LINE__ + 2;
[[gnu::noinline]] void logWithDepth(const logger::LogPtr& log, int depth) {
  log->InfoWithLevel("t", depth, "depth %d", depth);
}

// Kept out of line for the same reason, as is the helper after it: a configured call depth of 1
// has to land on the test that calls them.
[[gnu::noinline]] void logPlain(const logger::LogPtr& log) { log->Info("t", "plain"); }

[[gnu::noinline]] void logEventPlain(const logger::LogPtr& log) { log->LogEvent({}, logger::Event{}); }

TEST(LoggerPositions, CallSiteAndDepth) {
  if (!stackHasLines()) GTEST_SKIP() << "built without line information";
  TextLogger t(logger::INFO);
  // Refers to the line right after it, so the first logWithDepth call has to stay there.
  const int here = __LINE__ + 1;
  logWithDepth(t.log, 1);
  logWithDepth(t.log, 0);
  logWithDepth(t.log, 100000);
  logWithDepth(t.log, -100000);
  const auto lines = t.out->Lines();
  ASSERT_EQ(lines.size(), 4u);
  // Depth 1 names the caller of the helper and depth 0 the logging call inside it. A depth beyond
  // either end of the stack gives the placeholder position and still writes the record.
  EXPECT_EQ(positionField(lines[0]), thisFile() + ":" + std::to_string(here) + ":");
  EXPECT_EQ(positionField(lines[1]), thisFile() + ":" + std::to_string(kDepthBodyLine) + ":");
  EXPECT_EQ(positionField(lines[2]), "????:0:");
  EXPECT_EQ(positionField(lines[3]), "????:0:");
}

TEST(LoggerPositions, DepthZeroIsTheCallItself) {
  // There is no skip here, unlike in the neighbouring tests: the position of the call itself is
  // expected even in a build without line information.
  TextLogger t(logger::INFO);
  const int line = __LINE__ + 1;
  t.log->InfoWithLevel("t", 0, "x");
  EXPECT_EQ(positionField(t.out->Text()), thisFile() + ":" + std::to_string(line) + ":");
}

TEST(LoggerPositions, RelativeCallDepthMovesOut) {
  if (!stackHasLines()) GTEST_SKIP() << "built without line information";
  logger::Config config;
  config.Name = UniqueName();
  config.Destination = logger::DISCARD;
  // Moves the reported position one frame outward for all calls of this logger, so records from a
  // wrapper function name the code that called the wrapper.
  config.RelativeCallDepth = 1;
  auto log = logger::Create(config).Value();
  auto out = std::make_shared<LogCapture>();
  log->SetWriter(out);
  // This constant and the one for the event each count on their call following on the next line.
  const int plainLine = __LINE__ + 1;
  logPlain(log);
  const int eventLine = __LINE__ + 1;
  logEventPlain(log);
  logWithDepth(log, -1);  // the configured 1 and the extra -1 cancel out: the call itself
  const auto lines = out->Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(positionField(lines[0]), thisFile() + ":" + std::to_string(plainLine) + ":");
  EXPECT_EQ(positionField(lines[1]), thisFile() + ":" + std::to_string(eventLine) + ":");
  EXPECT_EQ(positionField(lines[2]), thisFile() + ":" + std::to_string(kDepthBodyLine) + ":");
}

// ---- JSON records, contexts and attached values -------------------------------------------------

struct JSONLogger {
  logger::LogPtr log;
  // Writes to standard error by default because a writer set later has no effect on JSON records;
  // tests catch the descriptor instead. The unique name keeps Create from being refused, which
  // Value() relies on.
  explicit JSONLogger(logger::LogLevel level = logger::INFO, logger::Destination destination = logger::STDERR) {
    logger::Config config;
    config.Name = UniqueName();
    config.ServiceName = "svc";
    config.LogLevel = level;
    config.Destination = destination;
    config.LogFormat = "JSON";
    log = logger::Create(config).Value();
    // Time and host name are fixed after creation, so that records match kHead and kTail to the
    // byte.
    Impl(log).SetClock(loggertest::FixedClock());
    Impl(log).SetHostName("host");
  }
};

// The record without its "Caller" member, which depends on this file's lines.
std::string withoutCaller(const std::string& record) {
  // Cuts up to the first quote and comma after the prefix: {"Caller":"a.cpp:12","Event":1} becomes
  // {"Event":1}. A record that does not start with a caller is returned as it is, so callers can
  // pass either kind.
  const std::string prefix = "{\"Caller\":\"";
  if (record.rfind(prefix, 0) != 0) return record;
  return "{" + record.substr(record.find("\",", prefix.size()) + 2);
}

// Ends inside the Event object. A test appends type and message, closes the object, and then adds
// kTail and the Resource member. The comparison is on text, so it also fixes the order of the
// members.
constexpr std::string_view kHead = R"({"Event":{"Date":"2024-03-05T14:07:09.123456789Z",)";
constexpr std::string_view kTail = R"("Host":{"HostName":"host"},"Service":{"Name":"svc"},)";

TEST(LoggerJSON, RecordsPerOperation) {
  JSONLogger j;
  // Has no correlation identifier, while the copy below adds one. Together they show that the C
  // operations take the correlation from the resource, whereas the plain operations take it from
  // their first argument.
  logger::Resource withData;
  withData.RequestID = "rq";
  withData.ClientID = "cl";
  withData.EndpointID = "en";
  logger::Resource withTid = withData;
  withTid.CorrelationID = "ctx-tid";

  const struct {
    const char* what;
    std::function<void(logger::Log&)> call;
    std::string want;
  } cases[] = {
      {"error with transaction", [](logger::Log& l) { l.Error("req-7", "ErrDiskFull", "free: %d", 0); },
       R"("Type":"ERROR","Message":"ErrDiskFull free: 0"},)" + std::string(kTail) +
           R"("Resource":{"CorrelationId":"req-7"}})"},
      {"empty transaction", [](logger::Log& l) { l.Warn("", "w"); },
       R"("Type":"WARN","Message":"w"},)" + std::string(kTail) + R"("Resource":{}})"},
      {"C without identifiers", [](logger::Log& l) { l.InfoC(logger::Resource{}, "c"); },
       R"("Type":"INFO","Message":"c"},)" + std::string(kTail) + R"("Resource":{}})"},
      {"C with identifiers", [withData](logger::Log& l) { l.FatalC(withData, "ErrF", "f"); },
       R"("Type":"FATAL","Message":"ErrF f"},)" + std::string(kTail) +
           R"("Resource":{"ClientId":"cl","EndpointId":"en","RequestId":"rq"}})"},
      {"C with a transaction in the identifiers", [withTid](logger::Log& l) { l.WarnC(withTid, "c"); },
       R"("Type":"WARN","Message":"c"},)" + std::string(kTail) +
           R"("Resource":{"ClientId":"cl","CorrelationId":"ctx-tid","EndpointId":"en","RequestId":"rq"}})"},
      {"escaping", [](logger::Log& l) { l.Info("t", "say \"%s\"\t<&>", "hi"); },
       R"("Type":"INFO","Message":"say \"hi\"\t<&>"},)" + std::string(kTail) + R"("Resource":{"CorrelationId":"t"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Opened anew for each case, so the captured text holds that one record, and restored before
    // the result is read.
    FdCapture err;
    c.call(*j.log);
    err.Restore();
    const auto lines = err.Lines();
    ASSERT_EQ(lines.size(), 1u) << err.Text();
    EXPECT_TRUE(lines[0].starts_with("{\"Caller\":\"" + thisFile() + ":")) << lines[0];
    // Identifiers that are empty are left out of Resource instead of being written as "". In the
    // escaping case the raw string holds a backslash and a t, the JSON escape for the tab, while
    // <&> passes unchanged.
    EXPECT_EQ(withoutCaller(lines[0]), std::string(kHead) + c.want);
  }
}

TEST(LoggerJSON, ThresholdAndSeverities) {
  JSONLogger j(logger::TRACE);
  FdCapture err;
  j.log->Trace("t", "a");
  j.log->Debug("t", "b");
  err.Restore();
  const auto lines = err.Lines();
  ASSERT_EQ(lines.size(), 2u);
  // The pipeline handles trace and debug with one severity, so the name in the record has to come
  // from the logger's level and not from the pipeline.
  EXPECT_NE(lines[0].find(R"("Type":"TRACE","Message":"a")"), std::string::npos);
  EXPECT_NE(lines[1].find(R"("Type":"DEBUG","Message":"b")"), std::string::npos);
}

TEST(LoggerJSON, LogEventIgnoresTheLoggerLevelButNotThePipelineThreshold) {
  // The results match an event treated as info by the pipeline: thresholds of warning and above
  // drop it. OFF lets it through, because the pipeline has no off state and maps OFF to info.
  const struct {
    logger::LogLevel level;
    bool written;
  } cases[] = {
      {logger::OFF, true},    {logger::FATAL, false}, {logger::ERROR, false}, {logger::WARN, false},
      {logger::INFO, true},   {logger::DEBUG, true},  {logger::TRACE, true},
  };
  // The level is free text and is trimmed, so "  AUDIT " is written as "AUDIT". The date is
  // deliberately far from the fixed clock: the JSON record must carry the clock's time, not the
  // event's.
  logger::Event event;
  event.LogLevel = "  AUDIT ";
  event.Message = "m";
  event.Date = timeutil::Time::FromUnix(5);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.level.value));
    JSONLogger j(c.level);
    FdCapture err;
    j.log->LogEvent(logger::Resource{}, event);
    err.Restore();
    if (!c.written) {
      EXPECT_EQ(err.Text(), "");
      continue;
    }
    EXPECT_EQ(withoutCaller(err.Text()),
              std::string(kHead) + R"("Type":"AUDIT","Message":"m"},)" + std::string(kTail) + "\"Resource\":{}}\n");
  }
}

TEST(LoggerText, LogEventWritesTheGeneralFormAtAnyLevel) {
  // At OFF the event is written and the Info call is not, since LogEvent on a text logger does not
  // consult the level.
  TextLogger t(logger::OFF);
  logger::Event event;
  event.LogLevel = "AUDIT";
  event.Message = "<m>";
  // The same second as the fixed clock but with 5 nanoseconds, so both times can be told apart in
  // the line: the prefix shows .123456 from the clock and the body .000000005 from the event.
  event.Date = timeutil::Time::FromUnix(1709647629, 5);
  logger::Resource ids;
  ids.CorrelationID = "tx";
  t.log->LogEvent(ids, event);
  t.log->Info("t", "dropped at OFF");
  const auto lines = t.out->Lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string prefix = "2024/03/05 14:07:09.123456 host svc  " + thisFile() + ":";
  EXPECT_TRUE(lines[0].starts_with(prefix)) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(
      R"(: AUDIT {"Event":{"Date":"2024-03-05T14:07:09.000000005Z","Type":"AUDIT","Message":"\u003cm\u003e"},"Resource":{"CorrelationID":"tx"}})"))
      << lines[0];
}

TEST(LoggerText, ContextOperationsHaveNoTransaction) {
  TextLogger t(logger::INFO);
  logger::Resource ids;
  ids.CorrelationID = "tx";
  t.log->InfoC(ids, "c");
  // The two blanks after "svc" are an empty transaction field: the correlation identifier of the
  // resource is not used in text lines.
  EXPECT_TRUE(t.out->Text().starts_with("2024/03/05 14:07:09.123456 host svc  ")) << t.out->Text();
}

TEST(LoggerWith, DerivedLoggers) {
  JSONLogger j;
  logger::Resource ids;
  ids.SiteID = "site";
  // Deriving with no options must change nothing in the output, which the comparison of the first
  // two records confirms.
  auto plain = j.log->With({});
  auto derived = j.log->With({logger::WithData("k", nlohmann::json{{"n", 5}}), logger::WithResource(ids)});
  ASSERT_TRUE(plain);
  ASSERT_TRUE(derived);
  // The derived logger is not put into the registry; its name still leads to another logger.
  EXPECT_NE(logger::GetViaName(Impl(j.log).CurrentConfig().Name), derived);

  FdCapture err;
  j.log->Info("t", "m");
  plain->Info("t", "m");
  derived->Info("t", "m");
  derived->InfoC(logger::Resource{}, "c");
  err.Restore();
  const auto lines = err.Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(withoutCaller(lines[1]), withoutCaller(lines[0]));
  // The attached data becomes a member of Event after the message, and the attached resource is
  // combined with the transaction given in the call.
  EXPECT_EQ(withoutCaller(lines[2]), std::string(kHead) + R"("Type":"INFO","Message":"m","k":{"n":5}},)" +
                                         std::string(kTail) + R"("Resource":{"CorrelationId":"t","SiteId":"site"}})");
  // Here the call passes its own resource, and it takes the place of the attached one, so SiteId
  // is gone. The attached data remains.
  EXPECT_EQ(withoutCaller(lines[3]), std::string(kHead) + R"("Type":"INFO","Message":"c","k":{"n":5}},)" +
                                         std::string(kTail) + R"("Resource":{}})");
}

TEST(LoggerWith, DerivedTextLoggerSharesTheWriter) {
  TextLogger t(logger::INFO);
  auto derived = t.log->With({});
  EXPECT_EQ(derived->GetWriter(), t.log->GetWriter());
  t.log->Info("t", "a");
  derived->Info("t", "a");
  const auto lines = t.out->Lines();
  ASSERT_EQ(lines.size(), 2u);
  // Compares the text before the file name, because the two calls stand on different lines and
  // their positions differ.
  EXPECT_EQ(lines[0].substr(0, lines[0].find(thisFile())), lines[1].substr(0, lines[1].find(thisFile())));
}

TEST(LoggerWriter, SetWriterClosesTheOldOneAndLeavesJSONAlone) {
  struct ClosingWriter final : io::WriteCloser {
    // Counts into a variable of the test, so the number of closes can be read without asking the
    // writer.
    int* closed;
    explicit ClosingWriter(int* c) : closed(c) {}
    errors::Error Write(std::string_view) override { return {}; }
    errors::Error Close() override {
      ++*closed;
      return {};
    }
  };
  TextLogger t(logger::INFO);
  int closed = 0;
  auto inner = std::make_shared<ClosingWriter>(&closed);
  t.log->SetWriter(inner);
  // Setting a second writer closes the one in place, and that is the wrapper around the first. The
  // caller therefore remains responsible for closing a writer it handed in.
  t.log->SetWriter(std::make_shared<LogCapture>());
  EXPECT_EQ(closed, 0);  // the writer given was wrapped: closing the wrapper leaves it open
  auto current = std::dynamic_pointer_cast<logger::NopCloser>(t.log->GetWriter());
  ASSERT_TRUE(current);
  EXPECT_TRUE(std::dynamic_pointer_cast<LogCapture>(current->Inner()));

  JSONLogger j;
  auto capture = std::make_shared<LogCapture>();
  FdCapture err;
  // On a JSON logger this replaces the writer without redirecting the records, which go on to
  // standard error.
  j.log->SetWriter(capture);
  j.log->Info("t", "still json");
  err.Restore();
  EXPECT_EQ(capture->Text(), "");
  EXPECT_NE(err.Text().find("still json"), std::string::npos);
}

TEST(LoggerWriter, StandardStreamsAreWrapped) {
  for (const auto& destination : {logger::STDOUT, logger::STDERR, logger::DISCARD, logger::MEMORY}) {
    SCOPED_TRACE(std::string(destination.value));
    logger::Config config;
    config.Name = UniqueName(std::string(destination.value));
    config.Destination = destination;
    auto log = logger::Create(config).Value();
    auto writer = log->GetWriter();
    ASSERT_TRUE(std::dynamic_pointer_cast<logger::NopCloser>(writer));
    // An error is true when it holds a failure, so this expects success. Closing must be harmless,
    // since SetWriter closes the writer it replaces and the process still needs its standard
    // streams.
    EXPECT_FALSE(writer->Close());
  }
}

TEST(LoggerWriter, TextToStandardError) {
  logger::Config config;
  config.Name = UniqueName();
  config.ServiceName = "svc";
  config.Destination = logger::STDERR;
  auto log = logger::Create(config).Value();
  // Started after the logger was created, and the record still arrives here: output goes to
  // whatever the standard error descriptor refers to when the record is written.
  FdCapture err;
  log->Info("tid", "to stderr");
  log->Debug("tid", "dropped");
  err.Restore();
  const auto lines = err.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(" INFO   to stderr")) << lines[0];
  // The host name is not fixed for this logger, so the expected one is looked up with the default
  // filler.
  EXPECT_NE(lines[0].find(" " + logger::SystemHostName("-") + " svc tid "), std::string::npos) << lines[0];
}

TEST(LoggerSync, Results) {
  for (const auto& destination : {logger::DISCARD, logger::MEMORY, logger::STDERR}) {
    SCOPED_TRACE(std::string(destination.value));
    logger::Config config;
    config.Name = UniqueName(std::string(destination.value));
    config.Destination = destination;
    config.LogFormat = "JSON";
    auto log = logger::Create(config).Value();
    FdCapture err;  // a regular file: syncing it succeeds
    // EXPECT_FALSE stands for success here. Destinations with nothing to flush report no error
    // either.
    EXPECT_FALSE(log->Sync());
  }
  testsupport::TempDir dir;
  ASSERT_TRUE(dir.ok());
  logger::Config config;
  config.Name = UniqueName("file");
  config.FileName = dir.path() + "/f.log";
  EXPECT_FALSE(logger::Create(config).Value()->Sync());

  // A standard stream that is not open reports the failure.
  logger::Config broken;
  broken.Name = UniqueName("closed");
  broken.Destination = logger::STDERR;
  auto log = logger::Create(broken).Value();
  // Keeps a copy of the stream at descriptor 10 or above, which will not be passed on to a program
  // started with exec. The copy is what makes the stream restorable after it has been closed.
  const int saved = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 10);
  ::close(STDERR_FILENO);
  // The result is kept and checked after the stream is back. While descriptor 2 is closed, nothing
  // else should open a file, as it could be given that number and the sync would no longer fail.
  const errors::Error result = log->Sync();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  EXPECT_EQ(result.Text(), "sync /dev/stderr: Bad file descriptor");
}

// ---- file output ------------------------------------------------------------------------------

TEST(LoggerFile, TextAndJSONRecordsGoToTheRotatingFile) {
  testsupport::TempDir dir;
  ASSERT_TRUE(dir.ok());
  // The directory "sub" does not exist yet; the logger has to create it for the first record to be
  // readable below.
  const auto path = std::filesystem::path(dir.path()) / "sub" / "app.log";
  logger::Config config;
  config.Name = UniqueName();
  config.FileName = path.string();
  config.MaxSize = 0;
  config.MaxBackups = -1;
  auto log = logger::Create(config).Value();
  const logger::Config got = Impl(log).CurrentConfig();
  EXPECT_EQ(got.MaxSize, 20);
  EXPECT_EQ(got.MaxBackups, 5);
  EXPECT_EQ(got.MaxAge, 30);
  EXPECT_EQ(got.FileName, path.string());
  log->Info("t", "first");
  EXPECT_TRUE(loggertest::ReadFile(path).ends_with(" INFO   first\n"));

  // Updated to JSON: the old file writer is closed, the new one appends to the same file, and
  // no sampling applies (every one of 250 records in one second is written).
  config.LogFormat = "JSON";
  config.MaxSize = 1;
  ASSERT_TRUE(logger::Update(config));
  // With all records in the same instant, sampling would show most clearly: it would keep the
  // first 100 and the 200th, 101 in all.
  Impl(log).SetClock(loggertest::FixedClock());
  for (int i = 0; i < 250; ++i) log->Info("t", "n%d", i);
  std::istringstream in(loggertest::ReadFile(path));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // One text line from before the update and 250 JSON records after it. A new writer that
  // truncated the file would leave 250.
  ASSERT_EQ(lines.size(), 251u);
  EXPECT_NE(lines[250].find(R"("Message":"n249")"), std::string::npos);
  EXPECT_EQ(Impl(log).CurrentConfig().MaxSize, 1);
}

// ---- the JSON pipeline --------------------------------------------------------------------------

TEST(LoggerPipeline, SamplingPerSeverityAndWindow) {
  auto out = std::make_shared<LogCapture>();
  logger::JSONPipeline pipeline(logger::Severity::debug, out, nullptr, true, nullptr);
  // Opens the window, which runs one second from here. The warnings below carry its last
  // nanosecond and so still fall inside it.
  const logger::Stamp start{1000, 0};
  for (int i = 1; i <= 350; ++i) pipeline.Write(logger::Severity::info, start, true, "i" + std::to_string(i) + "\n");
  // Severities are counted apart: the 350 info records have used up nothing of the allowance of
  // the warnings. Of these 120 the first 100 pass, and no later one reaches a multiple of 100.
  for (int i = 1; i <= 120; ++i) {
    pipeline.Write(logger::Severity::warning, logger::Stamp{1000, 999999999}, true, "w" + std::to_string(i) + "\n");
  }
  // One second after the window opened, a new window starts counting again.
  for (int i = 1; i <= 3; ++i)
    pipeline.Write(logger::Severity::info, logger::Stamp{1001, 0}, true, "j" + std::to_string(i) + "\n");

  const auto lines = out->Lines();
  std::vector<std::string> info, warn, next;
  // Sorts the lines by their first letter; anything that is neither "i" nor "w" belongs to the
  // second window.
  for (const auto& l : lines) (l[0] == 'i' ? info : l[0] == 'w' ? warn : next).push_back(l);
  // 1..100, then the 200th and the 300th; the 350th is not a multiple of 100.
  ASSERT_EQ(info.size(), 102u);
  EXPECT_EQ(info[0], "i1");
  EXPECT_EQ(info[99], "i100");
  EXPECT_EQ(info[100], "i200");
  EXPECT_EQ(info[101], "i300");
  EXPECT_EQ(warn.size(), 100u);
  EXPECT_EQ(next, (std::vector<std::string>{"j1", "j2", "j3"}));
}

TEST(LoggerPipeline, ThresholdErrorsAndMissingCaller) {
  auto errorsOut = std::make_shared<LogCapture>();
  auto failing = std::make_shared<loggertest::FailingWriter>("disk full");
  logger::JSONPipeline pipeline(logger::Severity::warning, failing, nullptr, false, errorsOut);
  // Below the threshold, so it must be dropped before the writer is touched. Otherwise the failing
  // writer would already have caused a report.
  pipeline.Write(logger::Severity::info, logger::Stamp{1709647629, 123456789}, true, "dropped\n");
  EXPECT_EQ(errorsOut->Text(), "");
  pipeline.Write(logger::Severity::error, logger::Stamp{1709647629, 123456789}, true, "lost\n");
  // The false says that the caller is not known. That is reported on its own, and the record is
  // still handed to the writer, which gives the second write error.
  pipeline.Write(logger::Severity::critical, logger::Stamp{1709647629, 0}, false, "lost\n");
  // The reports carry the time of the record concerned, and a time of whole seconds is printed
  // without a fraction.
  EXPECT_EQ(errorsOut->Text(),
            "2024-03-05 14:07:09.123456789 +0000 UTC write error: disk full\n"
            "2024-03-05 14:07:09 +0000 UTC Logger.check error: failed to get caller\n"
            "2024-03-05 14:07:09 +0000 UTC write error: disk full\n");
}

TEST(LoggerPipeline, SeverityTables) {
  // TRACE has no severity of its own and shares debug. OFF and an unset level count as info. The
  // last entry has the order of DEBUG but lacks the padding in its name, so it is not equal to
  // DEBUG and also ends at info: the mapping compares whole records.
  const struct {
    logger::LogLevel level;
    logger::Severity threshold, severity;
  } cases[] = {
      {logger::OFF, logger::Severity::info, logger::Severity::info},
      {logger::FATAL, logger::Severity::critical, logger::Severity::critical},
      {logger::ERROR, logger::Severity::error, logger::Severity::error},
      {logger::WARN, logger::Severity::warning, logger::Severity::warning},
      {logger::INFO, logger::Severity::info, logger::Severity::info},
      {logger::DEBUG, logger::Severity::debug, logger::Severity::debug},
      {logger::TRACE, logger::Severity::debug, logger::Severity::debug},
      {logger::LogLevel{}, logger::Severity::info, logger::Severity::info},
      {logger::LogLevel{50, "DEBUG", "\"DEBUG\""}, logger::Severity::info, logger::Severity::info},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.level.name));
    EXPECT_EQ(logger::ThresholdOf(c.level), c.threshold);
    EXPECT_EQ(logger::SeverityOf(c.level), c.severity);
  }
}

TEST(LoggerPipeline, SampledStandardErrorThroughALogger) {
  JSONLogger j(logger::INFO);
  FdCapture err;
  // The fixture's clock stands still, so all 250 records share one window. The first 100 and the
  // 200th pass, which makes 101; the five warnings have their own count.
  for (int i = 0; i < 250; ++i) j.log->Info("t", "i");
  for (int i = 0; i < 5; ++i) j.log->Warn("t", "w");
  err.Restore();
  int info = 0, warn = 0;
  for (const auto& l : err.Lines()) {
    if (l.find(R"("Type":"INFO")") != std::string::npos) ++info;
    if (l.find(R"("Type":"WARN")") != std::string::npos) ++warn;
  }
  EXPECT_EQ(info, 101);
  EXPECT_EQ(warn, 5);
}

TEST(LoggerPipeline, UnknownCallerIsReportedAndLeftOut) {
  if (!stackHasLines()) GTEST_SKIP() << "built without line information";
  JSONLogger j(logger::INFO);
  FdCapture err;
  // The depth is far beyond the stack, so no caller can be found.
  j.log->InfoWithLevel("t", 100000, "far");
  err.Restore();
  const auto lines = err.Lines();
  ASSERT_EQ(lines.size(), 2u) << err.Text();
  EXPECT_TRUE(lines[0].ends_with(" Logger.check error: failed to get caller")) << lines[0];
  // The record starts directly with Event, with no Caller member in front. The report comes before
  // it, on the same stream.
  EXPECT_TRUE(lines[1].starts_with(std::string(kHead))) << lines[1];
}

}  // namespace
