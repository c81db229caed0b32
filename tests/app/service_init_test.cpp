#include "app/service_init.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(AppServiceInit, FreshHolderIsEmpty) {
  auto s = app::newServiceInit();
  EXPECT_EQ(s->GetConfigPath(), "");
  EXPECT_EQ(s->GetLogFilePath(), "");
  EXPECT_EQ(s->GetExecutablePath(), "");
}

TEST(AppServiceInit, ResolvesPathsFromArguments) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int configIndex, logIndex;
    const char* config;
    const char* log;
    const char* folder;
  };
  const Case cases[] = {
      {"only the program", {"/opt/agent/plugin/scripting"}, 1, 2, "def.json", "def.log", "/opt/agent/plugin"},
      {"both given", {"scripting", "/etc/c.json", "/var/l.log"}, 1, 2, "/etc/c.json", "/var/l.log", "."},
      {"config only", {"/scripting", "c.json"}, 1, 2, "c.json", "def.log", "/"},
      {"empty config argument keeps default", {"./bin/x", "", "l.log"}, 1, 2, "def.json", "l.log", "bin"},
      {"other indices", {"a//b/./c/x", "c1", "c2", "c3"}, 3, 1, "c3", "c1", "a/b/c"},
      {"negative index matches nothing", {"x", "c1"}, -1, -1, "def.json", "def.log", "."},
      {"no arguments", {}, 1, 2, "def.json", "def.log", ""},
      {"empty program keeps the folder", {"", "c"}, 1, 2, "c", "def.log", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = app::newServiceInit();
    s->SetupOsArgs("def.json", "def.log", c.args, c.configIndex, c.logIndex);
    EXPECT_EQ(s->GetConfigPath(), c.config);
    EXPECT_EQ(s->GetLogFilePath(), c.log);
    EXPECT_EQ(s->GetExecutablePath(), c.folder);
  }
}

TEST(AppServiceInit, SecondSetupStartsFromItsOwnDefaults) {
  auto s = app::newServiceInit();
  s->SetupOsArgs("a.json", "a.log", {"/opt/p/prog", "given.json", "given.log"}, 1, 2);
  s->SetupOsArgs("b.json", "b.log", {""}, 1, 2);
  EXPECT_EQ(s->GetConfigPath(), "b.json");
  EXPECT_EQ(s->GetLogFilePath(), "b.log");
  EXPECT_EQ(s->GetExecutablePath(), "/opt/p") << "an empty argument 0 keeps the previous folder";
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
