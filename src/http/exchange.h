#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/errors/error.h"
#include "support/io/io.h"
#include "support/io/sink.h"
#include "http/headers.h"

namespace protocol {

/// Named parameters with their values in order.
using Parameters = std::map<std::string, std::vector<std::string>>;

/// An HTTP status code (this program answers 200, 404 and 500).
using ResponseStatus = int;

struct Request;
struct Response;

/// The handler of a route: a response, or an error that the caller answers itself (a response
/// given together with an error is not sent).
using HandleRoute = std::function<std::pair<std::shared_ptr<Response>, errors::Error>(Request&)>;

/// A path template and the handler for requests whose path matches it.
struct Route {
  std::string Path;
  HandleRoute Handle;
};

/// One request as received: target, headers and a body stream. Made by an exchange and handed to
/// one handler. `Route` is null when no registered route matched; `Body` may be null.
struct Request {
  /// The request target as received: the path, and "?" with the query when there is one.
  std::string Path;
  /// The request's headers, but for those with a large value (see `LargeHeaders`).
  protocol::Headers Headers;
  /// Headers with a large value, left in the request head as it arrived; a name is in one table
  /// or the other, never in both. HasHeader and HeaderValue look in both.
  HeaderViews LargeHeaders;
  /// The body, readable once; null when there is none.
  std::shared_ptr<io::Reader> Body;
  Parameters Params;
  std::shared_ptr<const protocol::Route> Route;
  /// Values of the matched template's variables.
  std::map<std::string, std::string> PathParams;
  std::string TransactionID;

  /// Whether the request has a header named `key` (in either table), values or not.
  bool HasHeader(std::string_view key) const;
  /// The first value of the header `key`; "" when it is missing or has no values. A large value
  /// is a view into the request head: valid until ReleaseHead.
  std::string_view HeaderValue(std::string_view key) const;
  /// Frees the request head behind `LargeHeaders` once nothing reads those values any more; the
  /// table is emptied with it.
  void ReleaseHead() { LargeHeaders.Release(); }
};

/// Writes a response body straight into the response stream, through the stream's bounded
/// buffer; gives the first failure. Called once, after the head has been written.
using BodyWriter = std::function<errors::Error(io::Sink& out)>;

/// One response: status, headers and a body stream, handed to `Server::SendResponse`, which reads
/// the body once. `TransactionID` is sent as the "X-Request-Id" header.
struct Response {
  protocol::Headers Headers;
  /// The body, readable once; null when there is none.
  std::shared_ptr<io::Reader> Body;
  /// A body made while it is sent, for bodies too large to be held whole (the result message of a
  /// large output); when set it is used instead of `Body`.
  BodyWriter WriteBody;
  ResponseStatus Status = 200;
  std::string TransactionID;
  /// Told once, after the response was written or instead of it, whether it went out whole: what
  /// the handler counted as delivered (an output recorded as sent) is taken back when it did not.
  /// May be empty.
  std::function<void(bool whole)> Settle;

  /// Turns the response into a coded error response: the status, "Quillaris-Plugin-Error-Code"
  /// the error's text, "Content-Type" "text/plain", and a body with the error in its detailed
  /// form (%+v). An existing body (`Body` or `WriteBody`) is kept after it, Base64-encoded, below
  /// the line "Content (Base64 Encoded):"; a failure reading it ends that copy without being
  /// reported.
  void SetError(ResponseStatus status, const errors::Error& err);
};

/// An exchange that receives requests and sends responses. Implementations are not thread-safe
/// unless they say so.
class Server {
 public:
  virtual ~Server() = default;
  /// Reads one request and matches its path against the registered routes. A path that matches
  /// nothing is no error: the request comes back with a null `Route`.
  virtual std::pair<std::shared_ptr<Request>, errors::Error> ReceiveRequest() = 0;
  /// Adds routes; they are tried in the order they were added, the first match wins.
  virtual void RegisterRoutes(const std::vector<std::shared_ptr<Route>>& routes) = 0;
  /// Writes one response.
  virtual errors::Error SendResponse(Response& response) = 0;
  /// Replaces the request and response streams.
  virtual void SetReqRespStream(std::shared_ptr<io::Reader> reader, std::shared_ptr<io::Writer> writer) = 0;
};

/// Appends the whole body of `response` to `out`: read from `Body`, or made by `WriteBody` into
/// the string (for the error response's copy of it, and for tests). Consumes the body either way.
errors::Error ReadBody(Response& response, std::string& out);

/// A request with empty headers and parameters and everything else empty or absent.
std::shared_ptr<Request> NewRequest();

/// A response with status 200, empty headers and no body.
std::shared_ptr<Response> NewResponse();

}  // namespace protocol
