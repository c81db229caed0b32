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
  try {
    return fn();
  } catch (...) {
    std::string what = "unknown exception";
    try {
      what = with::CurrentExceptionText();
      ctx.logger->Error(ctx.transactionID, "Panic-Recovered", "Panic recovered with StackTrace=%s",
                        what + " " + with::StackText());
    } catch (...) {
    }
    try {
      StepResult r = failure(task::kCategoryExecutionError, errors::New(std::string(step) + " failed: " + what));
      r.crashed = true;
      return r;
    } catch (...) {
      StepResult r;
      r.crashed = true;
      return r;
    }
  }
}

// Marks the task's running interpreter for the time of a wait.
class RunningGuard {
 public:
  RunningGuard(std::atomic<pid_t>* slot, const process::Process& proc) : slot_(slot) {
    if (slot_ != nullptr) slot_->store(proc.Pid());
  }
  ~RunningGuard() {
    if (slot_ != nullptr) slot_->store(0);
  }
  RunningGuard(const RunningGuard&) = delete;
  RunningGuard& operator=(const RunningGuard&) = delete;

 private:
  std::atomic<pid_t>* slot_;
};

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
  options.interruptFd = termination::Fd();
  return options;
}

// Starts `proc` unless the deadline has passed already (then nothing is started) and waits for it
// on this thread; the process module kills it at the deadline.
std::optional<process::Outcome> startAndWait(process::Process& proc, std::atomic<pid_t>* running,
                                             const TaskDeadline& deadline, std::string_view step,
                                             const StepHook& hook) {
  if (Clock::now() >= deadline.at) return std::nullopt;
  process::Outcome outcome;
  if (errors::Error startErr = proc.Start()) {
    // Nothing runs: Wait gives the start error at once, as the outcome's.
    outcome = proc.Wait();
  } else {
    const RunningGuard published(running, proc);
    outcome = proc.Wait();
  }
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
  if (ws.inUserHome() && ws.user()) {
    // The user can replace the probe file between the write and the start: the probe runs with
    // the user's identity too.
    auto userIdentity = users::IdentityOf(*ws.user());
    if (!userIdentity) return failure(task::kCategoryExecutionError, userIdentity.Err());
    identity = *userIdentity;
    environment = userEnvironment(*ws.user());
  }
  process::Process proc(interpreterOptions(task.Script.Executor, ws.job().runArgs, std::move(environment), identity),
                        deadline.at);
  std::optional<process::Outcome> outcome = startAndWait(proc, &ws.runningPid, deadline, kStepVersionCheck, hook);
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
  auto installed = parseMajorVersion(check.stdoutText);
  if (!installed) {
    return failure(task::kCategoryExecutionError, errors::New(std::string(kVersionUnreadable)),
                   std::move(check.stdoutText), std::move(check.stderrText));
  }
  const std::int64_t tested = task.Script.ExecutorVersion;
  if (*installed > tested) {
    check.versionWarning = "WARNING: this script was tested on " + task.Script.Executor + " " + std::to_string(tested) +
                    ".x. The installed version is " + check.stdoutText.ToString();
  }
  return check;
}

// The script file's path made absolute against the plugin's working folder, and cleaned.
errors::Result<std::string> absolutePath(const std::string& path) {
  if (!path.empty() && path.front() == '/') return paths::CleanPath(path);
  std::string cwd(256, '\0');
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) return format::Errorf("getwd: %s", std::string(std::strerror(errno)));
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

