// Running a prepared script: schedule check, optional syntax check, the run under its deadline on
// a concurrent task, and the kill when the deadline comes first.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "common/exec/process/process.h"
#include "common/exec/with/recover.h"
#include "common/fsas/fsas.h"
#include "common/runtime/util/util.h"
#include "common/timeutil/time.h"
#include "listeners/command.h"
#include "listeners/command_linux.h"
#include "listeners/script_runner.h"

namespace listeners {

namespace detail {

namespace {

using Clock = process::Clock;

// Error codes of the runner's own error lines.
constexpr std::string_view kCodeOutOfSchedule = "ErrorOutOfSchedule";
constexpr std::string_view kCodeSyntaxCheck = "ErrorValidateScriptBody";
constexpr std::string_view kCodeRunTaskCrash = "ErrorRunTaskRecovered";
constexpr std::string_view kCodeKill = "ErrorKillProcess";
constexpr std::string_view kCodeUserDetails = "ErrorParseUserDetails";
constexpr std::string_view kCodeAbsolutePath = "ErrorAbsolutePath";

// After the kill at the deadline the running task reaps the interpreter and reads what is left in
// the pipes; waiting this long for it gives whole captures and no zombie in the normal case,
// without ever letting a stuck task hold the answer.
constexpr auto kKillGrace = std::chrono::seconds(1);

// What the running task reports: the process's outcome, or that the task itself crashed (then
// there is no outcome, only "no error").
struct Completion {
  bool crashed = false;
  process::Outcome outcome;
};

// The completion queue with room for one value: the running task never blocks on it, so a task
// whose completion nobody takes (the deadline came first) still ends on its own.
class CompletionSlot {
 public:
  void Put(Completion completion) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (value_) return;
      value_ = std::move(completion);
    }
    ready_.notify_all();
  }

  std::optional<Completion> WaitUntil(Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait_until(lock, deadline, [this] { return value_.has_value(); });
    return value_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<Completion> value_;
};

// now + limit, kept within a century so that neither the addition nor the timed wait overflows.
Clock::time_point deadlineFrom(Clock::time_point now, timeutil::Duration limit) {
  constexpr auto kFar = std::chrono::hours(24 * 365 * 100);
  if (limit > kFar) return now + kFar;
  if (limit < -kFar) return now - kFar;
  return now + std::chrono::duration_cast<Clock::duration>(limit);
}

// The script file's path made absolute against the plugin's working folder, and cleaned.
std::pair<std::string, errors::Error> absolutePath(const std::string& path) {
  if (!path.empty() && path.front() == '/') return {util::CleanPath(path), {}};
  std::string cwd(256, '\0');
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) return {std::string(), fmt::Errorf("getwd: %s", std::string(std::strerror(errno)))};
    cwd.resize(cwd.size() * 2);
  }
  cwd.resize(std::strlen(cwd.c_str()));
  return {util::CleanPath(cwd + "/" + path), {}};
}

void replaceEach(std::vector<std::string>& list, const std::string& from, const std::string& to) {
  for (std::string& element : list) {
    if (element == from) element = to;
  }
}

// Kills a started interpreter when the runner is left by a crash: the plugin answers and ends
// right afterwards, so nobody would enforce the deadline on it any more.
class KillOnCrash {
 public:
  explicit KillOnCrash(const std::shared_ptr<process::Process>& proc) : proc_(proc) {}
  ~KillOnCrash() {
    if (std::uncaught_exceptions() > pending_ && proc_->Started()) (void)proc_->Kill();
  }
  KillOnCrash(const KillOnCrash&) = delete;
  KillOnCrash& operator=(const KillOnCrash&) = delete;

 private:
  const std::shared_ptr<process::Process>& proc_;
  const int pending_ = std::uncaught_exceptions();
};

