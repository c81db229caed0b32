#include "app/service_init.h"

#include "support/paths/paths.h"

namespace app {

namespace {

class serviceInitImpl final : public ServiceInit {
 public:
  std::string GetConfigPath() const override {
    std::lock_guard lock(mu_);
    return configFilePath_;
  }
  std::string GetExecutablePath() const override {
    std::lock_guard lock(mu_);
    return executablePath_;
  }
  std::string GetLogFilePath() const override {
    std::lock_guard lock(mu_);
    return logFilePath_;
  }

  void SetupOsArgs(const std::string& defaultConfig, const std::string& defaultLog, std::vector<std::string> args,
                   int configIndex, int logIndex) override {
    std::lock_guard lock(mu_);
    configFilePath_ = defaultConfig;
    logFilePath_ = defaultLog;
    configIndex_ = configIndex;
    logIndex_ = logIndex;
    setupConfigFile(args);
    setupLogFile(args);
    setupExecutablePath(args);
  }

 private:
  static const std::string* argumentAt(const std::vector<std::string>& args, int index) {
    if (index < 0 || static_cast<std::size_t>(index) >= args.size()) return nullptr;
    const std::string& value = args[static_cast<std::size_t>(index)];
    return value.empty() ? nullptr : &value;
  }

  void setupConfigFile(const std::vector<std::string>& args) {
    if (const std::string* value = argumentAt(args, configIndex_)) configFilePath_ = *value;
  }

  void setupLogFile(const std::vector<std::string>& args) {
    if (const std::string* value = argumentAt(args, logIndex_)) logFilePath_ = *value;
  }

  void setupExecutablePath(const std::vector<std::string>& args) {
    if (!args.empty() && !args[0].empty()) executablePath_ = FolderOf(args[0]);
  }

  mutable std::mutex mu_;
  std::string configFilePath_;
  int configIndex_ = 0;
  std::string logFilePath_;
  int logIndex_ = 0;
  std::string executablePath_;
};

}  // namespace

std::shared_ptr<ServiceInit> newServiceInit() { return std::make_shared<serviceInitImpl>(); }

std::string FolderOf(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return paths::CleanPath(path.substr(0, slash + 1));
}

}  // namespace app
