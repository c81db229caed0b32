// The command handler: one task from request to answer.

#include <charconv>
#include <chrono>
#include <limits>
#include <string>

#include "listeners/command.h"
#include "listeners/executor.h"
#include "listeners/version.h"
#include "resourceModel/tasking/intake.h"

namespace listeners {

namespace {

// Used when neither the request nor the configuration gives a readable time limit.
constexpr auto kDefaultScriptTimeout = std::chrono::seconds(600);

std::string toLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A decimal integer with an optional sign and nothing else.
bool parseSignedDecimal(std::string_view text, std::int64_t& out) {
  bool negative = false;
  // The sign is taken off by hand because from_chars accepts no plus sign, and no minus sign for
  // an unsigned type.
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.front() < '0' || text.front() > '9') return false;
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  // An overflow of the unsigned range sets ec, and trailing text leaves end short of the text's
  // end, so "30s" is refused instead of being read as 30.
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  constexpr std::uint64_t kMaxPositive = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    // The negative side reaches one further than the positive: 9223372036854775808 is accepted
    // only with a minus sign. That magnitude does not fit the signed type, so the minimum is given
    // directly rather than by negation.
    if (magnitude > kMaxPositive + 1) return false;
    out = magnitude == kMaxPositive + 1 ? std::numeric_limits<std::int64_t>::min()
                                        : -static_cast<std::int64_t>(magnitude);
  } else {
    if (magnitude > kMaxPositive) return false;
    out = static_cast<std::int64_t>(magnitude);
  }
  return true;
}

// Seconds as a duration, saturated at the limits of the nanosecond count instead of wrapping.
timeutil::Duration secondsSaturated(std::int64_t seconds) {
  // The quotient is 9223372036, so 9223372037 seconds gives the maximum duration and -9223372037
  // the minimum; without these tests the conversion to nanoseconds would overflow.
  constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
  if (seconds > kMaxSeconds) return timeutil::Duration::max();
  if (seconds < -kMaxSeconds) return timeutil::Duration::min();
  return std::chrono::seconds(seconds);
}

// Removes the task's script file and folder when Handle is left by any way, a C++ exception
// unwinding through it included. It runs after the answer has been formed: the answer is built
// before the locals of Handle are destroyed.
class CleanupGuard {
 public:
  // The guard holds its own copy of the executor but only a reference to the command, so the
  // command must be declared before the guard to outlive it.
  CleanupGuard(const Command& command, model::Executor executor) : command_(command), executor_(std::move(executor)) {}
  ~CleanupGuard() {
    try {
      command_.cleanup(executor_);
    } catch (...) {
      // A failed clean-up is only ever logged; it must not turn into a crash of the handler.
    }
  }
  CleanupGuard(const CleanupGuard&) = delete;
  CleanupGuard& operator=(const CleanupGuard&) = delete;

  /// The executor whose file and folder are removed (writing the body may prepare a fresh one).
  void Track(model::Executor executor) { executor_ = std::move(executor); }

 private:
  const Command& command_;
  model::Executor executor_;
};

}  // namespace

// The request's header comes first, then the configuration, then the default of 600 seconds. Only
// the header's first value is read, in whole seconds. An unreadable value or zero falls through to
// the configuration, while a negative one is taken: "-5" gives minus five seconds.
timeutil::Duration Command::generateTimeOut(const protocol::Request& request) const {
  auto header = request.Headers.find(protocol::HeaderPluginExecutionTimeout);
  if (header != request.Headers.end()) {
    const std::string_view value = header->second.empty() ? std::string_view() : std::string_view(header->second.front());
    std::int64_t seconds = 0;
    if (parseSignedDecimal(value, seconds) && seconds != 0) return secondsSaturated(seconds);
  }
  // Without a configuration an empty text goes to the parser. A setting that parses is returned
  // unchanged; one that does not is logged and gives the default.
  const std::string setting = cfg ? cfg->ScriptTimeout : std::string();
  timeutil::Duration limit{};
  if (auto err = timeutil::ParseDuration(setting, limit)) {
    logger->Debug(transactionID, "failed to parse timeout: %s, error: %v", setting, err);
    return kDefaultScriptTimeout;
  }
  return limit;
}

