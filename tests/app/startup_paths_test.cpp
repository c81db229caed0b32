#include "app/startup_paths.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(AppStartupPaths, ResolvesPathsFromArguments) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* config;
    const char* log;
    const char* folder;
  };
  const std::string defConfig(app::kDefaultConfigPath);
  const std::string defLog(app::kDefaultLogPath);
  const Case cases[] = {
      {"no arguments", {}, defConfig.c_str(), defLog.c_str(), ""},
      {"only the program", {"/opt/agent/plugin/scripting"}, defConfig.c_str(), defLog.c_str(), "/opt/agent/plugin"},
      {"both given", {"scripting", "/etc/c.json", "/var/l.log"}, "/etc/c.json", "/var/l.log", "."},
      {"config only", {"/scripting", "c.json"}, "c.json", defLog.c_str(), "/"},
      {"empty config argument keeps the default", {"./bin/x", "", "l.log"}, defConfig.c_str(), "l.log", "bin"},
      {"empty program has no folder", {"", "c"}, "c", defLog.c_str(), ""},
      {"five entries", {"a//b/./c/x", "c.json", "l.log", "3", "4"}, "c.json", "l.log", "a/b/c"},
      {"five entries, empty ones keep the defaults", {"plugin", "", "", "3", "4"}, defConfig.c_str(),
       defLog.c_str(), "."},
      {"six entries", {"plugin", "c.json", "l.log", "3", "4", "5"}, "c.json", "l.log", "."},
      {"six entries take empty ones as they are", {"plugin", "", "", "3", "4", "5", "6"}, "", "", "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const app::StartupPaths paths = app::ResolveStartupPaths(c.args);
    EXPECT_EQ(paths.config, c.config);
    EXPECT_EQ(paths.log, c.log);
    EXPECT_EQ(paths.executableFolder, c.folder);
  }
}

TEST(AppFolderOf, CleansTheFolderPart) {
  struct Case {
    const char* path;
    const char* folder;
  };
  const Case cases[] = {
      {"/opt/agent/plugin/scripting", "/opt/agent/plugin"},
      {"scripting", "."},
      {"/scripting", "/"},
      {"//scripting", "/"},
      {"./scripting", "."},
      {"../scripting", ".."},
      {"../../x/y", "../../x"},
      {"/opt//agent/./plugin/x", "/opt/agent/plugin"},
      {"/opt/agent/../plugin/x", "/opt/plugin"},
      {"/../x", "/"},
      {"a/../x", "."},
      {"dir/", "dir"},
      {"/", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(app::FolderOf(c.path), c.folder);
  }
}
