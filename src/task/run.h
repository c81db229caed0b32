#pragma once

// Probe, check and run: every step of a task that starts an interpreter, each ended by the task's
// one deadline and each waited for inline on the handler's thread.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "support/errors/error.h"
#include "support/errors/result.h"
#include "support/io/buffer.h"
#include "users/passwd.h"
#include "task/context.h"
#include "task/workspace.h"
#include "task/messages.h"

namespace task {

/// Names of the steps, as the texts of their timeouts and crashes give them.
inline constexpr std::string_view kStepVersionCheck = "version check";
inline constexpr std::string_view kStepSyntaxCheck = "syntax check";
inline constexpr std::string_view kStepScriptRun = "script run";

/// The search path written into the environment of a logged-in user's processes.
inline constexpr std::string_view kUserSearchPath = "/usr/local/bin:/usr/bin:/bin";
/// The language setting written into that environment.
inline constexpr std::string_view kUserLanguage = "en_US.UTF-8";

/// What the steps of a task give back for the result. The two texts are normally the
/// interpreter's captures, handed over without a copy; a step that ends early puts its own text
/// in their place (the out-of-schedule report, the timeout text).
struct StepResult {
  io::Buffer stdoutText;
  io::Buffer stderrText;
  errors::Error error;          // none when the step succeeded
  std::string errorCategory;    // the category word of the answer
  std::string versionWarning;   // the version check's warning, empty when there is none
  bool crashed = false;         // the step's own work crashed or its output could not be kept
                                // whole: "Execution_Error", and no identical-output state is kept

  /// True when the step did not succeed: an error, or standard error output.
  bool Failed() const { return error || !stderrText.empty(); }
};

/// Called after each interpreter of a step has ended, with the step's name; lets a test make a
/// step crash there. The plugin sets none.
using StepHook = std::function<void(std::string_view step)>;

/// The interpreter version check, when the task names a tested version (not 0): each probe of the
/// job, in order while one fails, is written to the script file and run through the task's
/// interpreter name as received, with the run's arguments (as the user, with the user's
/// environment, when the folder is in the user's home). A newer installed major version gives the
/// warning. Failures: "Execution_Error" with the probe's error or standard error, or
/// "could not fetch version while script execution"; past the deadline "version check did not
/// finish within <limit>" with "Endpoint_Execution_Timeout"; a crash "version check failed:
/// <what>" with "Execution_Error", and so does a probe whose output could not be kept whole.
StepResult CheckVersion(const TaskContext& ctx, const task::ScriptPluginInputMessage& task, Workspace& ws,
                        const TaskDeadline& deadline, const StepHook& hook = {});

/// The run: the schedule check, the user's identity (for a user task), the optional syntax check
/// and the script run, each interpreter ended at the deadline (SIGKILL) and waited for here. With
/// a user, both run with the user's identity and the five-entry environment and name the script
/// by its absolute path. A crash gives "<step> failed: <what>" with "Execution_Error", and so does
/// an output that could not be kept whole ("script run failed: output could not be kept whole:
/// N bytes of stdout dropped"), with no outputs.
StepResult RunScript(const TaskContext& ctx, const task::ScriptPluginInputMessage& task, Workspace& ws,
                     const TaskDeadline& deadline, const StepHook& hook = {});

/// What the run works on: the task's job, the user it runs for (null: the plugin's own account)
/// and where the running interpreter's pid is published while it runs (null: nowhere).
struct RunTarget {
  const Job& job;
  const users::User* user = nullptr;
  std::atomic<pid_t>* running = nullptr;
};

/// RunScript for a job and user given one by one (the workspace's, normally).
StepResult RunScript(const TaskContext& ctx, const task::ScriptPluginInputMessage& task, const RunTarget& target,
                     const TaskDeadline& deadline, const StepHook& hook = {});

/// The whole environment of a process run for `user`, in this order and nothing inherited:
/// USER, HOME, UID, PATH, LANG.
std::vector<std::string> userEnvironment(const users::User& user);

/// The major version in a probe's output: the text before the first '.' (all of it when there is
/// none) as a decimal integer with an optional sign and nothing else, not even a line feed.
errors::Result<std::int64_t> parseMajorVersion(std::string_view probeOutput);

}  // namespace task
