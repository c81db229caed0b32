#pragma once

#include <string>
#include <vector>

#include "common/errors/error.h"
#include "common/io/io.h"

namespace startup {

/// The default configuration and log paths handed to the start-up paths holder. Not the
/// resolved paths: the holder still lets a non-empty entry 1 or 2 of the argument vector win.
struct DefaultPaths {
  std::string config = "scripting_agent_plugin_cfg.json";
  std::string log = "scripting_agent_plugin.log";
};

/// The defaults for `args` (the whole argument vector, program name first): with six entries or
/// more, entry 1 and entry 2 become the defaults, empty ones included; with five or fewer the
/// fixed defaults stay.
DefaultPaths initArgs(const std::vector<std::string>& args);

/// How the default action ended. `err` goes back to the command-line frame (which logs it);
/// `loggerFailed` tells the entry point to end the process with status 1.
struct Outcome {
  errors::Error err;
  bool loggerFailed = false;
};

/// The default action over the whole argument vector: resolves the configuration path, loads
/// the configuration, re-configures the plugin logger from it and serves the one request on the
/// standard streams. A failure before the listener runs writes its bare text to `out` (no line
/// end, no HTTP framing): "Error while reading config: ..." or "error while initializing a
/// logger: ...".
Outcome DefaultAction(const std::vector<std::string>& args, io::Writer& out);

}  // namespace startup
