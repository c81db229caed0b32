#include "task/run.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "process/process.h"
#include "process/termination.h"
#include "support/errors/crash.h"
#include "support/format/format.h"
#include "support/paths/paths.h"
#include "support/text/text.h"
#include "support/timeutil/time.h"
#include "task/decode.h"

namespace task {

namespace {

using Clock = process::Clock;

// Error codes of the steps' own error lines.
constexpr std::string_view kCodeVersion = "ErrorversionComparison";
constexpr std::string_view kCodeOutOfSchedule = "ErrorOutOfSchedule";
constexpr std::string_view kCodeSyntaxCheck = "ErrorValidateScriptBody";
constexpr std::string_view kCodeKill = "ErrorKillProcess";
constexpr std::string_view kCodeUserDetails = "ErrorParseUserDetails";
constexpr std::string_view kCodeAbsolutePath = "ErrorAbsolutePath";
constexpr std::string_view kCodeUserRun = "ErrorFailedToExecuteBashScriptForLinuxOs";
constexpr std::string_view kCodeTimeout = "ErrorStepTimeout";
constexpr std::string_view kCodeOutputLost = "ErrorOutputLost";
constexpr std::string_view kVersionUnreadable = "could not fetch version while script execution";

StepResult failure(std::string_view category, errors::Error err, io::Buffer out = {}, io::Buffer errOut = {}) {
  StepResult r;
  r.stdoutText = std::move(out);
  r.stderrText = std::move(errOut);
  r.error = std::move(err);
  r.errorCategory = std::string(category);
  return r;
}

// The result of a step that the deadline ended before its interpreter did: what it printed so
// far, and the text naming the step and the limit in place of its standard error.
StepResult stepTimeout(const TaskContext& ctx, const task::ScriptPluginInputMessage& task, std::string_view step,
                       const TaskDeadline& deadline, io::Buffer out) {
  errors::Error err = format::Errorf("%s did not finish within %v", step, deadline.limit);
  ctx.logger->Error(ctx.transactionID, kCodeTimeout, "%v for the executionID=%v, OriginID=%v", err, task.ExecutionID,
                    task.OriginID);
  return failure(task::kCategoryTimeout, std::move(err), std::move(out));
}

// A step whose capture could not keep every byte (no memory or address space to grow it) failed
// like a crash: what was kept is not what the interpreter printed, so it is neither answered nor
// counted for the identical-output rule.
StepResult outputLost(const TaskContext& ctx, const task::ScriptPluginInputMessage& task, std::string_view step,
                      const process::Outcome& outcome) {
  errors::Error err = errors::New(std::string(step) + " failed: " + outcome.outputLost.Text());
  ctx.logger->Error(ctx.transactionID, kCodeOutputLost, "%v for the executionID=%v, OriginID=%v", err,
                    task.ExecutionID, task.OriginID);
  StepResult r = failure(task::kCategoryExecutionError, std::move(err));
  r.crashed = true;
  return r;
}

// Runs steps so that a crash of their own work (an exception escaping them, a failed allocation
// copying a capture) becomes a failed result naming the step under way (`step` is read when the
// crash is caught). An interpreter the step started is killed and reaped by its Process while the
// crash unwinds.
template <class Fn>
StepResult guarded(const TaskContext& ctx, const std::string_view& step, Fn&& fn) noexcept {
  errors::Result<StepResult> result = errors::Recover(step, std::forward<Fn>(fn));
  if (result) return std::move(result).Value();
  const auto crash = result.Err().As<errors::Crash>();
  try {
    ctx.logger->Error(ctx.transactionID, "Panic-Recovered", "Panic recovered with StackTrace=%s",
                      crash->Value() + " " + crash->Stack());
  } catch (...) {
  }
  try {
    StepResult r =
        failure(task::kCategoryExecutionError, errors::New(std::string(step) + " failed: " + crash->Value()));
    r.crashed = true;
    return r;
  } catch (...) {
    StepResult r;
    r.crashed = true;
    return r;
  }
}

// How every interpreter of a task is started: it dies with the plugin (SIGKILL when the plugin's
// thread ends, even by SIGKILL, which the plugin cannot catch), it is stopped like a kill when the
// plugin is asked to end, and a logged-in user's interpreter (one with an identity) gets a session
// of its own, so that it cannot reach a terminal the plugin was started from. The plugin's own
// account keeps the plugin's session and process group: a broker that ends the group ends it too.
process::Options interpreterOptions(std::string program, std::vector<std::string> args,
                                    std::optional<std::vector<std::string>> env,
                                    std::optional<process::Identity> identity) {
  process::Options options;
  options.program = std::move(program);
  options.args = std::move(args);
  options.env = std::move(env);
  options.newSession = identity.has_value();
  options.identity = std::move(identity);
  options.killWithParent = true;
  options.interruptFd = process::TerminationFd();
  return options;
}

// Starts `proc` unless the deadline has passed already (then nothing is started) and waits for it;
// the process module kills it at the deadline.
std::optional<process::Outcome> startAndWait(process::Process& proc, const TaskDeadline& deadline,
                                             std::string_view step, const StepHook& hook) {
  if (Clock::now() >= deadline.at) return std::nullopt;
  // A start that fails runs nothing: Wait then gives its error at once, as the outcome's.
  (void)proc.Start();
  process::Outcome outcome = proc.Wait();
  if (hook) hook(step);
  return outcome;
}

StepResult probeOnce(const TaskContext& ctx, const task::ScriptPluginInputMessage& task, Workspace& ws,
                     std::string_view body, const TaskDeadline& deadline, const StepHook& hook) {
  if (auto err = ws.WriteProbe(body)) return failure(task::kCategoryExecutionError, err);

  // The interpreter name is started as the task gave it (not lowered), with the run's own
  // arguments.
  std::optional<std::vector<std::string>> environment;
  std::optional<process::Identity> identity;
  if (const TaskUser* user = ws.User(); user != nullptr && ws.InUserHome()) {
    // The user can replace the probe file between the write and the start: the probe runs with
    // the user's identity too.
    if (!user->identity) return failure(task::kCategoryExecutionError, user->identity.Err());
    identity = *user->identity;
    environment = user->environment;
  }
  process::Process proc(interpreterOptions(task.Script.Executor, ws.Job().runArgs, std::move(environment), identity),
                        deadline.at);
  std::optional<process::Outcome> outcome = startAndWait(proc, deadline, kStepVersionCheck, hook);
  if (!outcome || outcome->deadlineExceeded) {
    return stepTimeout(ctx, task, kStepVersionCheck, deadline, proc.TakeStdout());
  }
  if (outcome->outputLost) return outputLost(ctx, task, kStepVersionCheck, *outcome);
  StepResult check;
  check.stdoutText = proc.TakeStdout();
  check.stderrText = proc.TakeStderr();
  errors::Error runErr = outcome->Err();
  if (runErr || !check.stderrText.empty()) {
    return failure(task::kCategoryExecutionError, runErr, std::move(check.stdoutText), std::move(check.stderrText));
  }
  auto installed = ParseMajorVersion(check.stdoutText);
  if (!installed) {
    return failure(task::kCategoryExecutionError, errors::New(std::string(kVersionUnreadable)),
                   std::move(check.stdoutText), std::move(check.stderrText));
  }
  const std::int64_t tested = task.Script.ExecutorVersion;
  if (*installed > tested) {
    check.versionWarning = "WARNING: this script was tested on " + task.Script.Executor + " " +
                           std::to_string(tested) + ".x. The installed version is " + check.stdoutText.ToString();
  }
  return check;
}

// The script file's path made absolute against the plugin's working folder, and cleaned.
errors::Result<std::string> absolutePath(const std::string& path) {
  if (!path.empty() && path.front() == '/') return paths::CleanPath(path);
  std::string cwd(256, '\0');
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) return errors::SysError("getwd", errno);
    cwd.resize(cwd.size() * 2);
  }
  cwd.resize(std::strlen(cwd.c_str()));
  return paths::CleanPath(cwd + "/" + path);
}

