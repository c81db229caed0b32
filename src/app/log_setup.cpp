#include "app/log_setup.h"

#include <algorithm>
#include <limits>

namespace app {

namespace {

constexpr const char* kServiceName = "SCRIPTING-PLUGIN";

}  // namespace

errors::Result<logger::LogPtr> CreateLogger() {
  logger::Config config;
  config.ServiceName = kServiceName;
  config.LogLevel = logger::INFO;
  config.Destination = logger::STDERR;
  config.MaxSize = 50;
  config.MaxBackups = 1;
  return logger::Create(config);
}

errors::Result<logger::LogPtr> UpdateLogger(const ScriptingPluginConfig& cfg) {
  logger::Config config;
  config.ServiceName = kServiceName;
  config.LogLevel = cfg.LogLevel.value_or(logger::INFO);
  config.Destination = logger::STDERR;
  // The size only matters for file output; a value beyond the logger's range is clamped rather
  // than wrapped into a negative size.
  config.MaxSize = static_cast<int>(std::clamp<std::int64_t>(cfg.MaxLogFileSizeInMB, std::numeric_limits<int>::min(),
                                                             std::numeric_limits<int>::max()));
  config.MaxBackups = cfg.OldLogFileToKeep;
  return logger::Update(config);
}

}  // namespace app
