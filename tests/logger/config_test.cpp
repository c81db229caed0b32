/*
 * Covers the settings a logger is built from: the level and destination constants, their lenient
 * reading from JSON, the defaults a configuration fills in on access, and the path helpers behind
 * the derived log file name. Reading a whole configuration starts from a base: a key in the text
 * replaces the base value and an absent key leaves it. Levels and destinations fall back to INFO
 * and FILE where other fields of the wrong type make the read fail. The expected program name and
 * directory come from the running test binary.
 */
#include "logger/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <string_view>
#include <tuple>

#include "support/json/parse.h"
#include "support/paths/paths.h"
#include "result_support.h"
#include "small_stack.h"

namespace {

TEST(LoggerConfig, LevelRecords) {
  // The name is padded to six characters so that text lines align, and the value carries its own
  // quotes because it is the JSON form. A lower order is more severe.
  const struct {
    logger::LogLevel level;
    int order;
    std::string_view name, value;
  } cases[] = {
      {logger::OFF, 0, "OFF   ", "\"OFF\""},       {logger::FATAL, 10, "FATAL ", "\"FATAL\""},
      {logger::ERROR, 20, "ERROR ", "\"ERROR\""},  {logger::WARN, 30, "WARN  ", "\"WARN\""},
      {logger::INFO, 40, "INFO  ", "\"INFO\""},    {logger::DEBUG, 50, "DEBUG ", "\"DEBUG\""},
      {logger::TRACE, 60, "TRACE ", "\"TRACE\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.value));
    EXPECT_EQ(c.level.order, c.order);
    EXPECT_EQ(c.level.name, c.name);
    EXPECT_EQ(c.level.name.size(), 6u);
    EXPECT_EQ(c.level.value, c.value);
  }
}

TEST(LoggerConfig, EqualityComparesEveryField) {
  // Each unequal record differs from INFO in one field: the padding of the name, the order, or the
  // value. A comparison by order alone would miss two of them.
  EXPECT_EQ((logger::LogLevel{40, "INFO  ", "\"INFO\""}), logger::INFO);
  EXPECT_NE((logger::LogLevel{40, "INFO", "\"INFO\""}), logger::INFO);
  EXPECT_NE((logger::LogLevel{41, "INFO  ", "\"INFO\""}), logger::INFO);
  EXPECT_NE((logger::LogLevel{40, "INFO  ", ""}), logger::INFO);
  // An unset level must stay distinguishable from OFF, since it later counts as INFO while OFF
  // silences the logger.
  EXPECT_NE(logger::LogLevel{}, logger::OFF);
  // The order does not identify a destination: these two share it and differ elsewhere in the
  // record.
  EXPECT_EQ(logger::MEMORY.order, logger::STDOUT.order);
  EXPECT_NE(logger::MEMORY, logger::STDOUT);
}

TEST(LoggerConfig, LevelFromJSON) {
  // Letter case and blanks around the JSON text do not matter, but blanks inside the quotes do, so
  // "\" debug\"" is unknown. An unquoted word, a number, null and empty text all end at INFO.
  const struct {
    std::string_view raw;
    logger::LogLevel want;
  } cases[] = {
      {"\"debug\"", logger::DEBUG}, {"\"Debug\"", logger::DEBUG},  {"\"DEBUG\"", logger::DEBUG},
      {" \t\"warn\"\n", logger::WARN}, {"\"off\"", logger::OFF},    {"\"trace\"", logger::TRACE},
      {"\"fatal\"", logger::FATAL}, {"\"error\"", logger::ERROR},  {"\"verbose\"", logger::INFO},
      {"5", logger::INFO},          {"null", logger::INFO},        {"\"\"", logger::INFO},
      {"\" debug\"", logger::INFO}, {"debug", logger::INFO},       {"", logger::INFO},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.raw));
    EXPECT_EQ(logger::LogLevelFromJSON(c.raw), c.want);
  }
}