void replaceEach(std::vector<std::string>& list, const std::string& from, const std::string& to) {
  for (std::string& element : list) {
    if (element == from) element = to;
  }
}

// The steps of one run in their order, one function each: a step that ends the run gives the
// run's result, one that lets it go on gives none. `step` names the step under way for the crash
// guard around them.
class RunSteps {
 public:
  RunSteps(const TaskContext& ctx, const task::ScriptPluginInputMessage& task, const RunTarget& target,
           const TaskDeadline& deadline, const StepHook& hook, std::string_view& step)
      : ctx_(ctx), task_(task), user_(target.user), job_(target.job), deadline_(deadline), hook_(hook), step_(step) {}

  StepResult Run() {
    if (auto missed = checkSchedule()) return std::move(*missed);
    if (auto unreadable = takeIdentity()) return std::move(*unreadable);
    if (ctx_.cfg->ValidateScriptBody && !job_.checkArgs.empty()) {
      step_ = kStepSyntaxCheck;
      if (auto failed = checkSyntax()) return std::move(*failed);
    }
    step_ = kStepScriptRun;
    return runScript();
  }

 private:
  std::optional<StepResult> checkSchedule() const;
  std::optional<StepResult> takeIdentity();
  std::optional<StepResult> nameScriptByAbsolutePath();
  std::optional<StepResult> checkSyntax();
  StepResult runScript();
  StepResult runTimedOut(process::Process& proc, const std::optional<process::Outcome>& outcome) const;

