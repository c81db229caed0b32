/*
 * Feeds initArgs argument lists of growing length and checks both returned paths, which are either
 * the two default names or entries 1 and 2 of the list.
 */
#include "startup/startup.h"

#include <gtest/gtest.h>

namespace startup {
namespace {

TEST(StartupInitArgs, SixEntriesOrMoreTakeEntriesOneAndTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string config;
    std::string log;
  };
  const std::string defConfig = "scripting_agent_plugin_cfg.json";
  const std::string defLog = "scripting_agent_plugin.log";
  // Five entries still give the defaults. With seven, empty entries 1 and 2 come back empty
  // instead of falling back to them.
  const std::vector<Case> cases = {
      {{}, defConfig, defLog},
      {{"plugin"}, defConfig, defLog},
      {{"plugin", "c.json"}, defConfig, defLog},
      {{"plugin", "c.json", "l.log", "3", "4"}, defConfig, defLog},
      {{"plugin", "c.json", "l.log", "3", "4", "5"}, "c.json", "l.log"},
      {{"plugin", "", "", "3", "4", "5", "6"}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const DefaultPaths paths = initArgs(c.args);
    EXPECT_EQ(paths.config, c.config);
    EXPECT_EQ(paths.log, c.log);
  }
}

}  // namespace
}  // namespace startup
