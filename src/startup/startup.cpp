/*
 * Takes a service from its arguments to a running server: DefaultAction settles the paths, loads
 * the config, builds the logger from it and hands both to the server. A failed load or logger
 * setup is written to `out` and returns before the server exists.
 */
#include "startup/startup.h"

#include <unistd.h>

#include <cstdio>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "common/clar/serviceInitImpl.h"
#include "common/fmt/format.h"
#include "listeners/handler.h"
#include "model/config.h"
#include "model/logger.h"

namespace startup {

namespace {

constexpr int kConfigIndex = 1;
constexpr int kLogIndex = 2;
constexpr std::size_t kEntriesForExplicitDefaults = 6;

}  // namespace

DefaultPaths initArgs(const std::vector<std::string>& args) {
  DefaultPaths paths;
  // With five entries, positions 1 and 2 are ignored and both paths keep their initial values.
  if (args.size() >= kEntriesForExplicitDefaults) {
    paths.config = args[kConfigIndex];
    paths.log = args[kLogIndex];
  }
  return paths;
}

void EndProcess(int status) {
#if defined(__SANITIZE_ADDRESS__)
  // _exit skips atexit handlers, so the leak check usually made at exit has to be called here.
  __lsan_do_leak_check();
#endif
  (void)std::fflush(nullptr);
  ::_exit(status);
}

Outcome DefaultAction(const std::vector<std::string>& args, io::Writer& out) {
  auto paths = clar::GetServiceInit();
  const DefaultPaths defaults = initArgs(args);
  paths->SetupOsArgs(defaults.config, defaults.log, args, kConfigIndex, kLogIndex);

  auto [cfg, err] = model::LoadConfig(paths->GetConfigPath());
  if (err) {
    (void)out.Write(fmt::Sprintf("Error while reading config: %v", err));
    return Outcome{err, false};
  }

  auto [log, logErr] = model::UpdateLogger(*cfg);
  if (logErr) {
    (void)out.Write(fmt::Sprintf("error while initializing a logger: %s", logErr));
    // Unlike a config failure, this outcome carries no error, only the flag; the text reaches
    // `out` alone.
    return Outcome{{}, true};
  }

  listeners::Server server(cfg, log);
  server.Process();
  return Outcome{};
}

}  // namespace startup
