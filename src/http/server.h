#pragma once

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "support/io/io.h"
#include "http/request_head.h"
#include "http/exchange.h"

namespace http {

/// The raw HTTP/1.1 exchange: reads one request from its request stream, matches its path
/// against the registered routes and writes responses to its response stream. It reads each
/// request's head only; the body stays on the stream behind `Request::Body`, so a stream carries
/// one request (bytes after that request's body are not kept for a next one). Responses are
/// written whole, one at a time: two threads may send at once without mixing their bytes.
class serverHTTP final : public protocol::Server {
 public:
  serverHTTP(std::shared_ptr<io::Reader> reqStream, std::shared_ptr<io::Writer> resStream);

  std::pair<std::shared_ptr<protocol::Request>, errors::Error> ReceiveRequest() override;
  void RegisterRoutes(const std::vector<std::shared_ptr<protocol::Route>>& routes) override;
  errors::Error SendResponse(protocol::Response& response) override;
  void SetReqRespStream(std::shared_ptr<io::Reader> reader, std::shared_ptr<io::Writer> writer) override;

 private:
  std::mutex mu_;  // the fields below
  std::shared_ptr<io::Reader> reqStream;
  std::shared_ptr<io::Writer> resStream;
  std::vector<std::shared_ptr<const protocol::Route>> routeMap;  // by router entry number
  std::unique_ptr<PathRouter> pathRouter;                          // null until routes come
  std::mutex writeMu_;  // one response on the stream at a time
};

/// A new exchange on the two streams, without routes.
std::shared_ptr<protocol::Server> GetServer(std::shared_ptr<io::Reader> reqStream,
                                            std::shared_ptr<io::Writer> resStream);

/// The protocol request for a parsed one: `Path` the path as received with "?" and the query when
/// there is one, every header, the body stream; parameters, route, path variables and
/// transaction identifier left empty.
std::shared_ptr<protocol::Request> newRequestFrom(ParsedRequest&& parsed);

}  // namespace http