  // The environment of a process of the run: the user's, or the plugin's own (none given).
  std::optional<std::vector<std::string>> environment() const {
    if (user_ == nullptr) return std::nullopt;
    return user_->environment;
  }

  const TaskContext& ctx_;
  const task::ScriptPluginInputMessage& task_;
  const TaskUser* user_;
  Job job_;  // the run's own copy: a user's run names the script by its absolute path
  const TaskDeadline& deadline_;
  const StepHook& hook_;
  std::string_view& step_;
  std::optional<process::Identity> identity_;  // the user's, once taken
  std::string checkStdout_;  // the syntax check's output, put in front of the run's
};

// A task whose schedule has passed runs nothing.
std::optional<StepResult> RunSteps::checkSchedule() const {
  const timeutil::Time now = timeutil::Time::Now().UTC();
  if (!ScheduleMissed(task_.Script.WaitTime, now)) return std::nullopt;
  ctx_.logger->Error(ctx_.transactionID, kCodeOutOfSchedule,
                     "WaitTime exceeded for the executionID=%v, OriginID=%v, currentTime=%v and WaitTime=%v",
                     task_.ExecutionID, task_.OriginID, now, task_.Script.WaitTime);
  const std::string report = ctx_.cfg->OutOfScheduleMsg + timeutil::FormatText(now) + ", currently ahead by " +
                             timeutil::FormatDuration(now.Sub(task_.Script.WaitTime));
  return failure(task::kCategoryOutOfSchedule, errors::New("OutOfScheduleOccured: "), {}, report);
}

// A user's processes take the identity read from the user's entry when the workspace was
// prepared; an entry whose ids do not read runs nothing.
std::optional<StepResult> RunSteps::takeIdentity() {
  if (user_ == nullptr) return std::nullopt;
  if (user_->identity) {
    identity_ = *user_->identity;
    return std::nullopt;
  }
  const errors::Error& err = user_->identity.Err();
  const auto unreadable = err.As<users::UnreadableId>();
  const bool gid = unreadable && unreadable->Which() == "GID";
  ctx_.logger->Error(ctx_.transactionID, kCodeUserDetails,
                     gid ? "Failed to parse userdetails GID: %v" : "Failed to parse userdetails UID: %v", err.Text());
  return failure(task::kCategoryExecutionCompleted, err);
}

// The user's processes name the script by its absolute path. Only elements that are the script
// file's path are rewritten: other elements (interpreter switches, a command text) must reach the
// interpreter unchanged.
std::optional<StepResult> RunSteps::nameScriptByAbsolutePath() {
  const std::string& scriptPath = job_.scriptFile;
  const auto names = [&](const std::vector<std::string>& list) {
    return std::find(list.begin(), list.end(), scriptPath) != list.end();
  };
  if (scriptPath.empty() || (!names(job_.checkArgs) && !names(job_.runArgs))) return std::nullopt;
  auto absolute = absolutePath(scriptPath);
  if (!absolute) {
    ctx_.logger->Error(ctx_.transactionID, kCodeAbsolutePath, "Failed to get absolute path: %v", absolute.Err().Text());
    return failure(task::kCategoryExecutionCompleted, absolute.Err());
  }
  replaceEach(job_.checkArgs, scriptPath, *absolute);
  replaceEach(job_.runArgs, scriptPath, *absolute);
  return std::nullopt;
}

