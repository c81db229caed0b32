#pragma once

// Decoding and validating a task: from the request to a task message, with the transaction
// identifier the rest of the task runs under and the task's time limit.

#include <string>
#include <string_view>

#include "support/io/buffer.h"
#include "support/errors/error.h"
#include "support/errors/result.h"
#include "http/exchange.h"
#include "support/timeutil/duration.h"
#include "support/timeutil/time.h"
#include "task/context.h"
#include "task/messages.h"

namespace task {

/// A task taken from its request: the decoded, validated message and the request's transaction
/// identifier (its first "X-Request-Id" value, empty without one).
struct DecodedTask {
  task::ScriptPluginInputMessage message;
  std::string transactionID;
};

/// Extracts, decodes and validates the task of `request`, logging each failure with its step code
/// ("ErrorExtractTaskInput", "EmptyTaskInputMsg", "ErrorDecodeTaskMsg", "ErrorUnmarsalTaskMsg",
/// "ErrorvalidateRequest") and the info line of a received task. Lines before the input is taken
/// carry `ctx`'s identifier, later ones the request's. The error is the task's error answer.
errors::Result<DecodedTask> DecodeTask(const TaskContext& ctx, http::Request& request);

/// The raw task input: the task-input header's first value when the header is there (even
/// without a value: the body is then not read), else the whole body, else empty. The error is a
/// failed body read. The header's value is a view into the request (a large one stays in the
/// request head); the body is read into `body` and the view is of it.
errors::Result<std::string_view> ExtractTaskInput(http::Request& request, io::Buffer& body);

/// The first failing rule of a decoded task: "executionID is blank", "script is empty", then
/// "invalid execution context" (only "", "System" and "Current Logged In User" pass).
errors::Error ValidateRequest(const task::ScriptPluginInputMessage& task);

/// True when the schedule has passed: `waitTime` is not the zero time and `now` is strictly
/// after it.
bool ScheduleMissed(const timeutil::Time& waitTime, const timeutil::Time& now);
bool ScheduleMissed(const timeutil::Time& waitTime);

/// The script time limit: the "Plugin-Execution-Timeout" header in whole seconds when it reads
/// and is not 0 (negative: already expired), else the configured duration, else 600 seconds (with
/// a debug line).
timeutil::Duration TaskTimeLimit(const TaskContext& ctx, const http::Request& request);

}  // namespace task
