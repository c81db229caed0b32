/*
 * Turns a prepared task into its answer under the identity its execution context names.
 * executorForContext picks one of three shared strategy objects, and the caller then runs Execute
 * on it. The system strategy does the work here: it runs the script, builds the result, stamps it
 * with the task's identifiers and passes it on for hash comparison and output conversion. The
 * logged-in-user strategy delegates the whole job, and the specific-user one runs nothing.
 */
#include "listeners/executor.h"

#include "listeners/command_linux.h"

namespace listeners {

Answer SystemExecutor::Execute(const Command& command, const tasking::ScriptPluginInputMessage& task,
                               const model::Executor& executor, timeutil::Duration timeLimit,
                               std::string_view versionWarning, StartTime startTime,
                               const std::optional<users::User>& /*user*/) const {
  const Command cmd(command.cfg, command.logger, command.transactionID);
  // A failed run does not return early: its error and category travel in `run` and end up in the
  // result, so the steps below happen either way.
  RunResult run = cmd.runCommand(executor, timeLimit, task);

  // The standard output moves into the result (behind the warning); the capture handed to output
  // processing is the tail of the result's text, so a large output is not copied.
  const std::size_t stdoutSize = run.Stdout.size();
  // The size had to be read before this line, since the move leaves run.Stdout with unspecified
  // content.
  tasking::ScriptPluginReturnMessage result = formResponse(std::move(run.Stdout), run.Stderr, versionWarning, run.Err);
  result.ExecutionID = task.ExecutionID;
  result.OriginID = task.OriginID;
  result.ErrorCategory = run.Category;
  result.ExecutionContext = std::string(tasking::kContextSystem);
  result.ExecutedBy = std::string(tasking::kContextSystem);
  cmd.logger->Debug(cmd.transactionID, "response body %v", result);
  cmd.logger->Info(cmd.transactionID,
                   "Handler: Completed the request to execute a script received with TransactionID: %v and "
                   "executionId : %v and originId:  %v with elapsed time: %v",
                   cmd.transactionID, task.ExecutionID, task.OriginID,
                   std::chrono::duration_cast<timeutil::Duration>(std::chrono::steady_clock::now() - startTime));
  // With a 20-byte warning and 100 bytes of output, the text is 120 long and the view starts at
  // 20. This holds only while formResponse puts nothing after the output. The view points into
  // result.Stdout, so changing that string would invalidate it.
  const std::string_view capturedStdout = std::string_view(result.Stdout).substr(result.Stdout.size() - stdoutSize);
  return cmd.performHashComparisonAndOutputConvertation(capturedStdout, run.Stderr, task, result);
}

Answer LoggedInUserExecutor::Execute(const Command& command, const tasking::ScriptPluginInputMessage& task,
                                     const model::Executor& executor, timeutil::Duration timeLimit,
                                     std::string_view versionWarning, StartTime startTime,
                                     const std::optional<users::User>& user) const {
  // An empty `user` is passed on as it is, leaving the lookup to the called function.
  return FindLoggedInUserAndExecuteScript(command.cfg, command.logger, command.transactionID, timeLimit,
                                          versionWarning, startTime, user, task, executor);
}

Answer SpecificUserExecutor::Execute(const Command& /*command*/, const tasking::ScriptPluginInputMessage& /*task*/,
                                     const model::Executor& /*executor*/, timeutil::Duration /*timeLimit*/,
                                     std::string_view /*versionWarning*/, StartTime /*startTime*/,
                                     const std::optional<users::User>& /*user*/) const {
  auto response = std::make_shared<protocol::Response>();
  response->Status = 0;
  return {std::move(response), {}};
}

const ScriptExecutor& executorForContext(std::string_view context) {
  // Built once, on the first call, even with several threads calling; the returned reference stays
  // valid until the program exits.
  static const SystemExecutor system;
  static const LoggedInUserExecutor loggedInUser;
  static const SpecificUserExecutor specificUser;
  if (context == tasking::kContextLoggedInUser) return loggedInUser;
  if (context == tasking::kContextSpecificUser) return specificUser;
  // A misspelt word such as "system" lands here without an error, so validateRequest has to reject
  // unknown words beforehand.
  return system;
}

}  // namespace listeners
