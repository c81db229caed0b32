#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "support/errors/error.h"
#include "support/io/io.h"
#include "http/request_head.h"
#include "http/exchange.h"

namespace http {

/// The most bytes a request head (request line and header fields) may take.
inline constexpr std::uint32_t kMaxHeadBytes = 64u << 20;

/// The most header fields a request head may have. A broker's request has a handful; the limit
/// bounds what the fields cost beside the head's bytes, which for tiny fields would be many times
/// the head's size.
inline constexpr std::size_t kMaxHeadFields = 1000;

/// Reads one HTTP/1.x request head from `stream` and stops at its end; the body stays on the
/// stream, reachable through `ParsedRequest::Body` (which shares `stream`). Header names are
/// stored in canonical form with every value in order. Failures: "EOF" when the stream ends
/// before the first byte, "unexpected EOF" when it ends inside the head, the parser's text for a
/// malformed head ("bad method", "bad field", "bad Content-Length", "header limit exceeded"...),
/// "too many header fields" past kMaxHeadFields, "Content-Length with Transfer-Encoding" and
/// "Transfer-Encoding without chunked as its last coding" for a framing the body cannot be read by
/// without doubt (the parser refuses some such heads itself, with its own text),
/// "malformed request head" for a head that ends but that the parser cannot finish (whatever
/// follows it does not change the verdict),
/// an invalid percent escape in the path, or the stream's own read error.
std::pair<ParsedRequest, errors::Error> ReadRequest(std::shared_ptr<io::Reader> stream);

/// The head of `response` as an HTTP/1.1 response: status line, "Connection: close", the headers
/// sorted by name with "X-Request-Id" set to `TransactionID`, and the empty line. Header values
/// have CR and LF turned into blanks and blanks trimmed at both ends; names that are not HTTP
/// tokens and names with no values write no line.
std::string ResponseHead(const protocol::Response& response);

/// Writes `response` as an HTTP/1.1 response: the head (ResponseHead) and the body bytes, without
/// Content-Length. A `Body` stream is read whole first and goes out with the head in one write
/// when the writer takes it whole; a failure reading it is given back and nothing is written. A
/// `WriteBody` is written after the head through a bounded buffer, so that the body never exists
/// whole; its failure or the writer's is given back, and part of the response may then be out.
errors::Error responseSerializeRaw(protocol::Response& response, io::Writer& out);

/// The standard reason phrase of an HTTP status code; "" for codes without one.
std::string_view StatusText(int status);

/// True when `name` is a non-empty HTTP token (the characters a field name may use).
bool ValidHeaderFieldName(std::string_view name);

/// Percent-decodes a URL path into `out`; fails with `invalid URL escape "%.."` on a '%' not
/// followed by two hexadecimal digits.
errors::Error DecodePath(std::string_view path, std::string& out);

}  // namespace http
