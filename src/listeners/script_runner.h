#pragma once

// The one script runner behind Command::runCommand (the plugin's own account) and
// executeScriptAsUser (a logged-in user). Internal to the listeners package.

#include <functional>
#include <string>

#include "common/runtime/logger/logger.h"
#include "common/timeutil/duration.h"
#include "common/users/passwd.h"
#include "listeners/command.h"
#include "model/config.h"
#include "model/executorsList.h"
#include "resourceModel/tasking/messages.h"

namespace listeners::detail {

/// Name under which the concurrent running task is recovered from a crash.
inline constexpr std::string_view kRunTaskName = "scriting-plugin-runCommand";

/// Points at which the runner calls out while a run is under way, so that a test can make the
/// runner or its running task crash there. The plugin sets none.
struct RunProbes {
  /// On the runner, once the running task has been started.
  std::function<void()> runner;
  /// On the running task, once the process has ended and before its end is reported.
  std::function<void()> runningTask;
};

/// Schedule check, optional syntax check, the run bound to the deadline, kill at the deadline.
/// With `user` the syntax check and the run get the user's identity and environment and the
/// script file is named by its absolute path; without, they run as the plugin's own account with
/// its environment. Never throws: a crash of its own gives empty captures, no error and the empty
/// category (an interpreter it had started is killed).
RunResult runScript(const model::ScriptingPluginConfig& cfg, const logger::LogPtr& logger,
                    const std::string& transactionID, const model::Executor& executor,
                    timeutil::Duration timeLimit, const tasking::ScriptPluginInputMessage& task,
                    const users::User* user, const RunProbes& probes = {}) noexcept;

}  // namespace listeners::detail