TEST(LoggerConfig, DestinationFromJSON) {
  // "memory" names an existing destination, yet from JSON it gives FILE like an unknown word does;
  // MEMORY can be chosen in code.
  const struct {
    std::string_view raw;
    logger::Destination want;
  } cases[] = {
      {"\"stdout\"", logger::STDOUT}, {"\"Stderr\"", logger::STDERR}, {" \"DISCARD\" ", logger::DISCARD},
      {"\"file\"", logger::FILE},     {"\"memory\"", logger::FILE},   {"\"MEMORY\"", logger::FILE},
      {"\"syslog\"", logger::FILE},   {"2", logger::FILE},            {"null", logger::FILE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.raw));
    EXPECT_EQ(logger::DestinationFromJSON(c.raw), c.want);
  }
}

TEST(LoggerConfig, AccessorsApplyDefaultsLazily) {
  // An accessor replaces an unusable value by its default and stores it in the field, which is why
  // each call is followed by a look at the field. MaxBackups of -1 becomes 5 and the untouched
  // MaxSize becomes 20, while the given MaxAge of 7 stays.
  logger::Config c;
  c.MaxBackups = -1;
  c.MaxAge = 7;
  EXPECT_EQ(c.maxSize(), 20);
  EXPECT_EQ(c.MaxSize, 20);
  EXPECT_EQ(c.maxBackups(), 5);
  EXPECT_EQ(c.MaxBackups, 5);
  EXPECT_EQ(c.maxAge(), 7);
  EXPECT_EQ(c.MaxAge, 7);
  EXPECT_EQ(c.filler(), "-");
  EXPECT_EQ(c.Filler, "-");
  EXPECT_EQ(c.serviceName(), paths::ProgramName());
  EXPECT_EQ(c.ServiceName, paths::ProgramName());
  EXPECT_EQ(c.name(), paths::ProgramName());
  EXPECT_EQ(c.Name, paths::ProgramName());
  EXPECT_EQ(c.logLevel(), logger::INFO);
  EXPECT_EQ(c.LogLevel, logger::LogLevel{});  // logLevel() writes nothing back
  // With no name given, the file is named after the program alone, with no suffix.
  EXPECT_EQ(c.fileName(), paths::JoinPath(paths::ProgramDirectory(), paths::ProgramName() + ".log"));

  logger::Config given;
  // The double slash shows that the path cleaning applied to derived names is not applied to a
  // name the caller gives.
  given.FileName = "rel//x.log";
  given.Name = "Batch Jobs";
  given.LogLevel = logger::TRACE;
  given.RelativeCallDepth = 2;
  EXPECT_EQ(given.fileName(), "rel//x.log");  // a given file name is used unchanged
  EXPECT_EQ(given.logLevel(), logger::TRACE);
  EXPECT_EQ(given.calldepth(), 2);
  logger::Config copy = given.Clone();
  EXPECT_EQ(copy.Name, "Batch Jobs");
  EXPECT_EQ(copy.FileName, "rel//x.log");
  EXPECT_EQ(copy.LogLevel, logger::TRACE);
}

TEST(LoggerConfig, DerivedLogFileName) {
  // Blanks are dropped from the logger name, so " a  b " gives the suffix "-ab". An empty name or
  // one equal to the program's adds no suffix. The directory is cleaned before joining, and "."
  // vanishes from the result.
  const struct {
    std::string_view name, program, directory, want;
  } cases[] = {
      {"Batch Jobs", "task-runner", "/opt/agent/bin", "/opt/agent/bin/task-runner-BatchJobs.log"},
      {"", "task-runner", "/opt/agent/bin", "/opt/agent/bin/task-runner.log"},
      {"task-runner", "task-runner", "/opt/agent/bin", "/opt/agent/bin/task-runner.log"},
      {" a  b ", "p", ".", "p-ab.log"},
      {"x", "p", "/opt//agent/./bin/../lib/", "/opt/agent/lib/p-x.log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(logger::DeriveLogFileName(c.name, c.program, c.directory), c.want);
  }
}

TEST(LoggerUtil, SplitProgramPath) {
  // The directory part comes back cleaned, so "../x//y/p" gives "../x/y". Without a slash it is
  // ".", and a program directly under the root keeps "/" instead of an empty directory.
  const struct {
    std::string_view argv0, directory, name;
  } cases[] = {
      {"/opt/agent/bin/task-runner", "/opt/agent/bin", "task-runner"},
      {"task-runner", ".", "task-runner"},
      {"./task-runner", ".", "task-runner"},
      {"bin/task-runner", "bin", "task-runner"},
      {"/task-runner", "/", "task-runner"},
      {"../x//y/p", "../x/y", "p"},
      {"", ".", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.argv0));
    const paths::ProgramPath p = paths::SplitProgramPath(c.argv0);
    EXPECT_EQ(p.directory, c.directory);
    EXPECT_EQ(p.name, c.name);
  }
}

