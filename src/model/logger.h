#pragma once

#include <utility>

#include "common/errors/error.h"
#include "common/runtime/logger/logger.h"
#include "model/config.h"

namespace model {

/// Registers the plugin's console logger under the default name: level INFO, standard error.
/// Used at the very start, before the configuration is known.
std::pair<logger::LogPtr, errors::Error> CreateLogger();

/// Re-configures the logger registered by CreateLogger from the configuration: its level (INFO
/// when the configuration has none), still on standard error.
std::pair<logger::LogPtr, errors::Error> UpdateLogger(const ScriptingPluginConfig& cfg);

}  // namespace model
