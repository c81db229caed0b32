#include "model/logger.h"

#include <algorithm>
#include <limits>

namespace model {

namespace {

constexpr const char* kServiceName = "SCRIPTING-PLUGIN";

}  // namespace

std::pair<logger::LogPtr, errors::Error> CreateLogger() {
  logger::Config config;
  config.ServiceName = kServiceName;
  config.LogLevel = logger::INFO;
  config.Destination = logger::STDERR;
  config.MaxSize = 50;
  config.MaxBackups = 1;
  return logger::Create(config);
}

std::pair<logger::LogPtr, errors::Error> UpdateLogger(const ScriptingPluginConfig& cfg) {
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

}  // namespace model
