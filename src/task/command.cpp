#include "task/command.h"

#include <chrono>

#include "task/decode.h"
#include "task/result.h"
#include "task/workspace.h"

namespace task {

namespace {

constexpr std::string_view kNoUserText = "No user was logged in during task execution";
constexpr std::string_view kCodeNoUser = "ErrorGetLoggedInUser";

using StartTime = std::chrono::steady_clock::time_point;

timeutil::Duration since(StartTime start) {
  return std::chrono::duration_cast<timeutil::Duration>(std::chrono::steady_clock::now() - start);
}

ResponsePtr answerWith(const TaskContext& ctx, const task::ScriptPluginInputMessage& task, TaskResult result,
                       const TaskDeadline& deadline) {
  ApplyOutputRules(ctx, task, result, deadline.at);
  ResponsePtr response = Answer(ctx, std::move(result.message));
  response->Settle = SettleSentOutput(ctx, task, result);
  return response;
}

// A failed version check ends the task with a result built from the probe's outputs.
ResponsePtr versionFailure(const TaskContext& ctx, const task::ScriptPluginInputMessage& task, const Job& job,
                           StepResult check, const TaskDeadline& deadline) {
  const logger::LogPtr& log = ctx.logger;
  const std::string& tid = ctx.transactionID;
  if (check.error) {
    log->Debug(tid,
               "failed in versionComparison Major version from cmd is : %v, , stdErr : %v, err : %+v and  version "
               "message : %+v  for task input  scriptParams : %+v and  contents : %+v ",
               check.stdoutText, check.stderrText, check.error, check.versionWarning, job, task);
    log->Error(tid, "ErrorversionComparison",
               "failed in versionComparison Major version from cmd is : %v, , stdErr : %v, err : %+v and  version "
               "message : %+v  for task input  scriptParams : %+v and executionId : %v and originId:  %v",
               check.stdoutText, check.stderrText, check.error, check.versionWarning, job, task.ExecutionID,
               task.OriginID);
  }
  if (!check.stderrText.empty()) {
    log->Debug(tid, "failed in versionComparison  for task input stdErr : %v, scriptParams : %+v and  contents : %+v ",
               check.stderrText, job, task);
    log->Error(tid, "ErrorversionComparison",
               "failed in versionComparison  for task input stdErr : %v, scriptParams : %+v: and executionId : %v "
               "and originId:  %v",
               check.stderrText, job, task.ExecutionID, task.OriginID);
  }
  TaskResult result = BuildResult(task, std::move(check), task.Script.ExecutionContext, "");
  log->Debug(tid, "response body %v", result.message);
  return answerWith(ctx, task, std::move(result), deadline);
}

// A task for the logged-in user when nobody usable is logged in: nothing is run.
ResponsePtr nobodyLoggedIn(const TaskContext& ctx, const task::ScriptPluginInputMessage& task,
                           const errors::Error& why, std::string warning, const TaskDeadline& deadline) {
  ctx.logger->Error(ctx.transactionID, kCodeNoUser, "Failed to get logged in user for executionID=%v, originID=%v: %s",
                    task.ExecutionID, task.OriginID, why.Text());
  StepResult step;
  // The text is this task's standard error: the identical-output rule counts it as the output.
  step.stderrText = io::Buffer(kNoUserText);
  step.errorCategory = std::string(task::kCategoryExecutionCompleted);
  step.versionWarning = std::move(warning);
  TaskResult result = BuildResult(task, std::move(step), task.Script.ExecutionContext, "");
  return answerWith(ctx, task, std::move(result), deadline);
}

}  // namespace

errors::Result<ResponsePtr> Handle(const TaskContext& registered, http::Request& request, const StepHook& hook) {
  registered.logger->Debug(registered.transactionID, "Handler: Request to execute a script recieved");
  const StartTime startTime = std::chrono::steady_clock::now();

  auto decoded = DecodeTask(registered, request);
  if (!decoded) return decoded.Err();
  const TaskContext ctx = registered.WithTransaction(decoded->transactionID);
  const task::ScriptPluginInputMessage& task = decoded->message;
  const logger::LogPtr& log = ctx.logger;
  const std::string& tid = ctx.transactionID;

  // The one deadline of every step that runs an interpreter, from the moment the task is taken.
  const timeutil::Duration limit = TaskTimeLimit(ctx, request);
  const TaskDeadline deadline{timeutil::DeadlineAfter(std::chrono::steady_clock::now(), limit), limit};

  auto prepared = Workspace::Prepare(ctx, task, deadline);
  if (!prepared) return prepared.Err();
  Workspace& ws = **prepared;

  StepResult check = CheckVersion(ctx, task, ws, deadline, hook);
  if (check.Failed()) return versionFailure(ctx, task, ws.Job(), std::move(check), deadline);

  if (auto err = ws.WriteScript(task.Script.Body)) {
    log->Debug(tid, "failed to writeFile for task input err : %v, scriptParams : %+v and  contents : %+v ", err,
               ws.Job(), task);
    log->Error(tid, "ErrorwriteFile",
               "failed to writeFile for task input err : %v, scriptParams : %+v : and executionId : %v and "
               "originId:  %v",
               err, ws.Job(), task.ExecutionID, task.OriginID);
    return err;
  }

  const bool forUser = ws.ForLoggedInUser();
  log->Debug(tid, "Handler: Executor for script execution is %s, executor : %+v", task.Script.ExecutionContext,
             ws.Job());
  if (forUser && !ws.User()) {
    return nobodyLoggedIn(ctx, task, ws.UserError(), std::move(check.versionWarning), deadline);
  }
  if (forUser) log->Debug(tid, "Current user info: %v", ws.User()->entry);

  StepResult run = RunScript(ctx, task, ws, deadline, hook);
  run.versionWarning = std::move(check.versionWarning);
  const std::string_view context = forUser ? std::string_view(task.Script.ExecutionContext) : task::kContextSystem;
  const std::string_view executedBy = forUser ? std::string_view(ws.User()->entry.Username) : task::kContextSystem;
  TaskResult result = BuildResult(task, std::move(run), context, executedBy);
  log->Debug(tid, "response body %v", result.message);
  if (forUser) {
    log->Info(tid,
              "Handler: Completed the request to execute a script received with user : %+v, executionId : %v and "
              "originId:  %v with elapsed time: %v",
              ws.User()->entry.Username, task.ExecutionID, task.OriginID, since(startTime));
  } else {
    log->Info(tid,
              "Handler: Completed the request to execute a script received with TransactionID: %v and "
              "executionId : %v and originId:  %v with elapsed time: %v",
              tid, task.ExecutionID, task.OriginID, since(startTime));
  }
  return answerWith(ctx, task, std::move(result), deadline);
}

}  // namespace task