// The interpreter's own check of the script; any error or standard error output ends the run.
std::optional<StepResult> RunSteps::checkSyntax() {
  const logger::LogPtr& log = ctx_.logger;
  const std::string& tid = ctx_.transactionID;
  std::vector<std::string>& checkArgs = job_.checkArgs;
  log->Debug(tid, "validating scriptBody and Scriptarguments : %v", checkArgs);
  if (user_ != nullptr) {
    if (auto failed = nameScriptByAbsolutePath()) return failed;
    checkArgs.push_back(user_->entry.Uid);
  }
  process::Process check(interpreterOptions(job_.program, checkArgs, environment(), identity_), deadline_.at);
  if (user_ != nullptr) {
    log->Debug(tid,
               "Executing validation command: %s with args: %v, cmd.Path: %s, cmd.Args: %v, cmd.Env: %v, "
               "cmd.SysProcAttr: %+v",
               job_.program, checkArgs, check.Path(), check.Argv(), user_->environment, *identity_);
  }
  std::optional<process::Outcome> outcome = startAndWait(check, deadline_, kStepSyntaxCheck, hook_);
  if (!outcome || outcome->deadlineExceeded) {
    return stepTimeout(ctx_, task_, kStepSyntaxCheck, deadline_, check.TakeStdout());
  }
  if (outcome->outputLost) return outputLost(ctx_, task_, kStepSyntaxCheck, *outcome);
  checkStdout_ = check.TakeStdout().ToString();
  io::Buffer checkStderr = check.TakeStderr();
  errors::Error checkErr = outcome->Err();
  if (!checkErr && checkStderr.empty()) return std::nullopt;
  log->Error(tid, kCodeSyntaxCheck,
             "returning from validating scriptBody and Scriptarguments err=%v for the executionID=%v, OriginID=%v",
             checkErr, task_.ExecutionID, task_.OriginID);
  return failure(task::kCategoryExecutionCompleted, checkErr, std::move(checkStdout_), std::move(checkStderr));
}

// The script itself, ended at the deadline; its captures are handed over as they are.
StepResult RunSteps::runScript() {
  const logger::LogPtr& log = ctx_.logger;
  const std::string& tid = ctx_.transactionID;
  log->Debug(tid, "setting context timeout : %v", deadline_.limit);
  log->Debug(tid, "ctx details: %v",
             format::Sprintf("deadline on the steady clock, %v after the task was taken", deadline_.limit));
  log->Debug(tid, "path and arg=%s %s", job_.program, job_.runArgs);
  if (user_ != nullptr) {
    log->Debug(tid, "Executing main script with user context: UID=%s, GID=%s, USER=%s", user_->entry.Uid,
               user_->entry.Gid, user_->entry.Username);
  }
  process::Process proc(interpreterOptions(job_.program, job_.runArgs, environment(), identity_), deadline_.at);
  log->Debug(tid, "command context details: %v", proc.String());

  // A deadline that has passed already starts nothing, so nothing is killed.
  std::optional<process::Outcome> outcome = startAndWait(proc, deadline_, kStepScriptRun, hook_);
  if (!outcome || outcome->deadlineExceeded) return runTimedOut(proc, outcome);
  if (outcome->outputLost) return outputLost(ctx_, task_, kStepScriptRun, *outcome);

  StepResult result;
  result.errorCategory = std::string(task::kCategoryExecutionCompleted);
  if (auto runErr = outcome->Err()) {
    log->Error(tid, "ErrorOccured", "Error occured while context done=%v for the executionID=%v, OriginID=%v", runErr,
               task_.ExecutionID, task_.OriginID);
  }
  // The syntax check's output (normally none) goes in front of the standard output in place.
  result.stdoutText = proc.TakeStdout();
  result.stdoutText.Prepend(checkStdout_);
  result.stderrText = proc.TakeStderr();
  // An interpreter that never started ran nothing: that is a failure of the task, not a silent
  // success with empty outputs.
  if (!outcome->started) {
    result.error = outcome->startError;
  } else if (Clock::now() >= deadline_.at) {
    result.error = errors::New("context deadline exceeded");
  }
  return result;
}

