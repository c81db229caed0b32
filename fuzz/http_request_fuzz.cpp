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
#include "http/raw.h"
#include "http/server.h"
#include "http/exchange.h"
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
  protocol::Headers headers;
  std::string body;
  std::string bodyError;
  std::string route;  // the matched template; "" when none matched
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
    if (line.substr(0, colon) == protocol::HeaderRequestID) ++requestIDLines;
    lineStart = lineEnd + 2;
  }
  FUZZ_CHECK(requestIDLines == 1);
}

// The handler's intake of a received request, up to where preparation would begin: the time
// limit, the task input from the header or the body, its Base64 and JSON decoding and the task
// checks. Nothing here may fail other than with an error value.
void intake(protocol::Request& req) {
  static const task::TaskContext ctx = [] {
    logger::Config quiet;
    quiet.LogLevel = logger::OFF;
    quiet.Destination = logger::DISCARD;
    auto [log, err] = logger::Update(quiet);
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

// One exchange with a literal route and one with a path variable, made once: building the
// variable's expression costs far more than reading a request. Each input gets fresh streams.
protocol::Server& server() {
  static const std::shared_ptr<protocol::Server> exchange = [] {
    auto s = http::GetServer(nullptr, nullptr);
    auto noop = [](protocol::Request&) { return std::pair<std::shared_ptr<protocol::Response>, errors::Error>{}; };
    s->RegisterRoutes({std::make_shared<protocol::Route>(protocol::Route{"/scripting/command", noop}),
                       std::make_shared<protocol::Route>(protocol::Route{"/plugin/{name}/run", noop})});
    return s;
  }();
  return *exchange;
}

outcome exchange(std::shared_ptr<io::Reader> in, std::size_t bodyPiece, std::size_t inputSize) {
  outcome o;
  auto out = std::make_shared<io::StringWriter>();
  protocol::Server& srv = server();
  srv.SetReqRespStream(std::move(in), out);

  auto [req, err] = srv.ReceiveRequest();
  protocol::Response res;
  if (err) {
    o.error = err.Text();
    FUZZ_CHECK(!o.error.empty());
    FUZZ_CHECK(req == nullptr);
    res.SetError(500, err);
    FUZZ_CHECK(!srv.SendResponse(res));
    o.written = out->Data();
    checkResponse(o.written, o.written.substr(o.written.find("\r\n\r\n") + 4), "HTTP/1.1 500 Internal Server Error\r\n");
    return o;
  }
  FUZZ_CHECK(req != nullptr);
  FUZZ_CHECK(req->Body != nullptr);
  o.path = req->Path;
  o.headers = req->Headers;
  if (req->Route) o.route = req->Route->Path;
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
  res.TransactionID = req->Headers.GetKeyValue(protocol::HeaderRequestID);
  res.Body = std::make_shared<io::StringReader>(o.body);
  FUZZ_CHECK(!srv.SendResponse(res));
  o.written = out->Data();
  checkResponse(o.written, o.body, "HTTP/1.1 200 OK\r\nConnection: close\r\n");
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t piece = 1 + size % 7;

  const outcome whole = exchange(std::make_shared<io::StringReader>(input), 65536, size);
  const outcome pieces = exchange(std::make_shared<pieceReader>(input, piece), piece, size);

  FUZZ_CHECK(whole.error == pieces.error);
  FUZZ_CHECK(whole.path == pieces.path);
  FUZZ_CHECK(whole.headers == pieces.headers);
  FUZZ_CHECK(whole.body == pieces.body);
  FUZZ_CHECK(whole.bodyError == pieces.bodyError);
  FUZZ_CHECK(whole.route == pieces.route);
  return 0;
}
