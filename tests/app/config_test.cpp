#include "app/config.h"

#include <gtest/gtest.h>

#include "result_support.h"
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "support/io/io.h"
#include "support/json/parse.h"
#include "logger/logger.h"
#include "app/log_setup.h"
#include "safefs/user_fixture.h"
#include "support/log_capture.h"
#include "small_stack.h"

namespace {

class AppConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    // Every read goes through the default logger; capture what it writes. Update registers the
    // plugin logger at INFO whether or not this process made one before.
    auto [log, err] = testsupport::Split(app::UpdateLogger(app::ScriptingPluginConfig{}));
    ASSERT_FALSE(err) << err.Text();
    sink_ = std::make_shared<testsupport::LogCapture>();
    log->SetWriter(sink_);
  }
  std::string write(const std::string& name, const std::string& content) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  testsupport::TempDir tmp_;
  const std::string dir_ = tmp_.path();
  std::shared_ptr<testsupport::LogCapture> sink_;
};

}  // namespace

TEST_F(AppConfig, EmptyObjectGivesEmptyValues) {
  auto [cfg, err] = testsupport::Split(app::ReadConfigFromJSON(write("c.json", "{}")));
  ASSERT_FALSE(err) << err.Text();
  ASSERT_NE(cfg, nullptr);
  EXPECT_EQ(cfg->PluginPath.Command, "");
  EXPECT_EQ(cfg->AgentPath.Data, "");
  EXPECT_EQ(cfg->ScriptTimeout, "");
  EXPECT_EQ(cfg->RequestTimeout, "");
  EXPECT_FALSE(cfg->LogLevel.has_value());
  EXPECT_EQ(cfg->MaxLogFileSizeInMB, 0);
  EXPECT_EQ(cfg->OldLogFileToKeep, 0);
  EXPECT_FALSE(cfg->ValidateScriptBody);
  EXPECT_EQ(cfg->OutOfScheduleMsg, "");
  EXPECT_EQ(sink_->Text(), "") << "the Debug lines stay below the INFO threshold";
}

TEST_F(AppConfig, ReadsEveryKeyIgnoringCaseAndTrailingText) {
  const std::string text = R"({
    "PLUGINPATH": {"Command": "/scripting/command"},
    "agentpath": {"DATA": "/scripting/data"},
    "scriptTimeout": "10m", "RequestTimeout": "5s",
    "logLevel": "debug",
    "maxLogFileSizeInMB": 9007199254740993, "oldLogFileToKeep": 3,
    "validateScriptBody": true, "outOfScheduleMsg": "late: ",
    "unknownKey": [1, {"x": null}]
  } this text is never looked at {)";
  auto [cfg, err] = testsupport::Split(app::ReadConfigFromJSON(write("c.json", text)));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(cfg->PluginPath.Command, "/scripting/command");
  EXPECT_EQ(cfg->AgentPath.Data, "/scripting/data");
  EXPECT_EQ(cfg->ScriptTimeout, "10m");
  EXPECT_EQ(cfg->RequestTimeout, "5s");
  ASSERT_TRUE(cfg->LogLevel.has_value());
  EXPECT_EQ(*cfg->LogLevel, logger::DEBUG);
  EXPECT_EQ(cfg->MaxLogFileSizeInMB, 9007199254740993);
  EXPECT_EQ(cfg->OldLogFileToKeep, 3);
  EXPECT_TRUE(cfg->ValidateScriptBody);
  EXPECT_EQ(cfg->OutOfScheduleMsg, "late: ");
}

TEST_F(AppConfig, LogLevelValues) {
  struct Case {
    const char* json;
    std::optional<logger::LogLevel> want;
  };
  const Case cases[] = {
      {R"("TRACE")", logger::TRACE}, {R"("warn")", logger::WARN}, {R"("Off")", logger::OFF},
      {R"("verbose")", logger::INFO}, {"7", logger::INFO},          {"null", std::nullopt},
      // Only white space around the JSON value is stripped, not blanks inside the string.
      {R"(  "DEBUG"  )", logger::DEBUG}, {R"(" debug ")", logger::INFO},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto [cfg, err] =
        testsupport::Split(app::ReadConfigFromJSON(write("c.json", std::string(R"({"logLevel": )") + c.json + "}")));
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(cfg->LogLevel, c.want);
  }
}