RunResult runSteps(const model::ScriptingPluginConfig& cfg, const logger::LogPtr& log, const std::string& tid,
                   const model::Executor& prepared, timeutil::Duration timeLimit,
                   const tasking::ScriptPluginInputMessage& task, const users::User* user, const RunProbes& probes) {
  const std::string& executionID = task.ExecutionID;
  const std::string& originID = task.OriginID;

  const timeutil::Time now = timeutil::Time::Now().UTC();
  if (validateWaitTime(task.Script.WaitTime, now)) {
    log->Error(tid, kCodeOutOfSchedule,
               "WaitTime exceeded for the executionID=%v, OriginID=%v, currentTime=%v and WaitTime=%v", executionID,
               originID, now, task.Script.WaitTime);
    RunResult result;
    result.Stderr = cfg.OutOfScheduleMsg + timeutil::FormatText(now) + ", currently ahead by " +
                    timeutil::FormatDuration(now.Sub(task.Script.WaitTime));
    result.Err = errors::New("OutOfScheduleOccured: ");
    result.Category = std::string(tasking::kCategoryOutOfSchedule);
    return result;
  }

  std::optional<process::Identity> identity;
  std::optional<std::vector<std::string>> environment;
  if (user != nullptr) {
    process::Identity id;
    if (auto err = parseNumericID(user->Uid, id.uid)) {
      log->Error(tid, kCodeUserDetails, "Failed to parse userdetails UID: %v", err.Text());
      return RunResult{{}, {}, err, std::string(tasking::kCategoryExecutionCompleted)};
    }
    if (auto err = parseNumericID(user->Gid, id.gid)) {
      log->Error(tid, kCodeUserDetails, "Failed to parse userdetails GID: %v", err.Text());
      return RunResult{{}, {}, err, std::string(tasking::kCategoryExecutionCompleted)};
    }
    identity = id;
    environment = userEnvironment(*user);
  }

  model::Executor executor = prepared;
  std::string checkStdout;
  if (cfg.ValidateScriptBody && !executor.ValidationScriptArguments.empty()) {
    std::vector<std::string>& checkArgs = executor.ValidationScriptArguments;
    log->Debug(tid, "validating scriptBody and Scriptarguments : %v", checkArgs);
    std::string checkStderr;
    process::Outcome outcome;
    if (user == nullptr) {
      outcome = process::Run(process::Options{executor.AbsolutePath, checkArgs, std::nullopt, std::nullopt},
                             checkStdout, checkStderr);
    } else {
      // The user's processes name the script by its absolute path. Only elements that are the
      // script file's path are rewritten: other elements (interpreter switches, a command text)
      // must reach the interpreter unchanged.
      const std::string& scriptPath = executor.ScriptFileName;
      const auto names = [&](const std::vector<std::string>& list) {
        return std::find(list.begin(), list.end(), scriptPath) != list.end();
      };
      if (!scriptPath.empty() && (names(checkArgs) || names(executor.ScriptArguments))) {
        auto [absolute, absErr] = absolutePath(scriptPath);
        if (absErr) {
          log->Error(tid, kCodeAbsolutePath, "Failed to get absolute path: %v", absErr.Text());
          return RunResult{{}, {}, absErr, std::string(tasking::kCategoryExecutionCompleted)};
        }
        replaceEach(checkArgs, scriptPath, absolute);
        replaceEach(executor.ScriptArguments, scriptPath, absolute);
      }
      checkArgs.push_back(user->Uid);
      process::Process check(process::Options{executor.AbsolutePath, checkArgs, environment, identity});
      log->Debug(tid,
                 "Executing validation command: %s with args: %v, cmd.Path: %s, cmd.Args: %v, cmd.Env: %v, "
                 "cmd.SysProcAttr: %+v",
                 executor.AbsolutePath, checkArgs, check.Path(), check.Argv(), *environment, *identity);
      (void)check.Start();  // a start failure is the outcome's error
      outcome = check.Wait();
      checkStdout = check.TakeStdout().ToString();
      checkStderr = check.TakeStderr().ToString();
    }
    errors::Error checkErr = outcome.Err();
    if (checkErr || !checkStderr.empty()) {
      log->Error(tid, kCodeSyntaxCheck,
                 "returning from validating scriptBody and Scriptarguments err=%v for the executionID=%v, OriginID=%v",
                 checkErr, executionID, originID);
      return RunResult{std::move(checkStdout), std::move(checkStderr), checkErr,
                       std::string(tasking::kCategoryExecutionCompleted)};
    }
  }

  log->Debug(tid, "setting context timeout : %v", timeLimit);
  const Clock::time_point deadline = deadlineFrom(Clock::now(), timeLimit);
  log->Debug(tid, "ctx details: %v", fmt::Sprintf("deadline on the steady clock, %v after it was set", timeLimit));

  log->Debug(tid, "path and arg=%s %s", executor.AbsolutePath, executor.ScriptArguments);
  if (user != nullptr) {
    log->Debug(tid, "Executing main script with user context: UID=%s, GID=%s, USER=%s", user->Uid, user->Gid,
               user->Username);
  }
  // Shared with the running task, which may outlive this call (deadline path).
  auto proc = std::make_shared<process::Process>(
      process::Options{executor.AbsolutePath, executor.ScriptArguments, environment, identity}, deadline);
  log->Debug(tid, "command context details: %v", proc->String());
  log->Debug(tid, "process state=%v", nullptr);
  const KillOnCrash killOnCrash(proc);

  // A limit of zero or less has expired already: nothing is started, so nothing is killed.
  const bool launch = timeLimit > timeutil::Duration::zero();
  auto slot = std::make_shared<CompletionSlot>();
  if (launch) {
    // The spawn itself is quick and never blocks, so it is made here: the interpreter then starts
    // at once instead of waiting for the running task to be scheduled (on a busy machine that
    // wait is milliseconds). A start failure is the outcome's start error, reported by Wait.
    (void)proc->Start();
    // Detached: on the deadline path nobody waits for this task, and it must not hold up the end
    // of the plugin process. It holds only shared state, so it may outlive this call safely.
    std::thread([proc, slot, log, tid, executionID, originID, probe = probes.runningTask] {
      with::Recover(
          kRunTaskName, tid,
          [&] {
            Completion completion;
            completion.outcome = proc->Wait();
            if (probe) probe();
            slot->Put(std::move(completion));
          },
          [&](std::string_view transactionID, errors::Error err) {
            slot->Put(Completion{true, {}});
            log->Error(transactionID, kCodeRunTaskCrash,
                       "running the script process crashed: panic in transaction %s with error=%v for the "
                       "executionID=%v, OriginID=%v",
                       transactionID, err, executionID, originID);
          });
    }).detach();
    if (probes.runner) probes.runner();
  }

  std::optional<Completion> done;
  if (launch) done = slot->WaitUntil(deadline);

  // The deadline also counts as first when the process module itself stopped the run at it: the
  // two watch the same moment, and which one wakes first must not change the answer.
  const bool timedOut = !done || (!done->crashed && done->outcome.deadlineExceeded);
  if (timedOut) {
    log->Debug(tid, "Timeout exceeded");
    if (proc->Started()) {
      if (done && done->outcome.killedAtDeadline) {
        log->Debug(tid, "Process killed successfully for executionID=%v, OriginID=%v", executionID, originID);
      } else if (auto killErr = proc->Kill()) {
        log->Error(tid, kCodeKill, "Unable to kill process for executionID=%v, OriginID=%v with error %v", executionID,
                   originID, killErr);
      } else {
        log->Debug(tid, "Process killed successfully for executionID=%v, OriginID=%v", executionID, originID);
      }
    }
    if (launch && !done) done = slot->WaitUntil(Clock::now() + kKillGrace);
    RunResult result;
    // The running task may still be copying output (its Wait did not report within the grace):
    // the snapshots are taken under the process's own lock.
    result.Stdout = (done && !done->crashed) ? proc->TakeStdout() : io::Buffer(proc->StdoutSnapshot());
    result.Stdout.Prepend(checkStdout);
    result.Stderr = "Task execution ran out of time " + timeutil::FormatDuration(timeLimit);
    result.Err = errors::New("context deadline exceeded");
    result.Category = std::string(tasking::kCategoryTimeout);
    return result;
  }

  RunResult result;
  result.Category = std::string(tasking::kCategoryExecutionCompleted);
  if (done->crashed) {
    result.Stdout = proc->StdoutSnapshot();
    result.Stdout.Prepend(checkStdout);
    result.Stderr = proc->StderrSnapshot();
  } else {
    const process::Outcome& outcome = done->outcome;
    if (auto runErr = outcome.Err()) {
      log->Error(tid, "ErrorOccured", "Error occured while context done=%v for the executionID=%v, OriginID=%v",
                 runErr, executionID, originID);
    }
    // The capture is handed over as it is; the syntax check's output (normally none) goes in
    // front of it in place.
    result.Stdout = proc->TakeStdout();
    result.Stdout.Prepend(checkStdout);
    result.Stderr = proc->TakeStderr().ToString();
    // An interpreter that never started ran nothing: that is a failure of the task, not a
    // silent success with empty outputs.
    if (!outcome.started) {
      result.Err = outcome.startError;
      return result;
    }
  }
  if (Clock::now() >= deadline) result.Err = errors::New("context deadline exceeded");
  return result;
}

}  // namespace

RunResult runScript(const model::ScriptingPluginConfig& cfg, const logger::LogPtr& logger,
                    const std::string& transactionID, const model::Executor& executor,
                    timeutil::Duration timeLimit, const tasking::ScriptPluginInputMessage& task,
                    const users::User* user, const RunProbes& probes) noexcept {
  logger->Debug(transactionID, "Request to execute script recieved for exeuctionID=%v, OriginID=%v", task.ExecutionID,
                task.OriginID);
  try {
    return runSteps(cfg, logger, transactionID, executor, timeLimit, task, user, probes);
  } catch (...) {
    std::string report;
    try {
      report = with::CurrentExceptionText() + " " + with::StackText();
    } catch (...) {
      report = "unknown exception";
    }
    logger->Error(transactionID, "Panic-Recovered", "Panic recovered with StackTrace=%s", report);
    return RunResult{};
  }
}

}  // namespace detail

RunResult Command::runCommand(const model::Executor& executor, timeutil::Duration timeLimit,
                              tasking::ScriptPluginInputMessage task) const {
  return detail::runScript(*cfg, logger, transactionID, executor, timeLimit, task, nullptr);
}

}  // namespace listeners
