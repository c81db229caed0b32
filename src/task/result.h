#pragma once

// The result of a task: the one builder of the result message, the XML conversion and the
// identical-output rule over the state file.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "task/context.h"
#include "identical/state_file.h"
#include "task/run.h"
#include "task/messages.h"

namespace task {

/// A task's result message, and what the identical-output rule needs beside it: `keepState`
/// false (a crashed step) leaves the identical-output state alone; `sent` is set once the state
/// counts the output as sent (see SettleSentOutput).
struct TaskResult {
  task::ScriptPluginReturnMessage message;
  bool keepState = true;
  std::optional<identical::SentOutput> sent;
};

/// The result message of a task's steps: `Status` "Failed" exactly when there is an error or
/// standard error output; `Stdout` the warning immediately followed by the output; `Stderr` the
/// error's text and the standard error joined by ". " (each only when present); the UTC time
/// stamp; the task's identifiers; the step's category; `context` and `executedBy` as given. The
/// captures move into the message as they are, the texts stand in front of them.
TaskResult BuildResult(const task::ScriptPluginInputMessage& task, StepResult step, std::string_view context,
                       std::string_view executedBy);

/// The XML conversion (when the task asks for "json" exactly) and the identical-output rule
/// (when the task has an origin identifier and both counters are non-zero), in place. The digest
/// is taken before the conversion. A state that cannot be kept is logged under
/// "ErrorvalidateIdenticalOutputs" and the output is sent; so is one whose lock is not free by
/// `lockDeadline` (the task's deadline). While the plugin is being asked to end, the state is not
/// touched: the run was cut short and its output is not the script's. A sent output counts at
/// once (`result.sent`), and counts for good only once its answer has gone out whole.
void ApplyOutputRules(const TaskContext& ctx, const task::ScriptPluginInputMessage& task, TaskResult& result,
                      process::Deadline lockDeadline = identical::DefaultLockDeadline());

/// How long putting a sent output back waits for the state lock. Short: it runs after the answer,
/// often because the plugin is being asked to end, and a lock is never held long.
inline constexpr std::chrono::seconds kTakeBackLockWait{2};

/// The answer's last step for `result` (http::Response::Settle): when the state counts its
/// output as sent, a step that takes that back unless the answer went out whole, so that the
/// next identical output is sent (identical::TakeBackSentOutput, logged either way); otherwise none.
std::function<void(bool whole)> SettleSentOutput(const TaskContext& ctx, const task::ScriptPluginInputMessage& task,
                                                 TaskResult& result);

/// Converts the standard output capture into `Result` objects (and empties `Stdout`, the text in
/// front included) when it reads as XML; leaves `message` untouched otherwise. The capture moves
/// into the result, which converts it object by object as the answer is written.
void ConvertXMLOutput(task::ScriptPluginReturnMessage& message);

/// MD5 of standard output followed by standard error, as 32 lower-case hexadecimal digits.
std::string OutputDigest(std::string_view capturedStdout, std::string_view capturedStderr);

}  // namespace task
