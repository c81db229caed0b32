#include "http/exchange.h"

#include "support/encoding/base64.h"
#include "support/format/format.h"

namespace http {

std::shared_ptr<Request> NewRequest() { return std::make_shared<Request>(); }

std::shared_ptr<Response> NewResponse() { return std::make_shared<Response>(); }

namespace {

// Appends the whole body of `response` to `out`, consuming it; what was read before a failure
// stays in `out` (the error response keeps that much of an old body).
errors::Error appendBody(Response& response, std::string& out) {
  if (response.WriteBody) {
    io::StringWriter written;
    errors::Error err;
    {
      io::Sink sink(written);
      err = response.WriteBody(sink);
      if (errors::Error flushErr = sink.Flush(); !err) err = flushErr;
    }
    response.WriteBody = nullptr;
    out += written.Data();
    return err;
  }
  if (!response.Body) return {};
  return io::ReadAll(*response.Body, out);
}

}  // namespace

errors::Result<std::string> ReadBody(Response& response) {
  std::string body;
  if (errors::Error err = appendBody(response, body)) return err;
  return body;
}

bool Request::HasHeader(std::string_view key) const {
  return Headers.find(key) != Headers.end() || LargeHeaders.values.find(key) != LargeHeaders.values.end();
}

std::string_view Request::HeaderValue(std::string_view key) const {
  if (auto it = Headers.find(key); it != Headers.end()) {
    return it->second.empty() ? std::string_view() : std::string_view(it->second.front());
  }
  if (auto it = LargeHeaders.values.find(key); it != LargeHeaders.values.end() && !it->second.empty()) {
    return it->second.front();
  }
  return {};
}

void Response::SetError(ResponseStatus status, const errors::Error& err) {
  Status = status;
  Headers.SetKeyValue(HeaderPluginErrorCode, err.Text());
  Headers.SetKeyValue(HeaderContentType, "text/plain");
  std::string text = format::Sprintf("%+v", err);
  if (Body || WriteBody) {
    // Whatever could be read of the old body is kept; the error response must go out even when
    // the old body's stream has failed.
    std::string old;
    (void)appendBody(*this, old);
    text += "\nContent (Base64 Encoded):\n";
    encoding::AppendBase64(text, old);
  }
  Body = std::make_shared<io::StringReader>(std::move(text));
}

}  // namespace http
