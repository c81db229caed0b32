// Start-up of the built binary: configuration failures leave only their bare text on standard
// output, the Version command prints the version record, and the configuration path comes from
// the argument vector or the default name in the working folder.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "e2e/support.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kConfigFailure = "Error while reading config: ";

struct BadConfig {
  std::string name;
  std::optional<std::string> content;  // absent: no file at all
  std::string error;                   // the whole text after the prefix; empty: only non-empty
};

TEST(E2eStartup, UnreadableConfigurationIsABareText) {
  const std::vector<BadConfig> cases = {
      {"missing file", std::nullopt, ""},
      {"empty file", std::string(), "unexpected end of JSON input"},
      {"JSON null", std::string("null"), ""},
      {"cut short", std::string("{\"pluginPath\": {"), "unexpected end of JSON input"},
      {"number for a text", std::string(R"({"scriptTimeout": 30})"), ""},
      {"not JSON", std::string("pluginPath=/x"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    Launch run;
    run.args = {box.work() + "/cfg.json"};
    if (c.content) box.writeWorkFile("cfg.json", *c.content);
    run.cwd = box.work();
    // A request is waiting, but the plugin must not get as far as reading it.
    run.input = TaskRequest(Task{});
    run.deadline = 20s;
    Outcome o = Start(run);
    EXPECT_TRUE(o.exited);
    EXPECT_EQ(o.exitStatus, 0);
    ASSERT_EQ(o.out.rfind(kConfigFailure, 0), 0u) << o.out;
    const std::string error = o.out.substr(kConfigFailure.size());
    EXPECT_FALSE(error.empty());
    if (!c.error.empty()) {
      EXPECT_EQ(error, c.error);
    }
    EXPECT_EQ(o.out.find('\n'), std::string::npos) << "no line end, no HTTP framing: " << o.out;
    // The frame logs the same error as the code of its closing line.
    EXPECT_NE(o.err.find(error + " Unable to process Request"), std::string::npos) << o.err;
    EXPECT_FALSE(Exists(box.scriptingDir()));
  }
}

struct PathCase {
  std::string name;
  std::vector<std::string> args;
  std::string configFile;  // where the test puts the working configuration, relative to work
  bool answers;            // true: the plugin reads it and answers the request with 404
};

// Which argument names the configuration: entry 1 when not empty, else the default name in the
// working folder; with six entries or more, entry 1 even when it is empty.
TEST(E2eStartup, ConfigurationPathFromTheArguments) {
  const std::vector<PathCase> cases = {
      {"no arguments", {}, "scripting_agent_plugin_cfg.json", true},
      {"entry 1", {"given.json"}, "given.json", true},
      {"empty entry 1 keeps the default", {"", "log"}, "scripting_agent_plugin_cfg.json", true},
      {"five entries", {"given.json", "l", "x", "y"}, "given.json", true},
      {"six entries", {"given.json", "l", "x", "y", "z"}, "given.json", true},
      {"six entries with an empty entry 1", {"", "l", "x", "y", "z"}, "scripting_agent_plugin_cfg.json", false},
      {"a later Version is a plain argument", {"given.json", "Version"}, "given.json", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    Config cfg;
    cfg.command = "/only/here";
    box.writeWorkFile(c.configFile, cfg.text());
    Launch run;
    run.args = c.args;
    run.cwd = box.work();
    run.input = RawRequest("/scripting/command", std::nullopt, "r");
    run.deadline = 20s;
    Outcome o = Start(run);
    EXPECT_EQ(o.exitStatus, 0);
    if (c.answers) {
      // The configured path is not the request's: only a plugin that read this file says 404.
      EXPECT_EQ(o.out.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << o.out;
    } else {
      EXPECT_EQ(o.out.rfind(kConfigFailure, 0), 0u) << o.out;
    }
  }
}

TEST(E2eStartup, VersionPrintsTheVersionRecord) {
  Sandbox box;
  Launch run;
  run.args = {"Version"};
  run.cwd = box.work();
  // Neither a configuration nor a request is looked at; a silent input must not hold it up.
  run.stdinMode = Stdin::Silent;
  run.deadline = 20s;
  Outcome o = Start(run);
  ASSERT_FALSE(o.killedAtDeadline);
  EXPECT_EQ(o.exitStatus, 0);
  EXPECT_EQ(o.out.find('\n'), std::string::npos) << o.out;
  nlohmann::json v = nlohmann::json::parse(o.out, nullptr, false);
  ASSERT_TRUE(v.is_object()) << o.out;
  std::vector<std::string> keys;
  for (const auto& key : {"name", "file_version", "product_version", "lastModifiedOn", "build_sha", "compiled_on",
                          "running_since"}) {
    keys.push_back(key);
    EXPECT_TRUE(v.contains(key)) << key;
  }
  // In the record's own order.
  std::size_t pos = 0;
  for (const auto& key : keys) {
    const std::size_t at = o.out.find("\"" + key + "\":");
    EXPECT_GE(at, pos) << key;
    pos = at;
  }
  EXPECT_EQ(v["name"], "orvane-scripting-plugin");
  EXPECT_EQ(v["lastModifiedOn"], "0001-01-01T00:00:00Z");
  const std::string fileVersion = v.value("file_version", "");
  EXPECT_EQ(std::count(fileVersion.begin(), fileVersion.end(), '.'), 3) << fileVersion;
  EXPECT_TRUE(v["build_sha"].is_string());
  EXPECT_EQ(o.err.find("Unable to process Request"), std::string::npos) << o.err;
}

TEST(E2eStartup, UnknownFlagIsLoggedAndEndsWithStatusZero) {
  Sandbox box;
  Launch run;
  run.args = {"--no-such-flag"};
  run.cwd = box.work();
  run.stdinMode = Stdin::Silent;
  run.deadline = 20s;
  Outcome o = Start(run);
  ASSERT_FALSE(o.killedAtDeadline);
  EXPECT_EQ(o.exitStatus, 0);
  EXPECT_EQ(o.out.find("HTTP/"), std::string::npos) << o.out;
  EXPECT_NE(o.err.find("Unable to process Request"), std::string::npos) << o.err;
}

}  // namespace
}  // namespace e2e
