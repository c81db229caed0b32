#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "support/errors/error.h"
#include "support/errors/result.h"
#include "support/io/io.h"
#include "http/exchange.h"
#include "http/headers.h"

namespace http {

/// A request head as read from the wire, its body left on the stream. `target` is the request
/// target byte for byte; `rawPath` its path part as received (for an absolute target the part
/// after the authority), `path` that path percent-decoded, `rawQuery` what follows the first "?"
/// (`hasQuery` tells an empty query from none). `body` is never null: it
/// continues from the bytes already read and ends where the body's framing says (empty for a
/// request without Content-Length and chunked coding).
struct ParsedRequest {
  std::string method;
  std::string target;
  std::string rawPath;
  std::string path;
  std::string rawQuery;
  bool hasQuery = false;
  int version = 11;  // 10 or 11
  http::Headers headers;
  /// Headers with a value of kLargeHeaderValue bytes or more, left in the read buffer they
  /// arrived in (which this holds); a name is in one table or the other.
  HeaderViews largeHeaders;
  std::shared_ptr<io::Reader> body;
};

/// From this size on, a header value is not copied out of the request head (see ParsedRequest).
inline constexpr std::size_t kLargeHeaderValue = 64 * 1024;

/// The canonical form of a header name: the first letter and every letter after a '-' in upper
/// case, every other letter in lower case ("x-request-id" -> "X-Request-Id").
std::string CanonicalHeaderKey(std::string_view name);

/// The most bytes a request head (request line and header fields) may take.
inline constexpr std::uint32_t kMaxHeadBytes = 64u << 20;

/// The most header fields a request head may have. A broker's request has a handful; the limit
/// bounds what the fields cost beside the head's bytes, which for tiny fields would be many times
/// the head's size.
inline constexpr std::size_t kMaxHeadFields = 1000;

/// Reads one HTTP/1.x request head from `stream` and stops at its end; the body stays on the
/// stream, reachable through `ParsedRequest::body` (which shares `stream`). Header names are
/// stored in canonical form with every value in order. Failures: "EOF" when the stream ends
/// before the first byte, "unexpected EOF" when it ends inside the head, the parser's text for a
/// malformed head ("bad method", "bad field", "bad Content-Length", "header limit exceeded"...),
/// "too many header fields" past kMaxHeadFields, "Content-Length with Transfer-Encoding" and
/// "Transfer-Encoding without chunked as its last coding" for a framing the body cannot be read by
/// without doubt (the parser refuses some such heads itself, with its own text),
/// "malformed request head" for a head that ends but that the parser cannot finish (whatever
/// follows it does not change the verdict),
/// an invalid percent escape in the path, or the stream's own read error.
errors::Result<ParsedRequest> ReadRequest(std::shared_ptr<io::Reader> stream);

/// A URL path percent-decoded; fails with `invalid URL escape "%.."` on a '%' not followed by two
/// hexadecimal digits.
errors::Result<std::string> DecodePath(std::string_view path);

/// Reads one request from `stream` (ReadRequest) as the record handed to the route's handler:
/// `Path` the path as received with "?" and the query when there is one, every header, the body
/// stream, `Routed` whether the decoded path matches `routeTemplate` (MatchesRoute); the
/// transaction identifier left empty. A path that matches nothing is no error.
errors::Result<Request> ReceiveRequest(std::shared_ptr<io::Reader> stream, std::string_view routeTemplate);

}  // namespace http
