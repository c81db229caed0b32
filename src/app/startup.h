#pragma once

#include <string>
#include <vector>

#include "support/errors/error.h"
#include "support/io/io.h"

namespace app {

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

/// Ends the process with `status` at once, after writing out what C stdio still buffers. Threads
/// a run leaves behind (the request reader on a silent standard input, a script's watcher whose
/// process outlived its deadline) may wake at any moment, for instance when the broker closes
/// the input after reading the answer; returning from main would let them run on while the
/// process's static objects are being destroyed. In a leak-checked build the leak check runs
/// first, as it would at a normal exit.
[[noreturn]] void EndProcess(int status);

/// The default action over the whole argument vector: resolves the configuration path, loads
/// the configuration, re-configures the plugin logger from it and serves the one request on the
/// standard streams. A failure before the listener runs writes its bare text to `out` (no line
/// end, no HTTP framing): "Error while reading config: ..." or "error while initializing a
/// logger: ...".
Outcome DefaultAction(const std::vector<std::string>& args, io::Writer& out);

}  // namespace app
