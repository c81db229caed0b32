#include "listeners/command.h"

#include "common/io/io.h"

namespace listeners {

Command newCommand(std::shared_ptr<const model::ScriptingPluginConfig> cfg, logger::LogPtr logger,
                   std::string transactionID) {
  return Command(std::move(cfg), std::move(logger), std::move(transactionID));
}

std::pair<std::string_view, errors::Error> Command::extractTaskInput(protocol::Request& request,
                                                                    std::string& body) const {
  // The header wins whenever its name is present, even with no value: the body is then not
  // read at all.
  if (request.HasHeader(protocol::HeaderPluginTaskInput)) return {request.HeaderValue(protocol::HeaderPluginTaskInput), {}};
  body.clear();
  if (!request.Body) return {std::string_view(), {}};
  if (auto err = io::ReadAll(*request.Body, body)) {
    body.clear();
    return {std::string_view(), err};
  }
  return {std::string_view(body), {}};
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

}  // namespace listeners
