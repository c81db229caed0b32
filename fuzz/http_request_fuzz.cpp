// The request as the broker writes it on standard input: the head is read and routed, the body
// read to its end, and a response built from the request's headers is written out. The same
// bytes are read twice, once whole and once in small pieces: how the stream happens to be cut
// must change nothing.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "check.h"
#include "support/encoding/base64.h"
#include "support/io/buffer.h"
#include "support/io/io.h"
#include "http/exchange.h"
#include "http/request.h"
#include "http/response.h"
#include "logger/logger.h"
#include "task/decode.h"
#include "app/config.h"
#include "task/intake.h"
#include "task/messages.h"

namespace {

// Gives at most `piece` bytes per read, as a pipe often does.
class pieceReader final : public io::Reader {
 public:
  pieceReader(std::string data, std::size_t piece) : inner_(std::move(data)), piece_(piece) {}
  std::size_t Read(char* buf, std::size_t n, errors::Error& err) override {
    return inner_.Read(buf, std::min(n, piece_), err);
  }

 private:
  io::StringReader inner_;
  std::size_t piece_;
};

struct outcome {
  std::string error;
  std::string path;
  http::Headers headers;
  std::string body;
  std::string bodyError;
  bool routed = false;  // whether the path matched the template
  std::string written;
};

// The serialised response must be one head, its blank line, then exactly the body: no value may
// end its line early or add a line of its own.
void checkResponse(const std::string& written, std::string_view body, std::string_view statusLine) {
  FUZZ_CHECK(written.starts_with(statusLine));
  const std::size_t headEnd = written.find("\r\n\r\n");
  FUZZ_CHECK(headEnd != std::string::npos);
  FUZZ_CHECK(std::string_view(written).substr(headEnd + 4) == body);
  const std::string_view head = std::string_view(written).substr(0, headEnd + 2);
  std::size_t requestIDLines = 0;
  std::size_t lineStart = head.find("\r\n") + 2;
  while (lineStart < head.size()) {
    const std::size_t lineEnd = head.find("\r\n", lineStart);
    FUZZ_CHECK(lineEnd != std::string_view::npos);
    const std::string_view line = head.substr(lineStart, lineEnd - lineStart);
    FUZZ_CHECK(line.find_first_of("\r\n") == std::string_view::npos);
    const std::size_t colon = line.find(": ");
    FUZZ_CHECK(colon != std::string_view::npos);
    FUZZ_CHECK(http::ValidHeaderFieldName(line.substr(0, colon)));
    if (line.substr(0, colon) == http::HeaderRequestID) ++requestIDLines;
    lineStart = lineEnd + 2;
  }
  FUZZ_CHECK(requestIDLines == 1);
}

// The handler's intake of a received request, up to where preparation would begin: the time
// limit, the task input from the header or the body, its Base64 and JSON decoding and the task
// checks. Nothing here may fail other than with an error value.
void intake(http::Request& req) {
  static const task::TaskContext ctx = [] {
    logger::Config quiet;
    quiet.LogLevel = logger::OFF;
    quiet.Destination = logger::DISCARD;
    auto log = logger::Update(quiet).Value();
    auto cfg = std::make_shared<app::ScriptingPluginConfig>();
    cfg->ScriptTimeout = "10m";
    return task::TaskContext{cfg, log, "", std::string(task::kDefaultBaseFolder)};
  }();
  // A zero limit would kill every script at once; an unreadable or zero header falls back.
  FUZZ_CHECK(task::TaskTimeLimit(ctx, req).count() != 0);
  io::Buffer bodyText;
  auto input = task::ExtractTaskInput(req, bodyText);
  if (!input || input->empty()) return;
  auto task = task::DecodeTaskInput(*input);
  if (!task) return;
  (void)task::ValidateRequest(*task);
}

errors::Error readBody(io::Reader& body, std::size_t piece, std::string& out) {
  std::string buf(piece, '\0');
  for (;;) {
    errors::Error err;
    const std::size_t n = body.Read(buf.data(), buf.size(), err);
    FUZZ_CHECK(n <= buf.size());
    out.append(buf.data(), n);
    if (err) return err;
    if (n == 0) return {};
  }
}

outcome exchange(std::shared_ptr<io::Reader> in, std::string_view routeTemplate, std::size_t bodyPiece,
                 std::size_t inputSize) {
  outcome o;
  io::StringWriter out;
  auto received = http::ReceiveRequest(std::move(in), routeTemplate);
  http::Response res;
  if (!received) {
    o.error = received.Err().Text();
    FUZZ_CHECK(!o.error.empty());
    res.SetError(500, received.Err());
    FUZZ_CHECK(!http::WriteResponse(res, out));
    o.written = out.Data();
    checkResponse(o.written, o.written.substr(o.written.find("\r\n\r\n") + 4),
                  "HTTP/1.1 500 Internal Server Error\r\n");
    return o;
  }
  http::Request* req = &*received;
  FUZZ_CHECK(req->Body != nullptr);
  o.path = req->Path;
  o.headers = req->Headers;
  o.routed = req->Routed;
  for (const auto& [name, values] : req->Headers) FUZZ_CHECK(http::CanonicalHeaderKey(name) == name);
  // An accepted head frames its body one way only and holds no more fields than the limit.
  std::size_t fields = 0;
  for (const auto& [name, values] : req->Headers) fields += values.size();
  for (const auto& [name, values] : req->LargeHeaders.values) fields += values.size();
  FUZZ_CHECK(fields <= http::kMaxHeadFields);
  FUZZ_CHECK(!(req->HasHeader("Transfer-Encoding") && req->HasHeader("Content-Length")));

  if (errors::Error bodyErr = readBody(*req->Body, bodyPiece, o.body)) o.bodyError = bodyErr.Text();
  // A body can only shrink in decoding (chunk framing goes), never grow beyond the input.
  FUZZ_CHECK(o.body.size() <= inputSize);
  // A finished or failed body stays that way.
  {
    char probe[16];
    errors::Error again;
    FUZZ_CHECK(req->Body->Read(probe, sizeof probe, again) == 0);
    FUZZ_CHECK(again.Text() == o.bodyError);
  }

  req->Body = std::make_shared<io::StringReader>(o.body);
  intake(*req);

  res.Headers = req->Headers;
  res.TransactionID = req->Headers.GetKeyValue(http::HeaderRequestID);
  res.Body = std::make_shared<io::StringReader>(o.body);
  FUZZ_CHECK(!http::WriteResponse(res, out));
  o.written = out.Data();
  checkResponse(o.written, o.body, "HTTP/1.1 200 OK\r\nConnection: close\r\n");
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t piece = 1 + size % 7;

  // A literal template, or one with a path variable (whose expression costs far more to build
  // than reading a request), by the input's size.
  const std::string_view routeTemplate = size % 2 == 0 ? "/scripting/command" : "/plugin/{name}/run";
  const outcome whole = exchange(std::make_shared<io::StringReader>(input), routeTemplate, 65536, size);
  const outcome pieces = exchange(std::make_shared<pieceReader>(input, piece), routeTemplate, piece, size);

  FUZZ_CHECK(whole.error == pieces.error);
  FUZZ_CHECK(whole.path == pieces.path);
  FUZZ_CHECK(whole.headers == pieces.headers);
  FUZZ_CHECK(whole.body == pieces.body);
  FUZZ_CHECK(whole.bodyError == pieces.bodyError);
  FUZZ_CHECK(whole.routed == pieces.routed);
  return 0;
}
