#include "listeners/answer.h"

#include <array>
#include <cstdint>

#include "common/io/io.h"
#include "common/plugin/protocol/headers.h"

namespace listeners {

namespace {

// Bytes that JSON escaping adds to a text, counted for the ASCII characters that are escaped
// (markup characters become six-byte \u escapes, quotes, backslashes and the common control
// characters two-byte ones, other control characters six-byte ones). Bytes beyond ASCII are
// usually valid UTF-8 and stay as they are; the estimate adds a little room for those that do not.
std::size_t escapeGrowth(std::string_view text) {
  static constexpr auto kExtra = [] {
    std::array<std::uint8_t, 256> extra{};
    for (int c = 0; c < 0x20; ++c) extra[c] = 5;
    for (unsigned char c : {'\n', '\r', '\t', '\b', '\f', '"', '\\'}) extra[c] = 1;
    for (unsigned char c : {'<', '>', '&'}) extra[c] = 5;
    return extra;
  }();
  // Four independent sums keep the table lookups from waiting on one another.
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t g0 = 0, g1 = 0, g2 = 0, g3 = 0, i = 0;
  for (; i + 4 <= n; i += 4) {
    g0 += kExtra[p[i]];
    g1 += kExtra[p[i + 1]];
    g2 += kExtra[p[i + 2]];
    g3 += kExtra[p[i + 3]];
  }
  for (; i < n; ++i) g0 += kExtra[p[i]];
  return n / 64 + g0 + g1 + g2 + g3;
}

// Room for the result message's JSON text: the outputs with their escapes, the converted objects
// with their quotes and separators, and the fixed members. Too little would make the text grow by
// reallocation, holding two copies of a large output for a moment.
std::size_t estimateMessageBytes(const tasking::ScriptPluginReturnMessage& m) {
  std::size_t bytes = 512 + m.Stdout.size() + escapeGrowth(m.Stdout) + m.Stderr.size() + escapeGrowth(m.Stderr) +
                      m.ExecutionID.size() + m.OriginID.size() + m.ErrorCategory.size() + m.ExecutionContext.size() +
                      m.ExecutedBy.size();
  for (const auto& object : m.Result.objects) {
    bytes += 3;
    for (const auto& [name, value] : object) {
      bytes += name.size() + escapeGrowth(name) + value.size() + escapeGrowth(value) + 6;
    }
  }
  return bytes;
}

}  // namespace

ResponsePtr Answer(const TaskContext& ctx, const tasking::ScriptPluginReturnMessage& result) {
  std::string body;
  body.reserve(estimateMessageBytes(result));
  tasking::AppendReturnMessageJSON(body, result);
  ctx.logger->Debug(ctx.transactionID, "send response for /command: %s", body);
  const std::string_view brokerPath = ctx.cfg ? std::string_view(ctx.cfg->AgentPath.Data) : std::string_view();
  return createResponseBody(std::move(body), brokerPath, "true", 200, ctx.transactionID);
}

ResponsePtr createResponseBody(std::string body, std::string_view brokerPath, std::string_view persistData,
                               protocol::ResponseStatus status, std::string_view transactionID) {
  auto response = protocol::NewResponse();
  response->Status = status;
  response->Headers.SetKeyValue(protocol::HeaderContentType, "text/json");
  if (!brokerPath.empty()) response->Headers.SetKeyValue(protocol::HeaderPluginBrokerPath, std::string(brokerPath));
  if (!persistData.empty()) response->Headers.SetKeyValue(protocol::HeaderPluginPersistData, std::string(persistData));
  response->Headers.SetKeyValue(protocol::HeaderRequestID, std::string(transactionID));
  response->TransactionID = std::string(transactionID);
  response->Body = std::make_shared<io::StringReader>(std::move(body));
  return response;
}

}  // namespace listeners