// The run the deadline ended (or never let start): what it printed so far and the timeout text.
StepResult RunSteps::runTimedOut(process::Process& proc, const std::optional<process::Outcome>& outcome) const {
  const logger::LogPtr& log = ctx_.logger;
  const std::string& tid = ctx_.transactionID;
  log->Debug(tid, "Timeout exceeded");
  if (outcome) {
    if (outcome->killedAtDeadline) {
      log->Debug(tid, "Process killed successfully for executionID=%v, OriginID=%v", task_.ExecutionID,
                 task_.OriginID);
    } else if (auto killErr = proc.Kill()) {
      // The interpreter had ended already; what still held its output is not ours to kill.
      log->Error(tid, kCodeKill, "Unable to kill process for executionID=%v, OriginID=%v with error %v",
                 task_.ExecutionID, task_.OriginID, killErr);
    }
  }
  StepResult result;
  result.stdoutText = proc.TakeStdout();
  result.stdoutText.Prepend(checkStdout_);
  result.stderrText = "Task execution ran out of time " + timeutil::FormatDuration(deadline_.limit);
  result.error = errors::New("context deadline exceeded");
  result.errorCategory = std::string(task::kCategoryTimeout);
  return result;
}

}  // namespace

errors::Result<std::int64_t> ParseMajorVersion(std::string_view probeOutput) {
  return text::ParseInt64(probeOutput.substr(0, probeOutput.find('.')));
}

StepResult CheckVersion(const TaskContext& ctx, const task::ScriptPluginInputMessage& task, Workspace& ws,
                        const TaskDeadline& deadline, const StepHook& hook) {
  if (task.Script.ExecutorVersion == 0) return StepResult{};
  const std::string_view step = kStepVersionCheck;
  return guarded(ctx, step, [&] {
    StepResult check;
    const std::vector<std::string>& probes = ws.Job().probes;
    for (std::size_t i = 0; i < probes.size(); ++i) {
      check = probeOnce(ctx, task, ws, probes[i], deadline, hook);
      if (!check.Failed() || check.errorCategory == task::kCategoryTimeout) return check;
      if (i == 0) {
        ctx.logger->Error(ctx.transactionID, kCodeVersion,
                          "Major version from cmd is : %s, , stdErr : %s, err : %+v and  version message : %+v and "
                          "executionId : %v and originId:  %v ",
                          check.stdoutText, check.stderrText, check.error, check.versionWarning, task.ExecutionID,
                          task.OriginID);
      }
    }
    return check;
  });
}

StepResult RunScript(const TaskContext& ctx, const task::ScriptPluginInputMessage& task, const RunTarget& target,
                     const TaskDeadline& deadline, const StepHook& hook) {
  ctx.logger->Debug(ctx.transactionID, "Request to execute script recieved for exeuctionID=%v, OriginID=%v",
                    task.ExecutionID, task.OriginID);
  std::string_view step = kStepScriptRun;
  StepResult result = guarded(ctx, step, [&] { return RunSteps(ctx, task, target, deadline, hook, step).Run(); });
  if (const TaskUser* taskUser = target.user; taskUser != nullptr && !result.crashed) {
    const users::User* user = &taskUser->entry;
    if (result.error) {
      ctx.logger->Error(ctx.transactionID, kCodeUserRun,
                        "failed to execute script for task input err : %v, scriptParams : %+v, executionID: %v, "
                        "originID: %v, user: %v",
                        result.error, target.job, task.ExecutionID, task.OriginID, user->Username);
    }
    if (!result.stderrText.empty()) {
      ctx.logger->Error(ctx.transactionID, kCodeUserRun,
                        "failed in RunCommand for task input err : %v, scriptParams : %+v and executionId : %v and "
                        "originId: %v, user: %v",
                        result.stderrText, target.job, task.ExecutionID, task.OriginID, user->Username);
    }
    ctx.logger->Debug(ctx.transactionID, "Script executed with user : %+v stdout: %s, stderr: %s", *user,
                      result.stdoutText, result.stderrText);
  }
  return result;
}

StepResult RunScript(const TaskContext& ctx, const task::ScriptPluginInputMessage& task, Workspace& ws,
                     const TaskDeadline& deadline, const StepHook& hook) {
  return RunScript(ctx, task, RunTarget{ws.Job(), ws.User()}, deadline, hook);
}

}  // namespace task
