#include "listeners/decode.h"

#include <chrono>
#include <limits>

#include "common/encoding/base64.h"
#include "common/io/io.h"
#include "common/plugin/protocol/headers.h"
#include "common/text/text.h"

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

}  // namespace

errors::Result<std::string> extractTaskInput(protocol::Request& request) {
  auto header = request.Headers.find(protocol::HeaderPluginTaskInput);
  if (header != request.Headers.end()) return header->second.empty() ? std::string() : header->second.front();
  if (!request.Body) return std::string();
  std::string body;
  if (auto err = io::ReadAll(*request.Body, body)) return err;
  return body;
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
  auto input = extractTaskInput(request);
  if (!input) {
    log->Error(ctx.transactionID, "ErrorExtractTaskInput", "unable to extract task input err : %v", input.Err());
    return input.Err();
  }
  if (input->empty()) {
    log->Error(ctx.transactionID, "EmptyTaskInputMsg", "TaskInput msg is blank : %v", *input);
    return errors::New("taskInput is blank");
  }

  DecodedTask task;
  task.transactionID = request.Headers.GetKeyValue(protocol::HeaderRequestID);
  const std::string& tid = task.transactionID;

  std::string decoded;
  if (auto err = encoding::Base64Decode(*input, decoded)) {
    log->Error(tid, "ErrorDecodeTaskMsg", "unable to decode task input err : %v, taskInput : %v", err, *input);
    return err;
  }
  tasking::ScriptPluginInputMessage& message = task.message;
  if (auto err = tasking::DecodeInputMessage(decoded, message)) {
    log->Error(tid, "ErrorUnmarsalTaskMsg", "unable to unmarshal task input err : %v, decodedInput : %v", err,
               decoded);
    return err;
  }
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
