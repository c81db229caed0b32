#include "listeners/command.h"

#include "common/io/io.h"

namespace listeners {

Command newCommand(std::shared_ptr<const model::ScriptingPluginConfig> cfg, logger::LogPtr logger,
                   std::string transactionID) {
  return Command(std::move(cfg), std::move(logger), std::move(transactionID));
}

std::pair<std::string, errors::Error> Command::extractTaskInput(protocol::Request& request) const {
  // The header wins whenever its name is present, even with no value: the body is then not
  // read at all.
  auto header = request.Headers.find(protocol::HeaderPluginTaskInput);
  if (header != request.Headers.end()) {
    return {header->second.empty() ? std::string() : header->second.front(), {}};
  }
  if (!request.Body) return {std::string(), {}};
  std::string body;
  if (auto err = io::ReadAll(*request.Body, body)) return {std::string(), err};
  return {std::move(body), {}};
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
