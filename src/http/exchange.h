#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/errors/error.h"
#include "support/errors/result.h"
#include "support/io/io.h"
#include "support/io/sink.h"
#include "http/headers.h"

namespace http {

/// An HTTP status code (this program answers 200, 404 and 500).
using ResponseStatus = int;

/// One request as received: target, headers and a body stream. Made by ReceiveRequest and handed
/// to the handler of the one route when `Routed`; `Body` may be null.
struct Request {
  /// The request target as received: the path, and "?" with the query when there is one.
  std::string Path;
  /// The request's headers, but for those with a large value (see `LargeHeaders`).
  http::Headers Headers;
  /// Headers with a large value, left in the request head as it arrived; a name is in one table
  /// or the other, never in both. HasHeader and HeaderValue look in both.
  HeaderViews LargeHeaders;
  /// The body, readable once; null when there is none.
  std::shared_ptr<io::Reader> Body;
  /// Whether the path matched the route's template (see MatchesRoute).
  bool Routed = false;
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

/// One response: status, headers and a body stream, handed to WriteResponse, which reads the
/// body once. `TransactionID` is sent as the "X-Request-Id" header.
struct Response {
  http::Headers Headers;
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

/// The handler of the route: a response, or an error that the caller answers itself with a coded
/// error response.
using HandleRoute = std::function<errors::Result<std::shared_ptr<Response>>(Request&)>;

/// The whole body of `response`: read from `Body`, or made by `WriteBody` into a string (for
/// tests and tools that look at an answer whole). Consumes the body either way.
errors::Result<std::string> ReadBody(Response& response);

/// A request with empty headers and everything else empty or absent.
std::shared_ptr<Request> NewRequest();

/// A response with status 200, empty headers and no body.
std::shared_ptr<Response> NewResponse();

}  // namespace http
