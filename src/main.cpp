// Entry point of the plugin: console logger, command-line frame, then the default action
// (configuration, configured logger, the one request).

#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "process/termination.h"
#include "support/format/format.h"
#include "support/io/io.h"
#include "logger/logger.h"
#include "app/command_line.h"
#include "app/log_setup.h"
#include "app/startup.h"

int main(int argc, char** argv) {
  // The broker may close its end of standard output or standard error early; a write must then
  // fail with an error the plugin handles, not end the process without an answer or clean-up.
  // Children get the default disposition back from the process module.
  ::signal(SIGPIPE, SIG_IGN);
  // SIGTERM, SIGINT and SIGHUP during a task must still end it cleanly (interpreter killed, folder
  // removed, one answer): they are taken as data from here on, before any thread exists. Should
  // that fail, they keep their default action.
  (void)process::TakeTerminationSignals();

  // Standard output is the response stream: start-up failures write their bare text there and
  // nothing else of start-up does.
  io::FdWriter standardOutput(STDOUT_FILENO);

  if (auto log = app::CreateLogger(); !log) {
    (void)standardOutput.Write(format::Sprintf("error while initializing a logger: %s", log.Err()));
    app::EndProcess(1);
  }

  const std::vector<std::string> args = app::Args(argc, argv);
  bool loggerFailed = false;
  // The default action ignores the positional arguments the frame leaves and works on the whole
  // argument vector, as the broker lays it out.
  const errors::Error err = app::RunCommandLine(
      [&](const std::vector<std::string>&) {
        app::Outcome outcome = app::DefaultAction(args, standardOutput);
        loggerFailed = outcome.loggerFailed;
        return outcome.err;
      },
      args);
  if (loggerFailed) app::EndProcess(1);
  if (err) logger::Get()->Error("", err.Text(), "Unable to process Request");
  app::EndProcess(0);
}
