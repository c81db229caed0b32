#pragma once

// The answer of a task: the response that carries its result message to the broker.

#include <memory>
#include <string>
#include <string_view>

#include "http/exchange.h"
#include "task/context.h"
#include "task/messages.h"

namespace task {

using ResponsePtr = std::shared_ptr<http::Response>;

/// The 200 answer of a task: the head (see BuildTaskResponse; broker path the configuration's
/// data path, persist-data "true", the context's transaction identifier), then the result message
/// as compact JSON as its body. The body is written while the answer is sent (`WriteBody`),
/// straight from the message, which the answer keeps until then: it never exists whole. Logs the
/// body at debug level (making it whole only then).
ResponsePtr Answer(const TaskContext& ctx, task::ScriptPluginReturnMessage result);

/// The handler's responses: status, "Content-Type" "text/json", broker path and persist-data
/// headers when not empty, "X-Request-Id" and `TransactionID` set to the identifier.
ResponsePtr BuildTaskResponse(std::string body, std::string_view brokerPath, std::string_view persistData,
                              http::ResponseStatus status, std::string_view transactionID);

}  // namespace task
