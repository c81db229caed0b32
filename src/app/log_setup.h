#pragma once

#include "support/errors/result.h"
#include "logger/logger.h"
#include "app/config.h"

namespace app {

/// Registers the plugin's console logger under the default name: level INFO, standard error.
/// Used at the very start, before the configuration is known.
errors::Result<logger::LogPtr> CreateLogger();

/// Re-configures the logger registered by CreateLogger from the configuration: its level (INFO
/// when the configuration has none), still on standard error.
errors::Result<logger::LogPtr> UpdateLogger(const ScriptingPluginConfig& cfg);

}  // namespace app
