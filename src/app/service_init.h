#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace app {

/// The start-up paths of the process: the configuration file and log file taken from fixed
/// positions of the argument vector (falling back to defaults), and the folder the executable was
/// started from. It only resolves texts; nothing here touches the file system. A fresh holder has
/// every path empty and both indices zero.
class ServiceInit {
 public:
  virtual ~ServiceInit() = default;
  virtual std::string GetConfigPath() const = 0;
  virtual std::string GetExecutablePath() const = 0;
  virtual std::string GetLogFilePath() const = 0;
  /// Starts again from the defaults; a non-empty argument at `configIndex` / `logIndex` replaces
  /// the matching default. A non-empty argument 0 sets the executable's folder; otherwise that
  /// folder keeps its previous value. Indices are positions in `args` (negative ones match nothing).
  virtual void SetupOsArgs(const std::string& defaultConfig, const std::string& defaultLog,
                           std::vector<std::string> args, int configIndex, int logIndex) = 0;
};

/// A fresh holder. Start-up makes one and passes on what it resolves; there is no process-wide
/// holder.
std::shared_ptr<ServiceInit> newServiceInit();

/// The folder part of a path: everything before the last element, lexically cleaned (doubled
/// separators, "." and resolvable ".." elements removed); "." when there is no folder part and "/"
/// when only the root is left.
std::string FolderOf(std::string_view path);

}  // namespace app
