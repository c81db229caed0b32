#pragma once

#include <string>
#include <vector>

#include "support/errors/error.h"
#include "support/io/io.h"

namespace app {

/// How the default action ended. `err` goes back to the command-line frame (which logs it);
/// `loggerFailed` tells the entry point to end the process with status 1.
struct Outcome {
  errors::Error err;
  bool loggerFailed = false;
};

/// Ends the process with `status` at once, after writing out what C stdio still buffers. No exit
/// handler and no static object's destructor runs, so that whatever the run may leave running (a
/// detached thread) never meets a torn-down object. In a leak-checked build the leak check runs
/// first, as it would at a normal exit.
[[noreturn]] void EndProcess(int status);

/// The default action over the whole argument vector: resolves the configuration path, loads
/// the configuration, re-configures the plugin logger from it and serves the one request on the
/// standard streams. A failure before the listener runs writes its bare text to `out` (no line
/// end, no HTTP framing): "Error while reading config: ..." or "error while initializing a
/// logger: ...".
Outcome DefaultAction(const std::vector<std::string>& args, io::Writer& out);

}  // namespace app
