#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "support/errors/error.h"
#include "support/errors/result.h"
#include "logger/config.h"

namespace app {

/// Where the command handler is routed: the path template of the command route.
struct PluginPath {
  std::string Command;  // "command", for instance "/scripting/command"
};

/// Where result responses are sent by the broker.
struct AgentPath {
  std::string Data;  // "data", for instance "/scripting/data"
};

/// The plugin's settings as read from its JSON configuration file. Reading fills in no defaults
/// and checks no key for presence: a missing key leaves its field empty (empty text, zero, false,
/// no level). The two timeouts stay duration texts; the parts that use them read them.
struct ScriptingPluginConfig {
  app::PluginPath PluginPath;                 // "pluginPath"
  app::AgentPath AgentPath;                   // "agentPath"
  std::string ScriptTimeout;                    // "scriptTimeout", duration text
  std::string RequestTimeout;                   // "requestTimeout", duration text
  std::optional<logger::LogLevel> LogLevel;     // "logLevel"; absent when missing or null
  std::int64_t MaxLogFileSizeInMB = 0;          // "maxLogFileSizeInMB"
  int OldLogFileToKeep = 0;                     // "oldLogFileToKeep"
  bool ValidateScriptBody = false;              // "validateScriptBody"
  std::string OutOfScheduleMsg;                 // "outOfScheduleMsg"
};

using ConfigPtr = std::shared_ptr<const ScriptingPluginConfig>;

/// The largest configuration file read; a larger one fails the read.
inline constexpr std::size_t kMaxConfigBytes = 16 * 1024 * 1024;

/// Reads and decodes the file at `path` (read once per process, at start-up). A file holding
/// JSON null counts as a failure: the plugin cannot start without a configuration.
errors::Result<ConfigPtr> ReadConfigFromJSON(const std::string& path);

}  // namespace app