Answer Command::Handle(protocol::Request& request) const { return Handle(request, executorForContext); }

Answer Command::Handle(protocol::Request& request, const StrategyPicker& pickStrategy) const {
  // Our own copy: taking the request's transaction identifier must change nothing outside.
  Command self = *this;
  const logger::LogPtr& log = self.logger;

  log->Debug(self.transactionID, "Handler: Request to execute a script recieved");
  const StartTime startTime = std::chrono::steady_clock::now();

  // The input can be a view into this buffer, which is why the buffer lives out here and not
  // inside the extraction.
  std::string inputBody;
  auto [input, extractErr] = self.extractTaskInput(request, inputBody);
  // The request's identifier has not been taken yet, so this failure and the blank input below are
  // logged under the command's own.
  if (extractErr) {
    log->Error(self.transactionID, "ErrorExtractTaskInput", "unable to extract task input err : %v", extractErr);
    return self.errorResponse(extractErr);
  }
  if (input.empty()) {
    log->Error(self.transactionID, "EmptyTaskInputMsg", "TaskInput msg is blank : %v", input);
    return self.errorResponse(errors::New("taskInput is blank"));
  }

  // Copied into self, so the identifier does not depend on the request's storage. Later log lines
  // use it through tid, and the strategy receives it with self.
  self.transactionID = std::string(request.HeaderValue(protocol::HeaderRequestID));
  const std::string& tid = self.transactionID;

  tasking::ScriptPluginInputMessage task;
  if (tasking::InputFailure failed = tasking::DecodeTaskInput(input, task)) {
    // A Base64 failure has no decoded text to show, so the log gets the raw input; a failure after
    // that step logs what was decoded.
    if (failed.step == tasking::InputFailure::Step::Base64) {
      log->Error(tid, "ErrorDecodeTaskMsg", "unable to decode task input err : %v, taskInput : %v", failed.err, input);
    } else {
      log->Error(tid, "ErrorUnmarsalTaskMsg", "unable to unmarshal task input err : %v, decodedInput : %v",
                 failed.err, failed.decoded);
    }
    return self.errorResponse(failed.err);
  }
  // The task record holds its fields: the raw task text and the request head that may hold it go
  // now, not at the end of the task.
  input = std::string_view();
  // The view is cleared first, since it may point into this buffer. The failure log above still
  // prints the input, so the release cannot come earlier.
  inputBody = std::string();
  request.ReleaseHead();
  log->Info(tid,
            "Handler: Request to execute a script received with TransactionID: %v and executionId : %v and "
            "originId:  %v ",
            tid, task.ExecutionID, task.OriginID);

  if (auto err = validateRequest(task)) {
    log->Debug(tid, "unable to validate task input err : %v, contents : %+v", err, task);
    log->Error(tid, "ErrorvalidateRequest",
               "unable to validate task input err : %v and  executionId : %v and originId:  %v", err,
               task.ExecutionID, task.OriginID);
    return self.errorResponse(err);
  }

  Preparation prep = createScriptArguments(task);
  if (prep.err) {
    log->Debug(tid, "unable to createScriptArguments for task input err : %v, contents : %+v", prep.err, task);
    log->Error(tid, "ErrorcreateScriptArguments",
               "unable to createScriptArguments for task input err %v and executionId : %v and originId:  %v",
               prep.err, task.ExecutionID, task.OriginID);
    return self.errorResponse(prep.err);
  }
  model::Executor executor = std::move(prep.executor);
  // Declared after self and before the version check, so each return below, that of a failed check
  // included, triggers the clean-up.
  CleanupGuard cleanup(self, executor);

  VersionCheck check = versionComparison(executor, task, prep.user);
  if (check.Err || !check.Stderr.empty()) {
    log->Error(tid, "ErrorversionComparison",
               "Major version from cmd is : %s, , stdErr : %s, err : %+v and  version message : %+v and executionId "
               ": %v and originId:  %v ",
               check.Stdout, check.Stderr, check.Err, check.Warning, task.ExecutionID, task.OriginID);
    // Only PowerShell gets a second probe, and its outcome replaces the first one whole, warning
    // included. If it passes, the task goes on as if the first had; for other interpreters the
    // first failure stands.
    if (toLower(task.Script.Executor) == "powershell") check = oldVersionComparison(executor, task, prep.user);
    if (check.Err || !check.Stderr.empty()) {
      if (check.Err) {
        log->Debug(tid,
                   "failed in versionComparison Major version from cmd is : %v, , stdErr : %v, err : %+v and  version "
                   "message : %+v  for task input  scriptParams : %+v and  contents : %+v ",
                   check.Stdout, check.Stderr, check.Err, check.Warning, executor, task);
        log->Error(tid, "ErrorversionComparison",
                   "failed in versionComparison Major version from cmd is : %v, , stdErr : %v, err : %+v and  version "
                   "message : %+v  for task input  scriptParams : %+v and executionId : %v and originId:  %v",
                   check.Stdout, check.Stderr, check.Err, check.Warning, executor, task.ExecutionID, task.OriginID);
      }
      if (!check.Stderr.empty()) {
        log->Debug(tid,
                   "failed in versionComparison  for task input stdErr : %v, scriptParams : %+v and  contents : %+v ",
                   check.Stderr, executor, task);
        log->Error(tid, "ErrorversionComparison",
                   "failed in versionComparison  for task input stdErr : %v, scriptParams : %+v: and executionId : %v "
                   "and originId:  %v",
                   check.Stderr, executor, task.ExecutionID, task.OriginID);
      }
      tasking::ScriptPluginReturnMessage result = formResponse(check.Stdout, check.Stderr, check.Warning, check.Err);
      // formResponse is given only the outputs, the warning and the error; the identifiers,
      // category and context are added here so that the answer can be matched to its task.
      result.ExecutionID = task.ExecutionID;
      result.OriginID = task.OriginID;
      result.ErrorCategory = check.Category;
      result.ExecutionContext = task.Script.ExecutionContext;
      log->Debug(tid, "response body %v", result);
      return self.performHashComparisonAndOutputConvertation(check.Stdout, check.Stderr, task, result);
    }
  }

  auto [written, writeErr] = self.writeFile(executor, task);
  executor = std::move(written);
  // Writing may give back a different executor. The guard has to follow it before the error is
  // looked at, otherwise a failed write would clean up by the old executor.
  cleanup.Track(executor);
  if (writeErr) {
    log->Debug(tid, "failed to writeFile for task input err : %v, scriptParams : %+v and  contents : %+v ", writeErr,
               executor, task);
    log->Error(tid, "ErrorwriteFile",
               "failed to writeFile for task input err : %v, scriptParams : %+v : and executionId : %v and "
               "originId:  %v",
               writeErr, executor, task.ExecutionID, task.OriginID);
    return self.errorResponse(writeErr);
  }

  const timeutil::Duration timeLimit = self.generateTimeOut(request);
  const ScriptExecutor& strategy = pickStrategy(task.Script.ExecutionContext);
  log->Debug(tid, "Handler: Executor for script execution is %s, executor : %+v", task.Script.ExecutionContext,
             strategy);
  // The warning of a passed version check travels with the run, and startTime lets the strategy
  // measure from the start of handling. The guard cleans up only once this call has returned its
  // answer.
  return strategy.Execute(self, task, executor, timeLimit, check.Warning, startTime, prep.user);
}

}  // namespace listeners
