#include "listeners/decode.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "common/io/io.h"
#include "common/plugin/protocol/headers.h"
#include "common/text/text.h"
#include "resourceModel/tasking/intake.h"

namespace listeners {

namespace {

// Used when neither the request nor the configuration gives a readable time limit.
constexpr auto kDefaultScriptTimeout = std::chrono::seconds(600);

// Seconds as a duration, saturated at the limits of the nanosecond count instead of wrapping.
timeutil::Duration secondsSaturated(std::int64_t seconds) {
  constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
  if (seconds > kMaxSeconds) return timeutil::Duration::max();
  if (seconds < -kMaxSeconds) return timeutil::Duration::min();
  return std::chrono::seconds(seconds);
}

// The most room made at once from a declared body length: a length the peer merely announces
// must not reserve memory it never sends.
constexpr std::size_t kMaxBodyReserve = 64u << 20;

// Each read is offered this much room (the text grows, and its new bytes are zeroed, only by
// that much per read).
constexpr std::size_t kReadPiece = 64 * 1024;

// Reads the body to its end straight into `out`, with no bounce buffer: room for the declared
// length and one more piece is made once, so a body that keeps its word is never moved.
errors::Error readBody(io::Reader& body, std::uint64_t declared, std::string& out) {
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(declared, kMaxBodyReserve)) + kReadPiece);
  for (;;) {
    const std::size_t at = out.size();
    if (out.capacity() - at < kReadPiece) out.reserve(out.capacity() * 2);
    out.resize(at + kReadPiece);
    errors::Error err;
    const std::size_t n = body.Read(out.data() + at, kReadPiece, err);
    out.resize(at + n);
    if (err) return err;
    if (n == 0) return {};
  }
}

}  // namespace

errors::Result<std::string_view> extractTaskInput(protocol::Request& request, std::string& body) {
  body.clear();
  if (request.HasHeader(protocol::HeaderPluginTaskInput)) return request.HeaderValue(protocol::HeaderPluginTaskInput);
  if (!request.Body) return std::string_view();
  if (auto err = readBody(*request.Body, request.BodyLength, body)) {
    body.clear();
    return err;
  }
  return std::string_view(body);
}

errors::Error validateRequest(const tasking::ScriptPluginInputMessage& task) {
  if (task.ExecutionID.empty()) return errors::New("executionID is blank");
  if (task.Script.Body.empty()) return errors::New("script is empty");
  const std::string& context = task.Script.ExecutionContext;
  if (!context.empty() && context != tasking::kContextSystem && context != tasking::kContextLoggedInUser) {
    return errors::New("invalid execution context");
  }
  return {};
}

bool validateWaitTime(const timeutil::Time& waitTime, const timeutil::Time& now) {
  if (waitTime.IsZero()) return false;
  return now.After(waitTime);
}

bool validateWaitTime(const timeutil::Time& waitTime) { return validateWaitTime(waitTime, timeutil::Time::Now()); }

timeutil::Duration generateTimeOut(const TaskContext& ctx, const protocol::Request& request) {
  auto header = request.Headers.find(protocol::HeaderPluginExecutionTimeout);
  if (header != request.Headers.end()) {
    const std::string_view value = header->second.empty() ? std::string_view() : std::string_view(header->second.front());
    if (auto seconds = text::ParseInt64(value); seconds && *seconds != 0) return secondsSaturated(*seconds);
  }
  const std::string setting = ctx.cfg ? ctx.cfg->ScriptTimeout : std::string();
  timeutil::Duration limit{};
  if (auto err = timeutil::ParseDuration(setting, limit)) {
    ctx.logger->Debug(ctx.transactionID, "failed to parse timeout: %s, error: %v", setting, err);
    return kDefaultScriptTimeout;
  }
  return limit;
}

errors::Result<DecodedTask> DecodeTask(const TaskContext& ctx, protocol::Request& request) {
  const logger::LogPtr& log = ctx.logger;
  std::string inputBody;
  auto input = extractTaskInput(request, inputBody);
  if (!input) {
    log->Error(ctx.transactionID, "ErrorExtractTaskInput", "unable to extract task input err : %v", input.Err());
    return input.Err();
  }
  if (input->empty()) {
    log->Error(ctx.transactionID, "EmptyTaskInputMsg", "TaskInput msg is blank : %v", *input);
    return errors::New("taskInput is blank");
  }

  DecodedTask task;
  task.transactionID = std::string(request.HeaderValue(protocol::HeaderRequestID));
  const std::string& tid = task.transactionID;

  tasking::ScriptPluginInputMessage& message = task.message;
  if (tasking::InputFailure failed = tasking::DecodeTaskInput(*input, message)) {
    if (failed.step == tasking::InputFailure::Step::Base64) {
      log->Error(tid, "ErrorDecodeTaskMsg", "unable to decode task input err : %v, taskInput : %v", failed.err, *input);
    } else {
      log->Error(tid, "ErrorUnmarsalTaskMsg", "unable to unmarshal task input err : %v, decodedInput : %v",
                 failed.err, failed.decoded);
    }
    return failed.err;
  }
  // The task record holds its fields: the raw task text and the request head that may hold it go
  // now, not at the end of the task.
  inputBody = std::string();
  request.ReleaseHead();
  log->Info(tid,
            "Handler: Request to execute a script received with TransactionID: %v and executionId : %v and "
            "originId:  %v ",
            tid, message.ExecutionID, message.OriginID);

  if (auto err = validateRequest(message)) {
    log->Debug(tid, "unable to validate task input err : %v, contents : %+v", err, message);
    log->Error(tid, "ErrorvalidateRequest",
               "unable to validate task input err : %v and  executionId : %v and originId:  %v", err,
               message.ExecutionID, message.OriginID);
    return err;
  }
  return task;
}

}  // namespace listeners
