#pragma once

#include <string>
#include <string_view>

#include "support/errors/error.h"
#include "support/io/io.h"
#include "http/exchange.h"

namespace http {

/// The head of `response` as an HTTP/1.1 response: status line, "Connection: close", the headers
/// sorted by name with "X-Request-Id" set to `TransactionID`, and the empty line. Header values
/// have CR and LF turned into blanks and blanks trimmed at both ends; names that are not HTTP
/// tokens and names with no values write no line.
std::string ResponseHead(const Response& response);

/// Writes `response` as an HTTP/1.1 response: the head (ResponseHead) and the body bytes, without
/// Content-Length. A `Body` stream is read whole first and goes out with the head in one write
/// when the writer takes it whole; a failure reading it is given back and nothing is written. A
/// `WriteBody` is written after the head through a bounded buffer, so that the body never exists
/// whole; its failure or the writer's is given back, and part of the response may then be out.
errors::Error WriteResponse(Response& response, io::Writer& out);

/// The standard reason phrase of an HTTP status code; "" for codes without one.
std::string_view StatusText(int status);

/// True when `name` is a non-empty HTTP token (the characters a field name may use).
bool ValidHeaderFieldName(std::string_view name);

}  // namespace http
