#include "http/server.h"

#include "http/raw.h"

namespace http {

serverHTTP::serverHTTP(std::shared_ptr<io::Reader> reqStream, std::shared_ptr<io::Writer> resStream)
    : reqStream(std::move(reqStream)), resStream(std::move(resStream)) {}

std::shared_ptr<protocol::Server> GetServer(std::shared_ptr<io::Reader> reqStream,
                                            std::shared_ptr<io::Writer> resStream) {
  return std::make_shared<serverHTTP>(std::move(reqStream), std::move(resStream));
}

std::shared_ptr<protocol::Request> newRequestFrom(ParsedRequest&& parsed) {
  auto req = protocol::NewRequest();
  req->Path = std::move(parsed.RawPath);
  if (parsed.HasQuery) {
    req->Path += '?';
    req->Path += parsed.RawQuery;
  }
  req->Headers = std::move(parsed.Headers);
  req->LargeHeaders = std::move(parsed.LargeHeaders);
  req->Body = std::move(parsed.Body);
  return req;
}

std::pair<std::shared_ptr<protocol::Request>, errors::Error> serverHTTP::ReceiveRequest() {
  std::shared_ptr<io::Reader> stream;
  {
    std::lock_guard lock(mu_);
    stream = reqStream;
  }
  if (!stream) return {nullptr, errors::New("no request stream")};
  // Reading may block for as long as the peer stays silent; no lock is held meanwhile.
  auto [parsed, err] = ReadRequest(std::move(stream));
  if (err) return {nullptr, err};
  std::string path = std::move(parsed.Path);
  auto req = newRequestFrom(std::move(parsed));

  std::lock_guard lock(mu_);
  if (pathRouter) {
    if (auto entry = pathRouter->Match(path, req->PathParams)) req->Route = routeMap[*entry];
  }
  return {req, {}};
}

void serverHTTP::RegisterRoutes(const std::vector<std::shared_ptr<protocol::Route>>& routes) {
  std::lock_guard lock(mu_);
  if (!pathRouter) pathRouter = std::make_unique<PathRouter>();
  for (const auto& route : routes) {
    if (!route) continue;
    std::size_t entry = pathRouter->Add(route->Path);
    if (routeMap.size() <= entry) routeMap.resize(entry + 1);
    routeMap[entry] = route;
  }
}

errors::Error serverHTTP::SendResponse(protocol::Response& response) {
  std::shared_ptr<io::Writer> stream;
  {
    std::lock_guard lock(mu_);
    stream = resStream;
  }
  if (!stream) return errors::New("no response stream");
  std::lock_guard lock(writeMu_);
  return responseSerializeRaw(response, *stream);
}

void serverHTTP::SetReqRespStream(std::shared_ptr<io::Reader> reader, std::shared_ptr<io::Writer> writer) {
  std::lock_guard lock(mu_);
  reqStream = std::move(reader);
  resStream = std::move(writer);
}

}  // namespace http
