#include "task/answer.h"

#include <memory>
#include <utility>

#include "support/io/io.h"
#include "http/headers.h"

namespace task {

namespace {

// The result message's JSON text, made only when it is formatted (the debug line).
struct MessageText {
  const task::ScriptPluginReturnMessage& message;
  std::string String() const {
    std::string text;
    task::AppendReturnMessageJSON(text, message);
    return text;
  }
};

}  // namespace

ResponsePtr Answer(const TaskContext& ctx, task::ScriptPluginReturnMessage result) {
  // The whole text exists only for the debug line, and only when that line is written.
  ctx.logger->Debug(ctx.transactionID, "send response for /command: %s", MessageText{result});
  const std::string_view brokerPath = ctx.cfg ? std::string_view(ctx.cfg->AgentPath.Data) : std::string_view();
  ResponsePtr response = BuildTaskResponse(std::string(), brokerPath, "true", 200, ctx.transactionID);
  // No Content-Length: the body is written after the head, escaped straight from the captured
  // output through the response writer's bounded buffer, so that it never exists whole. The answer
  // keeps the message until then.
  response->Body = nullptr;
  response->WriteBody = [message = std::make_shared<const task::ScriptPluginReturnMessage>(std::move(result))](
                            io::Sink& out) { return task::WriteReturnMessageJSON(out, *message); };
  return response;
}

ResponsePtr BuildTaskResponse(std::string body, std::string_view brokerPath, std::string_view persistData,
                              http::ResponseStatus status, std::string_view transactionID) {
  auto response = http::NewResponse();
  response->Status = status;
  response->Headers.SetKeyValue(http::HeaderContentType, "text/json");
  if (!brokerPath.empty()) response->Headers.SetKeyValue(http::HeaderPluginBrokerPath, std::string(brokerPath));
  if (!persistData.empty()) response->Headers.SetKeyValue(http::HeaderPluginPersistData, std::string(persistData));
  response->Headers.SetKeyValue(http::HeaderRequestID, std::string(transactionID));
  response->TransactionID = std::string(transactionID);
  response->Body = std::make_shared<io::StringReader>(std::move(body));
  return response;
}

}  // namespace task
