#include "app/startup.h"

#include <unistd.h>

#include <cstdio>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "process/termination.h"
#include "support/format/format.h"
#include "task/cleanup.h"
#include "task/handler.h"
#include "app/command_line.h"
#include "app/config.h"
#include "app/log_setup.h"
#include "app/startup_paths.h"

namespace app {

void EndProcess(int status) {
#if defined(__SANITIZE_ADDRESS__)
  __lsan_do_leak_check();
#endif
  (void)std::fflush(nullptr);
  ::_exit(status);
}

Outcome DefaultAction(const std::vector<std::string>& args, io::Writer& out) {
  auto cfg = app::ReadConfigFromJSON(ResolveStartupPaths(args).config);
  if (!cfg) {
    (void)out.Write(format::Sprintf("Error while reading config: %v", cfg.Err()));
    return Outcome{cfg.Err(), false};
  }

  auto log = app::UpdateLogger(**cfg);
  if (!log) {
    (void)out.Write(format::Sprintf("error while initializing a logger: %s", log.Err()));
    return Outcome{{}, true};
  }

  // The one task context of the run: everything the task path reads comes from here.
  auto cleanup = std::make_shared<task::Cleanup>();
  {
    task::RequestHandler handler(
        task::TaskContext{*cfg, *log, "", std::string(task::kDefaultBaseFolder), cleanup});
    handler.Serve();
  }
  // The answer is out: standard output is closed, with the listener's own descriptor of it gone
  // with the listener (a broker that reads to its end has the whole answer now), and the task's
  // folder and the sweep take their bounded time only then.
  (void)EndStandardOutput();
  // A request to end during the clean-up stops it between two entries, so that a stale folder cut
  // short gets back the age that lets the next start go on with it; it then ends the process by
  // its default action, as it would have at once, once the signals are released again.
  const bool released = process::HoldTerminationSignals();
  cleanup->Run(task::kCleanupLimit);
  if (released) process::ReleaseTerminationSignals();
  return Outcome{};
}

}  // namespace app
