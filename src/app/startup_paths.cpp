#include "app/startup_paths.h"

#include "support/paths/paths.h"

namespace app {

namespace {

constexpr std::size_t kConfigEntry = 1;
constexpr std::size_t kLogEntry = 2;
constexpr std::size_t kEntriesForExplicitPaths = 6;

std::string entryOr(const std::vector<std::string>& args, std::size_t index, std::string_view fallback) {
  if (index < args.size() && !args[index].empty()) return args[index];
  return std::string(fallback);
}

}  // namespace

StartupPaths ResolveStartupPaths(const std::vector<std::string>& args) {
  StartupPaths paths;
  if (args.size() >= kEntriesForExplicitPaths) {
    paths.config = args[kConfigEntry];
    paths.log = args[kLogEntry];
  } else {
    paths.config = entryOr(args, kConfigEntry, kDefaultConfigPath);
    paths.log = entryOr(args, kLogEntry, kDefaultLogPath);
  }
  if (!args.empty() && !args[0].empty()) paths.executableFolder = FolderOf(args[0]);
  return paths;
}

std::string FolderOf(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return paths::CleanPath(path.substr(0, slash + 1));
}

}  // namespace app