StepResult runSteps(const TaskContext& ctx, const task::ScriptPluginInputMessage& task, const RunTarget& target,
                    const TaskDeadline& deadline, const StepHook& hook, std::string_view& step) {
  const logger::LogPtr& log = ctx.logger;
  const std::string& tid = ctx.transactionID;
  const std::string& executionID = task.ExecutionID;
  const std::string& originID = task.OriginID;
  const users::User* user = target.user;

  const timeutil::Time now = timeutil::Time::Now().UTC();
  if (ScheduleMissed(task.Script.WaitTime, now)) {
    log->Error(tid, kCodeOutOfSchedule,
               "WaitTime exceeded for the executionID=%v, OriginID=%v, currentTime=%v and WaitTime=%v", executionID,
               originID, now, task.Script.WaitTime);
    const std::string report = ctx.cfg->OutOfScheduleMsg + timeutil::FormatText(now) + ", currently ahead by " +
                               timeutil::FormatDuration(now.Sub(task.Script.WaitTime));
    return failure(task::kCategoryOutOfSchedule, errors::New("OutOfScheduleOccured: "), {}, report);
  }

  std::optional<process::Identity> identity;
  std::optional<std::vector<std::string>> environment;
  if (user != nullptr) {
    auto uid = text::ParseUint32(user->Uid);
    if (!uid) {
      log->Error(tid, kCodeUserDetails, "Failed to parse userdetails UID: %v", uid.Err().Text());
      return failure(task::kCategoryExecutionCompleted, uid.Err());
    }
    auto gid = text::ParseUint32(user->Gid);
    if (!gid) {
      log->Error(tid, kCodeUserDetails, "Failed to parse userdetails GID: %v", gid.Err().Text());
      return failure(task::kCategoryExecutionCompleted, gid.Err());
    }
    identity = process::Identity{*uid, *gid};
    environment = userEnvironment(*user);
  }

  Job job = target.job;
  std::string checkStdout;
  if (ctx.cfg->ValidateScriptBody && !job.checkArgs.empty()) {
    step = kStepSyntaxCheck;
    std::vector<std::string>& checkArgs = job.checkArgs;
    log->Debug(tid, "validating scriptBody and Scriptarguments : %v", checkArgs);
    if (user != nullptr) {
      // The user's processes name the script by its absolute path. Only elements that are the
      // script file's path are rewritten: other elements (interpreter switches, a command text)
      // must reach the interpreter unchanged.
      const std::string& scriptPath = job.scriptFile;
      const auto names = [&](const std::vector<std::string>& list) {
        return std::find(list.begin(), list.end(), scriptPath) != list.end();
      };
      if (!scriptPath.empty() && (names(checkArgs) || names(job.runArgs))) {
        auto absolute = absolutePath(scriptPath);
        if (!absolute) {
          log->Error(tid, kCodeAbsolutePath, "Failed to get absolute path: %v", absolute.Err().Text());
          return failure(task::kCategoryExecutionCompleted, absolute.Err());
        }
        replaceEach(checkArgs, scriptPath, *absolute);
        replaceEach(job.runArgs, scriptPath, *absolute);
      }
      checkArgs.push_back(user->Uid);
    }
    process::Process check(interpreterOptions(job.program, checkArgs, environment, identity), deadline.at);
    if (user != nullptr) {
      log->Debug(tid,
                 "Executing validation command: %s with args: %v, cmd.Path: %s, cmd.Args: %v, cmd.Env: %v, "
                 "cmd.SysProcAttr: %+v",
                 job.program, checkArgs, check.Path(), check.Argv(), *environment, *identity);
    }
    std::optional<process::Outcome> outcome = startAndWait(check, target.running, deadline, kStepSyntaxCheck, hook);
    if (!outcome || outcome->deadlineExceeded) {
      return stepTimeout(ctx, task, kStepSyntaxCheck, deadline, check.TakeStdout());
    }
    if (outcome->outputLost) return outputLost(ctx, task, kStepSyntaxCheck, *outcome);
    checkStdout = check.TakeStdout().ToString();
    io::Buffer checkStderr = check.TakeStderr();
    errors::Error checkErr = outcome->Err();
    if (checkErr || !checkStderr.empty()) {
      log->Error(tid, kCodeSyntaxCheck,
                 "returning from validating scriptBody and Scriptarguments err=%v for the executionID=%v, OriginID=%v",
                 checkErr, executionID, originID);
      return failure(task::kCategoryExecutionCompleted, checkErr, std::move(checkStdout), std::move(checkStderr));
    }
  }

  step = kStepScriptRun;
  log->Debug(tid, "setting context timeout : %v", deadline.limit);
  log->Debug(tid, "ctx details: %v",
             format::Sprintf("deadline on the steady clock, %v after the task was taken", deadline.limit));
  log->Debug(tid, "path and arg=%s %s", job.program, job.runArgs);
  if (user != nullptr) {
    log->Debug(tid, "Executing main script with user context: UID=%s, GID=%s, USER=%s", user->Uid, user->Gid,
               user->Username);
  }
  process::Process proc(interpreterOptions(job.program, job.runArgs, environment, identity), deadline.at);
  log->Debug(tid, "command context details: %v", proc.String());

  // A deadline that has passed already starts nothing, so nothing is killed.
  std::optional<process::Outcome> outcome = startAndWait(proc, target.running, deadline, kStepScriptRun, hook);
  StepResult result;
  if (!outcome || outcome->deadlineExceeded) {
    log->Debug(tid, "Timeout exceeded");
    if (outcome) {
      if (outcome->killedAtDeadline) {
        log->Debug(tid, "Process killed successfully for executionID=%v, OriginID=%v", executionID, originID);
      } else if (auto killErr = proc.Kill()) {
        // The interpreter had ended already; what still held its output is not ours to kill.
        log->Error(tid, kCodeKill, "Unable to kill process for executionID=%v, OriginID=%v with error %v", executionID,
                   originID, killErr);
      }
    }
    result.stdoutText = proc.TakeStdout();
    result.stdoutText.Prepend(checkStdout);
    result.stderrText = "Task execution ran out of time " + timeutil::FormatDuration(deadline.limit);
    result.error = errors::New("context deadline exceeded");
    result.errorCategory = std::string(task::kCategoryTimeout);
    return result;
  }

  if (outcome->outputLost) return outputLost(ctx, task, kStepScriptRun, *outcome);
  result.errorCategory = std::string(task::kCategoryExecutionCompleted);
  if (auto runErr = outcome->Err()) {
    log->Error(tid, "ErrorOccured", "Error occured while context done=%v for the executionID=%v, OriginID=%v", runErr,
               executionID, originID);
  }
  // The captures are handed over as they are; the syntax check's output (normally none) goes in
  // front of the standard output in place.
  result.stdoutText = proc.TakeStdout();
  result.stdoutText.Prepend(checkStdout);
  result.stderrText = proc.TakeStderr();
  // An interpreter that never started ran nothing: that is a failure of the task, not a silent
  // success with empty outputs.
  if (!outcome->started) {
    result.error = outcome->startError;
  } else if (Clock::now() >= deadline.at) {
    result.error = errors::New("context deadline exceeded");
  }
  return result;
}

}  // namespace

