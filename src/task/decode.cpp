#include "task/decode.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <new>

#include "support/io/buffer.h"
#include "support/io/io.h"
#include "http/headers.h"
#include "support/text/text.h"
#include "task/intake.h"

namespace task {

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

// Each read is offered at least this much room.
constexpr std::size_t kReadPiece = 64 * 1024;

// Reads the body to its end straight into `out`, with no bounce buffer. The buffer grows by
// remapping its pages, so the text is never moved and no room is made from a length the peer
// merely announces; a buffer that cannot grow is memory running out, as for any other allocation.
errors::Error readBody(io::Reader& body, io::Buffer& out) {
  for (;;) {
    std::size_t room = 0;
    char* tail = out.Tail(kReadPiece, room);
    if (tail == nullptr) throw std::bad_alloc();
    errors::Error err;
    const std::size_t n = body.Read(tail, room, err);
    out.Commit(n);
    if (err) return err;
    if (n == 0) return {};
  }
}

}  // namespace

errors::Result<std::string_view> ExtractTaskInput(http::Request& request, io::Buffer& body) {
  body.Clear();
  if (request.HasHeader(http::HeaderPluginTaskInput)) return request.HeaderValue(http::HeaderPluginTaskInput);
  if (!request.Body) return std::string_view();
  if (auto err = readBody(*request.Body, body)) {
    body.Clear();
    return err;
  }
  return body.View();
}

errors::Error ValidateRequest(const task::ScriptPluginInputMessage& task) {
  if (task.ExecutionID.empty()) return errors::New("executionID is blank");
  if (task.Script.Body.empty()) return errors::New("script is empty");
  const std::string& context = task.Script.ExecutionContext;
  if (!context.empty() && context != task::kContextSystem && context != task::kContextLoggedInUser) {
    return errors::New("invalid execution context");
  }
  return {};
}

bool ScheduleMissed(const timeutil::Time& waitTime, const timeutil::Time& now) {
  if (waitTime.IsZero()) return false;
  return now.After(waitTime);
}

bool ScheduleMissed(const timeutil::Time& waitTime) { return ScheduleMissed(waitTime, timeutil::Time::Now()); }

timeutil::Duration TaskTimeLimit(const TaskContext& ctx, const http::Request& request) {
  auto header = request.Headers.find(http::HeaderPluginExecutionTimeout);
  if (header != request.Headers.end()) {
    const std::string_view value =
        header->second.empty() ? std::string_view() : std::string_view(header->second.front());
    if (auto seconds = text::ParseInt64(value); seconds && *seconds != 0) return secondsSaturated(*seconds);
  }
  const std::string setting = ctx.cfg ? ctx.cfg->ScriptTimeout : std::string();
  auto limit = timeutil::ParseDuration(setting);
  if (!limit) {
    ctx.logger->Debug(ctx.transactionID, "failed to parse timeout: %s, error: %v", setting, limit.Err());
    return kDefaultScriptTimeout;
  }
  return *limit;
}

errors::Result<DecodedTask> DecodeTask(const TaskContext& ctx, http::Request& request) {
  const logger::LogPtr& log = ctx.logger;
  io::Buffer inputBody;
  auto input = ExtractTaskInput(request, inputBody);
  if (!input) {
    log->Error(ctx.transactionID, "ErrorExtractTaskInput", "unable to extract task input err : %v", input.Err());
    return input.Err();
  }
  if (input->empty()) {
    log->Error(ctx.transactionID, "EmptyTaskInputMsg", "TaskInput msg is blank : %v", *input);
    return errors::New("taskInput is blank");
  }

  DecodedTask task;
  task.transactionID = std::string(request.HeaderValue(http::HeaderRequestID));
  const std::string& tid = task.transactionID;

  auto decoded = task::DecodeTaskInput(*input);
  if (!decoded) {
    const auto failed = decoded.Err().As<task::InputError>();
    if (failed->step == task::InputError::Step::Base64) {
      log->Error(tid, "ErrorDecodeTaskMsg", "unable to decode task input err : %v, taskInput : %v", failed->cause,
                 *input);
    } else {
      log->Error(tid, "ErrorUnmarsalTaskMsg", "unable to unmarshal task input err : %v, decodedInput : %v",
                 failed->cause, failed->decoded);
    }
    return failed->cause;
  }
  task.message = std::move(*decoded);
  const task::ScriptPluginInputMessage& message = task.message;
  // The task record holds its fields: the raw task text and the request head that may hold it go
  // now, not at the end of the task.
  inputBody.Clear();
  request.ReleaseHead();
  log->Info(tid,
            "Handler: Request to execute a script received with TransactionID: %v and executionId : %v and "
            "originId:  %v ",
            tid, message.ExecutionID, message.OriginID);

  if (auto err = ValidateRequest(message)) {
    log->Debug(tid, "unable to validate task input err : %v, contents : %+v", err, message);
    log->Error(tid, "ErrorvalidateRequest",
               "unable to validate task input err : %v and  executionId : %v and originId:  %v", err,
               message.ExecutionID, message.OriginID);
    return err;
  }
  return task;
}

}  // namespace task
