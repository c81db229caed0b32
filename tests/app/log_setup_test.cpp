#include "app/log_setup.h"

#include <gtest/gtest.h>

#include "result_support.h"
#include <stdlib.h>

#include <string>

#include "logger/logger.h"
#include "support/log_capture.h"

namespace {

// Standard error goes into a file for the fixture's lifetime, so that a test sees what the logger
// really writes there.
class AppLogger : public ::testing::Test {
 protected:
  std::string captured() {
    auto log = logger::Get();
    if (log) {
      EXPECT_FALSE(log->Sync());
    }
    stderr_.Restore();
    return stderr_.Text();
  }

  void logEveryLevel(const logger::LogPtr& log) {
    log->Trace("tid-1", "trace line %d", 1);
    log->Debug("tid-1", "debug line %d", 2);
    log->Info("tid-1", "info line %d", 3);
    log->Warn("tid-1", "warn line %d", 4);
    log->Error("tid-1", "ErrCode", "error line %d", 5);
    log->Fatal("tid-1", "ErrFatal", "fatal line %d", 6);
  }

  testsupport::FdCapture stderr_;
};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

TEST_F(AppLogger, ConsoleLoggerDropsDebugAndTrace) {
  auto [log, err] = testsupport::Split(app::CreateLogger());
  if (err && err.Text().starts_with("LoggerAlreadyInitialized")) {
    GTEST_SKIP() << "an earlier test of this process registered the default logger: " << err.Text();
  }
  ASSERT_FALSE(err) << err.Text();
  ASSERT_NE(log, nullptr);
  EXPECT_EQ(logger::Get(), log) << "registered under the default name";
  EXPECT_EQ(log->LogLevel(), logger::INFO);
  logEveryLevel(log);
  const std::string out = captured();
  EXPECT_FALSE(contains(out, "trace line 1")) << out;
  EXPECT_FALSE(contains(out, "debug line 2")) << out;
  EXPECT_TRUE(contains(out, "info line 3")) << out;
  EXPECT_TRUE(contains(out, "warn line 4")) << out;
  EXPECT_TRUE(contains(out, "error line 5")) << out;
  EXPECT_TRUE(contains(out, "fatal line 6")) << out;
  EXPECT_TRUE(contains(out, "SCRIPTING-PLUGIN")) << out;
}

TEST_F(AppLogger, ConfigurationLevelApplies) {
  // Registers the console logger unless this process has one already; Update changes either.
  (void)testsupport::Split(app::CreateLogger());
  struct Case {
    const char* what;
    std::optional<logger::LogLevel> level;
    bool debugShown;
    bool traceShown;
  };
  const Case cases[] = {
      {"DEBUG", logger::DEBUG, true, false},
      {"TRACE", logger::TRACE, true, true},
      {"no level keeps INFO", std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    app::ScriptingPluginConfig cfg;
    cfg.LogLevel = c.level;
    // Sizes only matter for file output: extreme ones change nothing.
    cfg.MaxLogFileSizeInMB = INT64_MAX;
    cfg.OldLogFileToKeep = -3;
    auto [log, err] = testsupport::Split(app::UpdateLogger(cfg));
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(logger::Get(), log);
    EXPECT_EQ(log->LogLevel(), c.level.value_or(logger::INFO));
    const std::size_t offset = stderr_.Text().size();
    log->Trace("tid-2", "trace after update");
    log->Debug("tid-2", "debug after update");
    log->Info("tid-2", "info after update");
    EXPECT_FALSE(log->Sync());
    const std::string out = stderr_.Text().substr(offset);
    EXPECT_EQ(contains(out, "debug after update"), c.debugShown) << out;
    EXPECT_EQ(contains(out, "trace after update"), c.traceShown) << out;
    EXPECT_TRUE(contains(out, "info after update")) << out;
  }
}
