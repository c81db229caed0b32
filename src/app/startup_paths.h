#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace app {

/// Where the process finds its files, read from the argument vector as the broker lays it out:
/// the configuration file, the log file (resolved, but nothing reads it: the plugin logs to
/// standard error) and the folder the executable was started from. Only texts: nothing here
/// touches the file system. `executableFolder` is empty when argument 0 is missing or empty.
struct StartupPaths {
  std::string config;
  std::string log;
  std::string executableFolder;
};

/// The configuration and log file taken when the command line names none, in the working folder.
inline constexpr std::string_view kDefaultConfigPath = "scripting_agent_plugin_cfg.json";
inline constexpr std::string_view kDefaultLogPath = "scripting_agent_plugin.log";

/// The start-up paths of `args`, the whole argument vector (program name first). A non-empty
/// entry 1 is the configuration path and a non-empty entry 2 the log path; a missing or empty one
/// leaves the default. With six entries or more, entries 1 and 2 are taken as they are, empty
/// ones included (an empty configuration path then fails the read). The executable's folder is
/// the folder part of a non-empty argument 0 (see FolderOf).
StartupPaths ResolveStartupPaths(const std::vector<std::string>& args);

/// The folder part of a path: everything before the last element, lexically cleaned (doubled
/// separators, "." and resolvable ".." elements removed); "." when there is no folder part and "/"
/// when only the root is left.
std::string FolderOf(std::string_view path);

}  // namespace app