TEST(LoggerUtil, CleanPath) {
  // The rules work on the text alone. In "a/../.." the first ".." cancels "a" and the second has
  // nothing left to cancel, so it stays; directly under the root it is dropped. A path that
  // cancels out entirely becomes ".", never an empty string.
  const struct {
    std::string_view in, want;
  } cases[] = {
      {"", "."},          {".", "."},           {"/", "/"},         {"//a//b/", "/a/b"}, {"a/./b", "a/b"},
      {"a/../..", ".."},  {"/../a", "/a"},      {"a/b/../c", "a/c"}, {"../../a", "../../a"},
      {"/home/u/./tmp/scripting", "/home/u/tmp/scripting"}, {"/home/u/../v", "/home/v"},
      {"../tmp/scripting", "../tmp/scripting"},             {"a/../../b", "../b"},
      {"a/..", "."},                                        {"./x/", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(paths::CleanPath(c.in), c.want);
  }
}

TEST(LoggerUtil, ProgramIdentityAndHostName) {
  // The test program runs as .../unit_tests (or whatever the build named it): its name has no
  // separator and its directory is where it lives.
  EXPECT_FALSE(paths::ProgramName().empty());
  EXPECT_EQ(paths::ProgramName().find('/'), std::string::npos);
  EXPECT_EQ(paths::SplitProgramPath(program_invocation_name).name, paths::ProgramName());

  // The buffer starts zeroed and its last byte is withheld from gethostname, so the name is
  // terminated even if it fills the rest.
  char buf[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(::gethostname(buf, sizeof buf - 1), 0);
  // The argument is a fallback: two different ones must give the same answer while the system has
  // a host name.
  EXPECT_EQ(logger::SystemHostName("fallback"), buf);
  EXPECT_EQ(logger::SystemHostName("other"), buf);
}

}  // namespace

namespace {

TEST(LoggerConfigJSON, ReadsEveryKey) {
  // Some keys differ from the field they fill: "commitid" sets CommitSHA, "environment" sets
  // CurrentEnvironment and "format" sets LogFormat. The mixed spelling of the keys also relies on
  // their case being ignored.
  auto [c, err] = testsupport::Split(logger::ReadConfigFromJSON(R"({
      "name": "Batch Jobs", "filename": "/var/log/x.log", "maxsize": 7, "maxage": 3, "maxbackups": 2,
      "servicename": "svc", "serviceversion": "1.2", "serviceowner": "team", "commitid": "abc",
      "buildnumber": "42", "buildversion": "1.2.42", "environment": "prod", "filler": "nohost",
      "logLevel": "debug", "destination": "Stdout", "format": "JSON", "RelativeCallDepth": 2})"));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(c.Name, "Batch Jobs");
  EXPECT_EQ(c.FileName, "/var/log/x.log");
  EXPECT_EQ(c.MaxSize, 7);
  EXPECT_EQ(c.MaxAge, 3);
  EXPECT_EQ(c.MaxBackups, 2);
  EXPECT_EQ(c.ServiceName, "svc");
  EXPECT_EQ(c.ServiceVersion, "1.2");
  EXPECT_EQ(c.ServiceOwner, "team");
  EXPECT_EQ(c.CommitSHA, "abc");
  EXPECT_EQ(c.BuildNumber, "42");
  EXPECT_EQ(c.BuildVersion, "1.2.42");
  EXPECT_EQ(c.CurrentEnvironment, "prod");
  EXPECT_EQ(c.Filler, "nohost");
  EXPECT_EQ(c.LogLevel, logger::DEBUG);
  EXPECT_EQ(c.Destination, logger::STDOUT);
  EXPECT_EQ(c.LogFormat, "JSON");
  EXPECT_EQ(c.RelativeCallDepth, 2);
}

TEST(LoggerConfigJSON, EnumerationsNeverFail) {
  const struct {
    const char* text;
    logger::LogLevel level;
    logger::Destination destination;
  } cases[] = {
      {R"({"logLevel":"warn","destination":"memory"})", logger::WARN, logger::FILE},
      {R"({"logLevel":"verbose","destination":"syslog"})", logger::INFO, logger::FILE},
      {R"({"logLevel":5,"destination":3})", logger::INFO, logger::FILE},
      {R"({"logLevel":null,"destination":null})", logger::INFO, logger::FILE},
      {R"({"LOGLEVEL":"trace","Destination":"discard"})", logger::TRACE, logger::DISCARD},
      {R"({"logLevel":{"a":1},"destination":["stderr"]})", logger::INFO, logger::FILE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    logger::Config base;
    // The base holds values other than the fallbacks, so the test can tell a value that was
    // replaced by INFO or FILE from one that was left alone. Even null replaces it.
    base.LogLevel = logger::FATAL;
    base.Destination = logger::STDERR;
    auto [config, err] = testsupport::Split(logger::ReadConfigFromJSON(c.text, base));
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(config.LogLevel, c.level);
    EXPECT_EQ(config.Destination, c.destination);
  }
}

// Level and destination given as the deepest nesting the JSON reader takes: no level (INFO) and
// no destination (FILE), read without walking the nesting on the stack.
TEST(LoggerConfigJSON, DeeplyNestedEnumerationsAreReadWithoutRecursion) {
  // The surrounding object takes one level of the allowed depth, which leaves kMaxDepth - 1 for
  // the arrays.
  const int levels = json::kMaxDepth - 1;
  const std::string nested = std::string(levels, '[') + std::string(levels, ']');
  for (const char* key : {"logLevel", "destination"}) {
    SCOPED_TRACE(key);
    const std::string text = std::string("{\"") + key + "\":" + nested + "}";
    logger::Config base;
    base.LogLevel = logger::FATAL;
    base.Destination = logger::STDERR;
    // Declared outside the lambda because the call runs on a separate stack of 256 KiB, and its
    // result is checked after it has returned.
    logger::Config config;
    errors::Error err;
    teststack::RunWithStack(256 * 1024, [&] {
      std::tie(config, err) = testsupport::Split(logger::ReadConfigFromJSON(text, base));
    });
    ASSERT_FALSE(err) << err.Text();
    // The key that was given falls back to its default, while the other one is absent from the
    // text and keeps the base value.
    EXPECT_EQ(config.LogLevel, std::string_view(key) == "logLevel" ? logger::INFO : logger::FATAL);
    EXPECT_EQ(config.Destination, std::string_view(key) == "destination" ? logger::FILE : logger::STDERR);
  }
}

TEST(LoggerConfigJSON, FailuresAndKeysNotGiven) {
  // A wrong type in a name or size refuses the whole text, even where other keys are good. Empty
  // text is refused too, as are an unfinished object and a list.
  const char* cases[] = {R"({"maxsize":"big","name":"x"})", R"({"name":5})", "", "{", "[1]"};
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(logger::ReadConfigFromJSON(text));
  }
  logger::Config base;
  base.Name = "kept";
  base.MaxSize = 9;
  auto [read, err] = testsupport::Split(logger::ReadConfigFromJSON(R"({"unknown":1,"maxage":4})", base));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(read.Name, "kept");
  EXPECT_EQ(read.MaxSize, 9);
  EXPECT_EQ(read.MaxAge, 4);
  // Reading applies no defaults: a level that neither the text nor the base gives stays unset.
  EXPECT_EQ(read.LogLevel, logger::LogLevel{});
}

}  // namespace