std::vector<std::string> userEnvironment(const users::User& user) {
  return {
      "USER=" + user.Username,
      "HOME=" + user.HomeDir,
      "UID=" + user.Uid,
      "PATH=" + std::string(kUserSearchPath),
      "LANG=" + std::string(kUserLanguage),
  };
}

errors::Result<std::int64_t> parseMajorVersion(std::string_view probeOutput) {
  return text::ParseInt64(probeOutput.substr(0, probeOutput.find('.')));
}

StepResult CheckVersion(const TaskContext& ctx, const task::ScriptPluginInputMessage& task, Workspace& ws,
                        const TaskDeadline& deadline, const StepHook& hook) {
  if (task.Script.ExecutorVersion == 0) return StepResult{};
  const std::string_view step = kStepVersionCheck;
  return guarded(ctx, step, [&] {
    StepResult check;
    const std::vector<std::string>& probes = ws.job().probes;
    for (std::size_t i = 0; i < probes.size(); ++i) {
      check = probeOnce(ctx, task, ws, probes[i], deadline, hook);
      if (!check.Failed() || check.errorCategory == task::kCategoryTimeout) return check;
      if (i == 0) {
        ctx.logger->Error(ctx.transactionID, kCodeVersion,
                          "Major version from cmd is : %s, , stdErr : %s, err : %+v and  version message : %+v and "
                          "executionId : %v and originId:  %v ",
                          check.stdoutText, check.stderrText, check.error, check.versionWarning, task.ExecutionID, task.OriginID);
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
  StepResult result = guarded(ctx, step, [&] { return runSteps(ctx, task, target, deadline, hook, step); });
  if (const users::User* user = target.user; user != nullptr && !result.crashed) {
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
  return RunScript(ctx, task, RunTarget{ws.job(), ws.user() ? &*ws.user() : nullptr, &ws.runningPid}, deadline, hook);
}

}  // namespace task