// A level given as the deepest nesting the JSON reader takes is no level (INFO); reading it
// must not walk the nesting on the stack.
TEST_F(AppConfig, DeeplyNestedLogLevelIsReadWithoutRecursion) {
  const int levels = json::kMaxDepth - 1;
  const std::string path =
      write("c.json", R"({"logLevel":)" + std::string(levels, '[') + std::string(levels, ']') + "}");
  app::ConfigPtr cfg;
  errors::Error err;
  teststack::RunWithStack(256 * 1024, [&] { std::tie(cfg, err) = testsupport::Split(app::ReadConfigFromJSON(path)); });
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(cfg->LogLevel, logger::INFO);
}

TEST_F(AppConfig, FailuresGiveNoConfiguration) {
  struct Case {
    const char* what;
    std::string content;
    std::string errorPart;
  };
  const Case cases[] = {
      {"number for a duration text", R"({"scriptTimeout": 30})", "scriptTimeout"},
      {"fraction for an integer", R"({"maxLogFileSizeInMB": 1.5})", "maxLogFileSizeInMB"},
      {"number for a text", R"({"agentPath": {"data": 5}})", "data"},
      {"text for a boolean", R"({"validateScriptBody": "true"})", "validateScriptBody"},
      {"text for a record", R"({"pluginPath": "/x"})", "pluginPath"},
      {"array for the record", "[{}]", "cannot read array into value of type model.ScriptingPluginConfig"},
      {"integer beyond int", R"({"oldLogFileToKeep": 99999999999})", "oldLogFileToKeep"},
      {"syntax error", R"({"pluginPath": )", "unexpected end of JSON input"},
      {"empty file", "", "unexpected end of JSON input"},
      {"JSON null", "null", "holds JSON null instead of a configuration"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(testsupport::Split(app::ReadConfigFromJSON(write("good.json", "{}"))).second);
    const std::string path = write("bad.json", c.content);
    auto [cfg, err] = testsupport::Split(app::ReadConfigFromJSON(path));
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find(c.errorPart), std::string::npos) << err.Text();
    EXPECT_EQ(cfg, nullptr);
    EXPECT_NE(sink_->Text().find(err.Text() + " Reading configuration from JSON (" + path + ") failed"),
              std::string::npos)
        << sink_->Text();
  }
}

TEST_F(AppConfig, UnreadableFiles) {
  const std::string missing = dir_ + "/missing.json";
  auto [cfg, err] = testsupport::Split(app::ReadConfigFromJSON(missing));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "open " + missing + ": No such file or directory");
  EXPECT_EQ(cfg, nullptr);

  auto [cfg2, err2] = testsupport::Split(app::ReadConfigFromJSON(dir_));
  ASSERT_TRUE(err2);
  EXPECT_EQ(err2.Text(), "read " + dir_ + ": Is a directory");

  // An endless source fails once it passes the size limit instead of exhausting memory.
  auto [cfg3, err3] = testsupport::Split(app::ReadConfigFromJSON("/dev/zero"));
  ASSERT_TRUE(err3);
  EXPECT_EQ(err3.Text(), "read /dev/zero: configuration file larger than 16777216 bytes");
  EXPECT_EQ(cfg3, nullptr);
}

// There is no process-wide configuration: each read gives the file's own record.
TEST_F(AppConfig, EachReadGivesItsOwnRecord) {
  const std::string first = write("first.json", R"({"pluginPath": {"command": "/first"}})");
  const std::string second = write("second.json", R"({"pluginPath": {"command": "/second"}})");
  auto [a, errA] = testsupport::Split(app::ReadConfigFromJSON(first));
  ASSERT_FALSE(errA) << errA.Text();
  auto [b, errB] = testsupport::Split(app::ReadConfigFromJSON(second));
  ASSERT_FALSE(errB) << errB.Text();
  EXPECT_EQ(a->PluginPath.Command, "/first");
  EXPECT_EQ(b->PluginPath.Command, "/second");
}

TEST_F(AppConfig, DebugLinesAppearAtDebugLevel) {
  app::ScriptingPluginConfig debug;
  debug.LogLevel = logger::DEBUG;
  ASSERT_FALSE(testsupport::Split(app::UpdateLogger(debug)).second);
  logger::Get()->SetWriter(sink_);
  const std::string path = write("c.json", "{}");
  ASSERT_FALSE(testsupport::Split(app::ReadConfigFromJSON(path)).second);
  EXPECT_NE(sink_->Text().find("Looking for JSON config file (" + path + ")"), std::string::npos) << sink_->Text();
  EXPECT_NE(sink_->Text().find("Configuration has been read from JSON (" + path + ") successfully"),
            std::string::npos)
      << sink_->Text();
}
