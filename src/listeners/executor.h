#pragma once

// The execution strategies: under whose identity a prepared task's script runs, and how the run
// becomes the task's answer.

#include <chrono>
#include <optional>
#include <string_view>

#include "common/timeutil/duration.h"
#include "common/users/passwd.h"
#include "listeners/command.h"
#include "model/executorsList.h"
#include "resourceModel/tasking/messages.h"

namespace listeners {

/// The moment the handler began a request, on the steady clock (elapsed times are taken from it).
using StartTime = std::chrono::steady_clock::time_point;

/// One way of running a prepared task: runs the script (or not) and gives the task's answer.
/// Strategies hold no state; one value serves any number of calls from any thread. Not a runner
/// itself: the runners are Command::runCommand and executeScriptAsUser.
class ScriptExecutor {
 public:
  virtual ~ScriptExecutor() = default;

  /// Runs `task` with its prepared `executor` under `timeLimit`; `versionWarning` goes in front of
  /// the script's output; `startTime` is when the handler began; `user` is the logged-in user
  /// handed on by preparation, or none.
  virtual Answer Execute(const Command& command, const tasking::ScriptPluginInputMessage& task,
                         const model::Executor& executor, timeutil::Duration timeLimit,
                         std::string_view versionWarning, StartTime startTime,
                         const std::optional<users::User>& user) const = 0;

  /// Strategies print as records without fields.
  template <class V>
  void visitFields(V&&) const {}
};

/// Runs the script as the plugin's own account; the result says "System" for context and runner.
class SystemExecutor final : public ScriptExecutor {
 public:
  Answer Execute(const Command& command, const tasking::ScriptPluginInputMessage& task,
                 const model::Executor& executor, timeutil::Duration timeLimit, std::string_view versionWarning,
                 StartTime startTime, const std::optional<users::User>& user) const override;
};

/// Runs the script as the user logged in at the console (the one handed on, else looked up).
class LoggedInUserExecutor final : public ScriptExecutor {
 public:
  Answer Execute(const Command& command, const tasking::ScriptPluginInputMessage& task,
                 const model::Executor& executor, timeutil::Duration timeLimit, std::string_view versionWarning,
                 StartTime startTime, const std::optional<users::User>& user) const override;
};

/// Stands for a named user; runs nothing and gives an empty response (no headers, no body,
/// status 0) and no error. Task validation never lets a task reach it.
class SpecificUserExecutor final : public ScriptExecutor {
 public:
  Answer Execute(const Command& command, const tasking::ScriptPluginInputMessage& task,
                 const model::Executor& executor, timeutil::Duration timeLimit, std::string_view versionWarning,
                 StartTime startTime, const std::optional<users::User>& user) const override;
};

/// The strategy for an execution context word, compared exactly: "Current Logged In User" and
/// "Specific User" have their own; every other word (the empty one included) is the system's.
const ScriptExecutor& executorForContext(std::string_view context);

}  // namespace listeners
