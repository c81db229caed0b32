#include "http/response.h"

#include <algorithm>
#include <string>
#include <vector>

#include "support/io/sink.h"

namespace http {

namespace {

// Appends a header value with CR and LF as blanks and blanks trimmed at both ends, so that no
// value can end its line early and smuggle in a header or the body.
void appendCleanValue(std::string& out, std::string_view value) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  std::size_t first = 0, last = value.size();
  while (first < last && blank(value[first])) ++first;
  while (last > first && blank(value[last - 1])) --last;
  for (std::size_t i = first; i < last; ++i) {
    char c = value[i];
    out += (c == '\r' || c == '\n') ? ' ' : c;
  }
}

void appendHeaderLines(std::string& out, std::string_view name, const std::vector<std::string>& values) {
  if (!ValidHeaderFieldName(name)) return;
  for (const auto& value : values) {
    out += name;
    out += ": ";
    appendCleanValue(out, value);
    out += "\r\n";
  }
}

}  // namespace

bool ValidHeaderFieldName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), IsTokenChar);
}

std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

std::string ResponseHead(const Response& response) {
  std::string text;
  text += "HTTP/1.1 ";
  std::string code = std::to_string(response.Status);
  if (response.Status >= 0 && code.size() < 3) code.insert(0, 3 - code.size(), '0');
  text += code;
  text += ' ';
  text += StatusText(response.Status);
  text += "\r\nConnection: close\r\n";
  // The table is ordered by name in byte order; "X-Request-Id" always carries the transaction
  // identifier, in its place in that order, whatever the table holds under that name.
  const std::vector<std::string> requestID{response.TransactionID};
  bool requestIDWritten = false;
  for (const auto& [name, values] : response.Headers) {
    if (!requestIDWritten && std::string_view(name) > HeaderRequestID) {
      appendHeaderLines(text, HeaderRequestID, requestID);
      requestIDWritten = true;
    }
    if (name == HeaderRequestID) continue;
    appendHeaderLines(text, name, values);
  }
  if (!requestIDWritten) appendHeaderLines(text, HeaderRequestID, requestID);
  text += "\r\n";
  return text;
}

errors::Error WriteResponse(Response& response, io::Writer& out) {
  std::string text = ResponseHead(response);
  if (response.WriteBody) {
    // The head and the first part of the body leave together; the rest follows buffer by buffer.
    io::Sink sink(out);
    sink.Write(text);
    std::string().swap(text);
    const errors::Error bodyErr = response.WriteBody(sink);
    const errors::Error writeErr = sink.Flush();
    return writeErr ? writeErr : bodyErr;
  }
  if (response.Body) {
    if (errors::Error err = io::ReadAll(*response.Body, text)) return err;
  }
  return out.Write(text);
}

}  // namespace http
