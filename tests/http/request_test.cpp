#include "http/request.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cstring>

#include "http/pipe_feed.h"

namespace {

std::string readAll(http::Request& req, errors::Error* errOut = nullptr) {
  std::string out;
  EXPECT_NE(req.Body, nullptr);
  if (!req.Body) return out;
  errors::Error err = io::ReadAll(*req.Body, out);
  if (errOut) *errOut = err;
  else EXPECT_FALSE(err) << err.Text();
  return out;
}

// One request received against the route template; `req` is null when it failed.
struct Received {
  std::shared_ptr<http::Request> req;
  errors::Error err;
};

Received receive(std::shared_ptr<io::Reader> stream, std::string_view routeTemplate = "/scripting/command") {
  auto got = http::ReceiveRequest(std::move(stream), routeTemplate);
  if (!got) return {nullptr, got.Err()};
  return {std::make_shared<http::Request>(std::move(*got)), {}};
}

// Receives one request written to a real pipe.
Received receive(testpipe::Feed& feed, std::string_view routeTemplate = "/scripting/command") {
  return receive(feed.Reader(), routeTemplate);
}

// One request head read from `stream`; `req` is empty when it failed.
struct ReadHead {
  http::ParsedRequest req;
  errors::Error err;
};

ReadHead readHead(std::shared_ptr<io::Reader> stream) {
  auto got = http::ReadRequest(std::move(stream));
  if (!got) return {{}, got.Err()};
  return {std::move(*got), {}};
}

TEST(HttpRequest, ReceivesTheCommandRequest) {
  testpipe::Feed feed({"POST /scripting/command HTTP/1.1\r\nx-request-id: 42\r\n\r\n"});
  Received r = receive(feed);
  ASSERT_FALSE(r.err) << r.err.Text();
  ASSERT_NE(r.req, nullptr);
  EXPECT_EQ(r.req->Path, "/scripting/command");
  EXPECT_EQ(r.req->Headers.size(), 1u);
  EXPECT_EQ(r.req->Headers.GetKeyValues("X-Request-Id"), (std::vector<std::string>{"42"}));
  EXPECT_TRUE(r.req->Routed);
  EXPECT_TRUE(r.req->TransactionID.empty());
  EXPECT_EQ(readAll(*r.req), "");
}

TEST(HttpRequest, RoutingTable) {
  struct Case {
    std::string requestLine;
    std::string wantPath;
    bool wantRoute;
  };
  const Case cases[] = {
      {"POST /scripting/command?a=1 HTTP/1.1", "/scripting/command?a=1", true},
      {"POST /scripting/command? HTTP/1.1", "/scripting/command?", true},
      {"POST /scripting/command/ HTTP/1.1", "/scripting/command/", false},
      {"POST /Scripting/command HTTP/1.1", "/Scripting/command", false},
      {"POST /scripting//command HTTP/1.1", "/scripting//command", false},
      {"POST /scripting/./command HTTP/1.1", "/scripting/./command", false},
      {"POST /scripting/comm%61nd HTTP/1.1", "/scripting/comm%61nd", true},  // matched decoded
      {"POST http://broker/scripting/command?x HTTP/1.1", "/scripting/command?x", true},
      {"GET /scripting/command HTTP/1.1", "/scripting/command", true},
      {"PUT /scripting/command HTTP/1.0", "/scripting/command", true},
      {"DELETE /scripting/command HTTP/1.1", "/scripting/command", true},
      {"BREW /scripting/command HTTP/1.1", "/scripting/command", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requestLine);
    testpipe::Feed feed({c.requestLine + "\r\nHost: x\r\n\r\n"});
    Received r = receive(feed);
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.req->Path, c.wantPath);
    EXPECT_EQ(r.req->Routed, c.wantRoute);
  }
}

TEST(HttpRequest, EmptyTemplateRoutesNothingAndIsNoError) {
  testpipe::Feed feed({"POST /scripting/command HTTP/1.1\r\n\r\n"});
  Received r = receive(feed, "");
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_FALSE(r.req->Routed);
}

TEST(HttpRequest, HeaderNamesCanonicalAndEveryValueKept) {
  testpipe::Feed feed(
      {"POST /scripting/command HTTP/1.1\r\ncontent-TYPE: text/plain\r\nX-FOO-bar: 1\r\nx-foo-BAR:  2 \r\n"
       "quillaris-plugin-task-input: abc=\r\nX-Empty:\r\n\r\n"});
  Received r = receive(feed);
  ASSERT_FALSE(r.err) << r.err.Text();
  const http::Headers want{{"Content-Type", {"text/plain"}},
                               {"X-Foo-Bar", {"1", "2"}},
                               {"Quillaris-Plugin-Task-Input", {"abc="}},
                               {"X-Empty", {""}}};
  EXPECT_EQ(r.req->Headers, want);
}

TEST(HttpRequest, BadInputTable) {
  struct Case {
    const char* name;
    std::string input;
    std::string wantErr;
  };
  const Case cases[] = {
      {"empty stream", "", "EOF"},
      {"cut in the request line", "POST /scripting/comm", "unexpected EOF"},
      {"cut in the head", "POST /scripting/command HTTP/1.1\r\nA: b\r\n", "unexpected EOF"},
      {"bad method", "P(ST /x HTTP/1.1\r\n\r\n", "bad method"},
      {"no target", "POST  HTTP/1.1\r\n\r\n", "bad target"},
      {"bad version", "POST /x HTTP/2.0\r\n\r\n", "bad version"},
      {"not http", "hello\r\n\r\n", "bad method"},
      {"blank in a field name", "POST /x HTTP/1.1\r\nBad Name: v\r\n\r\n", "bad field"},
      {"field without colon", "POST /x HTTP/1.1\r\nNoColon\r\n\r\n", "bad field"},
      {"bad Content-Length", "POST /x HTTP/1.1\r\nContent-Length: 12a\r\n\r\n", "bad Content-Length"},
      {"two Content-Lengths", "POST /x HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
       "bad Content-Length"},
      {"bad escape in the path", "POST /a%zz HTTP/1.1\r\n\r\n", "invalid URL escape \"%zz\""},
      {"escape cut at the end", "POST /a%4 HTTP/1.1\r\n\r\n", "invalid URL escape \"%4\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testpipe::Feed feed({c.input});
    Received r = receive(feed);
    EXPECT_EQ(r.req, nullptr);
    EXPECT_EQ(r.err.Text(), c.wantErr);
  }
}

// How the head frames the body: a Transfer-Encoding must name chunked as its last coding and may
// not stand beside a Content-Length, in either order; a body framed any other way has no end the
// reader could be sure of. Sound framings are read as they were.
TEST(HttpRequest, FramingTable) {
  struct Case {
    const char* name;
    std::string fields;
    std::string wantErr;   // "" when the head is read
    std::string wantBody;  // the body then read from "5\r\nWorld\r\n0\r\n\r\n" or "World"
  };
  const char* withoutChunked = "Transfer-Encoding without chunked as its last coding";
  const char* withLength = "Content-Length with Transfer-Encoding";
  const Case cases[] = {
      {"identity, then Content-Length", "Transfer-Encoding: identity\r\nContent-Length: 5\r\n", withLength, ""},
      {"gzip, then Content-Length", "Transfer-Encoding: gzip\r\nContent-Length: 5\r\n", withLength, ""},
      {"Content-Length, then identity", "Content-Length: 5\r\nTransfer-Encoding: identity\r\n", "bad Transfer-Encoding",
       ""},
      {"Content-Length, then chunked", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", "bad Transfer-Encoding",
       ""},
      {"chunked, then Content-Length", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", "bad Content-Length", ""},
      {"an unknown coding", "Transfer-Encoding: pigeons\r\n", withoutChunked, ""},
      {"chunked before another coding", "Transfer-Encoding: chunked, deflate\r\n", withoutChunked, ""},
      {"a coding named like two", "Transfer-Encoding: chunkedchunked\r\n", withoutChunked, ""},
      {"no coding", "Transfer-Encoding:\r\n", withoutChunked, ""},
      {"chunked, then an empty field after another", "Transfer-Encoding: gzip\r\nTransfer-Encoding:\r\n",
       withoutChunked, ""},
      {"chunked, then another field", "Transfer-Encoding: chunked\r\nTransfer-Encoding: deflate\r\n",
       "bad Transfer-Encoding", ""},
      {"not a list", "Transfer-Encoding: chunked abc\r\n", "bad Transfer-Encoding", ""},
      {"a folded line after chunked", "Transfer-Encoding: chunked\r\n  abc\r\n", "bad Transfer-Encoding", ""},
      {"a quoted coding", "Transfer-Encoding: \"chunked\"\r\n", "bad Transfer-Encoding", ""},
      {"a parameter the parser cannot read past", "Transfer-Encoding: gzip;level=\"9\", chunked\r\n",
       "bad Transfer-Encoding", ""},
      {"a parameter without a value", "Transfer-Encoding: gzip;level, chunked\r\n", "bad Transfer-Encoding", ""},
      {"chunked last", "Transfer-Encoding: deflate, chunked\r\n", "", "World"},
      {"chunked last, in a field of its own", "Transfer-Encoding: deflate\r\nTransfer-Encoding: chunked\r\n", "",
       "World"},
      {"chunked in capitals, among empty elements", "transfer-encoding: , CHUNKED ,\r\n", "", "World"},
      {"chunked with an empty parameter", "Transfer-Encoding: chunked;\r\n", "", "World"},
      {"Content-Length alone", "Content-Length: 5\r\n", "", "World"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool chunked = c.fields.find("hunked") != std::string::npos || c.fields.find("HUNKED") != std::string::npos;
    testpipe::Feed feed({"POST /scripting/command HTTP/1.1\r\nHost: x\r\n" + c.fields + "\r\n" +
                         (chunked ? "5\r\nWorld\r\n0\r\n\r\n" : "World")});
    Received r = receive(feed);
    EXPECT_EQ(r.err.Text(), c.wantErr);
    if (c.wantErr.empty()) {
      ASSERT_NE(r.req, nullptr);
      EXPECT_EQ(readAll(*r.req), c.wantBody);
    } else {
      EXPECT_TRUE(r.req == nullptr) << "a request came back";
    }
  }
}

// A head may have kMaxHeadFields fields and no more, whatever their size; one more is refused as
// soon as it is seen, also at the start of a head that has not ended yet.
TEST(HttpRequest, FieldsUpToTheLimit) {
  auto fieldLines = [](std::size_t n) {
    std::string lines;
    for (std::size_t i = 0; i < n; ++i) lines += "F" + std::to_string(i) + ": v\r\n";
    return lines;
  };
  const std::string start = "POST /scripting/command HTTP/1.1\r\n";
  {
    testpipe::Feed feed({start + fieldLines(http::kMaxHeadFields - 1) + "X-Request-Id: 7\r\n\r\n"});
    Received r = receive(feed);
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.req->Headers.size(), http::kMaxHeadFields);
    EXPECT_EQ(r.req->Headers.GetKeyValue("X-Request-Id"), "7");
  }
  {
    testpipe::Feed feed({start + fieldLines(http::kMaxHeadFields) + "X-Request-Id: 7\r\n\r\n"});
    Received r = receive(feed);
    EXPECT_EQ(r.req, nullptr);
    EXPECT_EQ(r.err.Text(), "too many header fields");
  }
  {
    // Tiny lines of one name, the rest of the head held back: the verdict comes without it (once
    // the line after the field over the limit has begun, which shows that no folded line follows).
    std::string tiny;
    for (std::size_t i = 0; i <= http::kMaxHeadFields; ++i) tiny += "a:\r\n";
    tiny += "b";
    testpipe::Feed feed({start + tiny, "X-T: " + std::string(1 << 20, 'T') + "\r\n\r\n"});
    Received r = receive(feed);
    EXPECT_EQ(r.err.Text(), "too many header fields");
    EXPECT_FALSE(feed.LateRelease()) << "the verdict waited for more input";
  }
  {
    // Behind a value large enough to be kept apart from the fields, the count is the same.
    testpipe::Feed feed({start + "X-T: " + std::string(http::kLargeHeaderValue, 'T') + "\r\n" +
                         fieldLines(http::kMaxHeadFields) + "\r\n"});
    Received r = receive(feed);
    EXPECT_EQ(r.err.Text(), "too many header fields");
  }
}

TEST(HttpRequest, BadStartIsReportedWithoutWaitingForTheRest) {
  const std::pair<std::string, std::string> cases[] = {
      {"P(ST /x HTTP/1.1\r\n", "bad method"},
      {"POST /x HTTP/1.1\r\nBad Name: v\r\n", "bad field"},
      {"POST /x HTTP/1.1\nHost: x\n", "bad version"},
  };
  for (const auto& [start, wantErr] : cases) {
    SCOPED_TRACE(start);
    testpipe::Feed feed({start, "More: x\r\n\r\n"});
    Received r = receive(feed);
    EXPECT_EQ(r.err.Text(), wantErr);
    EXPECT_FALSE(feed.LateRelease()) << "the error waited for more input";
  }
}

// An unfinished head that ends in the start of a long value (the Base64 task) is judged early
// without the parser walking that value: the verdict must be the parser's own all the same, for
// faults before the value, in its name, or among its bytes, and a sound start must wait.
TEST(HttpRequest, UnfinishedLongValueGetsTheParsersEarlyVerdict) {
  const std::string q(3000, 'Q');
  auto with = [&](std::size_t at, std::string_view bytes) { return std::string(q).insert(at, bytes); };
  struct Case {
    const char* name;
    std::string start;
    const char* err;  // "" when the head must wait for the rest
  };
  const Case cases[] = {
      {"a sound start", "POST /x HTTP/1.1\r\nA: b\r\nX-T: " + q, ""},
      {"blanks, tabs and high bytes", "POST /x HTTP/1.1\r\nX-T: \t " + with(9, "\t \xc3\xa9:"), ""},
      {"a folded line", "POST /x HTTP/1.1\r\nA: b\r\n c:" + q, ""},
      {"a short version", "GET / H\r\nX-T: " + q, "bad version"},
      {"a bad method", "P(ST / HTTP/1.1\r\nX-T: " + q, "bad method"},
      {"a bad name", "POST /x HTTP/1.1\r\nBad Name: " + q, "bad field"},
      {"a bad field before", "POST /x HTTP/1.1\r\nNoColon\r\nX-T: " + q, "bad field"},
      {"a control byte in the value", "POST /x HTTP/1.1\r\nX-T: " + with(2000, "\x01"), "bad value"},
      {"DEL in the value", "POST /x HTTP/1.1\r\nX-T: " + with(30, "\x7f"), "bad value"},
      {"a bare carriage return in the value", "POST /x HTTP/1.1\r\nX-T: " + with(100, "\rZ"), "bad line ending"},
      {"a line feed alone in the value", "POST /x HTTP/1.1\r\nX-T: " + with(100, "\nZ"), "bad value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testpipe::Feed feed({c.start, "\r\n\r\n"});
    if (*c.err == '\0') {
      // The head goes on once the rest is let through, not before.
      std::thread release([&feed] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        feed.Release(2);
      });
      Received r = receive(feed);
      release.join();
      EXPECT_FALSE(r.err) << r.err.Text();
    } else {
      Received r = receive(feed);
      EXPECT_EQ(r.req, nullptr);
      EXPECT_EQ(r.err.Text(), c.err);
    }
    EXPECT_FALSE(feed.LateRelease()) << "the verdict waited for more input";
  }
}

// A head whose blank line has come but whose version is too short to be "HTTP/1.x": the verdict
// is given at once and is the same whether body bytes came with the head, came later, or never.
TEST(HttpRequest, EndedButUnfinishableHeadIsJudgedAtOnceWhateverFollows) {
  const std::string heads[] = {"POST /plugin/1crip/run&?x 372\r\n\r\n", "GET / H\r\n\r\n",
                               "POST /x HTTP/1.1\r\nA: b\r\n\r\n"};
  for (const std::string& head : heads) {
    const bool valid = head.find("HTTP/1.1") != std::string::npos;
    const std::vector<std::vector<std::string>> feeds = {{head}, {head + "eyJlcccccccc"}, {head, "eyJlcccccccc"}};
    for (const auto& pieces : feeds) {
      SCOPED_TRACE(::testing::PrintToString(pieces));
      testpipe::Feed feed(pieces);
      Received r = receive(feed);
      if (valid) {
        EXPECT_FALSE(r.err) << r.err.Text();
      } else {
        EXPECT_EQ(r.req, nullptr);
        EXPECT_EQ(r.err.Text(), "malformed request head");
      }
      EXPECT_FALSE(feed.LateRelease()) << "the head waited for more input";
    }
  }
}

TEST(HttpRequest, HeaderValueOfSeveralMegabytesIsAccepted) {
  std::string value(6 << 20, 'Q');
  for (std::size_t i = 0; i < value.size(); i += 4099) value[i] = static_cast<char>('a' + i % 26);
  testpipe::Feed feed({"POST /scripting/command HTTP/1.1\r\nQuillaris-Plugin-Task-Input: " + value +
                       "\r\nX-Request-Id: 7\r\nContent-Length: 4\r\n\r\nbody"});
  Received r = receive(feed);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_TRUE(r.req->HasHeader("Quillaris-Plugin-Task-Input"));
  EXPECT_TRUE(r.req->HeaderValue("Quillaris-Plugin-Task-Input") == value);
  EXPECT_EQ(r.req->Headers.count("Quillaris-Plugin-Task-Input"), 0u) << "a large value is not copied into the table";
  EXPECT_EQ(r.req->Headers.GetKeyValue("X-Request-Id"), "7");
  EXPECT_EQ(readAll(*r.req), "body");
  r.req->ReleaseHead();
  EXPECT_FALSE(r.req->HasHeader("Quillaris-Plugin-Task-Input"));
}

// A header with a large value keeps all its values, small ones too, in order, beside the
// others; just below the size a value is copied as before.
TEST(HttpRequest, LargeHeaderValuesStayInTheHeadWithTheirSiblings) {
  const std::string large(http::kLargeHeaderValue, 'L'), small(http::kLargeHeaderValue - 1, 's');
  testpipe::Feed feed({"POST /p HTTP/1.1\r\nx-big: first\r\nX-Small: " + small + "\r\nX-Big: " + large +
                       "\r\nx-big: \r\nContent-Length: 5\r\n\r\nhello"});
  Received r = receive(feed);
  ASSERT_FALSE(r.err) << r.err.Text();
  ASSERT_EQ(r.req->LargeHeaders.values.count("X-Big"), 1u);
  const auto& big = r.req->LargeHeaders.values.at("X-Big");
  ASSERT_EQ(big.size(), 3u);
  EXPECT_EQ(big[0], "first");
  EXPECT_TRUE(big[1] == large);
  EXPECT_EQ(big[2], "");
  EXPECT_EQ(r.req->Headers.count("X-Big"), 0u);
  EXPECT_EQ(r.req->HeaderValue("X-Big"), "first");
  EXPECT_TRUE(r.req->Headers.GetKeyValue("X-Small") == small);
  EXPECT_EQ(readAll(*r.req), "hello") << "the body goes on after the head's buffer was handed over";
}

// Gives the bytes of a text in pieces of a fixed size, as a pipe may.
class PieceStream final : public io::Reader {
 public:
  PieceStream(std::string data, std::size_t piece) : inner_(std::move(data)), piece_(piece) {}
  std::size_t Read(char* buf, std::size_t n, errors::Error& err) override {
    return inner_.Read(buf, std::min(n, piece_), err);
  }

 private:
  io::StringReader inner_;
  std::size_t piece_;
};

// Heads on both sides of the read buffer's first 64 KiB and of its growth, with and without a
// large value, and a body of more than that after them, read in pieces of several sizes: every
// header and every body byte arrive as sent.
TEST(HttpRequest, HeadsAndBodiesAcrossTheReadBuffersSizes) {
  const std::size_t k = 1024;
  std::string body(200 * k, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i * 7) % 26);
  for (std::size_t headBytes : {1 * k, 64 * k - 100, 64 * k, 64 * k + 100, 130 * k, 300 * k}) {
    for (bool largeValue : {false, true}) {
      if (largeValue && headBytes < http::kLargeHeaderValue + 100) continue;
      for (std::size_t piece : {std::size_t{4093}, 64 * k, std::size_t{1} << 20}) {
        SCOPED_TRACE(testing::Message() << headBytes << " bytes of head, large value " << largeValue << ", pieces of "
                                        << piece);
        // Values of 30 KiB or one large one fill the head to about `headBytes`.
        std::vector<std::pair<std::string, std::string>> fields;
        std::string head = "POST /scripting/command HTTP/1.1\r\nX-Request-Id: r\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n";
        const std::size_t fill = headBytes > head.size() + 64 ? headBytes - head.size() - 64 : 1;
        if (largeValue) {
          fields.emplace_back("X-Large", std::string(fill, 'L'));
        } else {
          for (std::size_t made = 0, i = 0; made < fill; ++i) {
            const std::size_t n = std::min<std::size_t>(30 * k, fill - made);
            fields.emplace_back("X-Part-" + std::to_string(i), std::string(n, static_cast<char>('A' + i % 26)));
            made += n;
          }
        }
        for (const auto& [name, value] : fields) head += name + ": " + value + "\r\n";
        head += "\r\n";

        auto [req, err] = receive(std::make_shared<PieceStream>(head + body, piece));
        ASSERT_FALSE(err) << err.Text();
        EXPECT_EQ(req->HeaderValue("X-Request-Id"), "r");
        for (const auto& [name, value] : fields) EXPECT_TRUE(req->HeaderValue(name) == value) << name;
        const std::string got = readAll(*req);
        EXPECT_EQ(got.size(), body.size());
        EXPECT_TRUE(got == body);
      }
    }
  }
}

// Produces a request head whose one header never ends.
class EndlessHead final : public io::Reader {
 public:
  std::size_t Read(char* buf, std::size_t n, errors::Error&) override {
    std::size_t i = 0;
    for (; i < n && prefixPos_ < kPrefix.size(); ++i) buf[i] = kPrefix[prefixPos_++];
    std::memset(buf + i, 'x', n - i);
    given_ += n;
    return n;
  }
  std::size_t given_ = 0;

 private:
  static constexpr std::string_view kPrefix = "POST / HTTP/1.1\r\nX: ";
  std::size_t prefixPos_ = 0;
};

TEST(HttpRequest, HeadBeyondTheLimitFailsInsteadOfGrowingWithoutEnd) {
  auto endless = std::make_shared<EndlessHead>();
  auto [parsed, err] = readHead(endless);
  EXPECT_EQ(err.Text(), "header limit exceeded");
  EXPECT_GE(endless->given_, std::size_t{http::kMaxHeadBytes});
  EXPECT_LE(endless->given_, std::size_t{http::kMaxHeadBytes} * 2);
}

TEST(HttpRequest, BodyIsLeftOnTheStreamUntilRead) {
  struct Case {
    const char* name;
    std::string head, body, want;
  };
  const Case cases[] = {
      {"content length", "Content-Length: 11\r\n", "hello world and more", "hello world"},
      {"chunked", "Transfer-Encoding: chunked\r\n", "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\nTrailer: t\r\n\r\nafter",
       "hello world"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testpipe::Feed feed({"POST /scripting/command HTTP/1.1\r\n" + c.head + "\r\n", c.body});
    Received r = receive(feed);
    ASSERT_FALSE(r.err) << r.err.Text();
    // The head came back while the body was still unwritten.
    EXPECT_FALSE(feed.LateRelease());
    EXPECT_FALSE(testpipe::readable(feed.ReadFd())) << "nothing of the body can have been read yet";
    feed.Release(2);
    EXPECT_EQ(readAll(*r.req), c.want);
    EXPECT_EQ(r.req->Headers.count("Trailer"), 0u);
  }
}

TEST(HttpRequest, BodyBytesReadWithTheHeadAreKept) {
  struct Case {
    const char* name;
    std::string request, want;
    std::size_t readSize;
  };
  const std::string head = "POST /scripting/command HTTP/1.1\r\n";
  const Case cases[] = {
      {"content length, large reads", head + "Content-Length: 5\r\n\r\nhelloEXTRA", "hello", 4096},
      {"content length, one byte at a time", head + "Content-Length: 5\r\n\r\nhelloEXTRA", "hello", 1},
      {"chunked, one byte at a time", head + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       "abcde", 1},
      {"chunked, reads across chunks", head + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       "abcde", 4},
      {"neither framing", head + "\r\nleftover", "", 4096},
      {"zero length", head + "Content-Length: 0\r\n\r\nleftover", "", 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testpipe::Feed feed({c.request});
    Received r = receive(feed);
    ASSERT_FALSE(r.err) << r.err.Text();
    ASSERT_NE(r.req->Body, nullptr);
    std::string got;
    std::vector<char> buf(c.readSize);
    for (int guard = 0; guard < 1000; ++guard) {
      errors::Error err;
      std::size_t n = r.req->Body->Read(buf.data(), buf.size(), err);
      ASSERT_FALSE(err) << err.Text();
      if (n == 0) break;
      ASSERT_LE(n, buf.size());
      got.append(buf.data(), n);
    }
    EXPECT_EQ(got, c.want);
  }
}

// A stream that gives one byte per read, as a pipe may when the writer writes byte by byte.
class OneByteStream final : public io::Reader {
 public:
  explicit OneByteStream(std::string data) : inner_(std::move(data)) {}
  std::size_t Read(char* buf, std::size_t n, errors::Error& err) override {
    return inner_.Read(buf, n > 0 ? 1 : 0, err);
  }

 private:
  io::StringReader inner_;
};

// The end of a chunked body arriving in the smallest pieces: the parser sees the last chunk
// before the rest of the trailer has come, and bytes after a chunk's data one at a time; the
// verdict is the one the whole body would get.
TEST(HttpRequest, ChunkedBodyEndArrivingByteByByte) {
  struct Case {
    const char* name;
    std::string body, want, wantErr;
  };
  const Case cases[] = {
      {"only the last chunk", "0\r\n\r\n", "", ""},
      {"last chunk with a trailer", "0\r\nX-Trailer: v\r\n\r\n", "", ""},
      {"data, then last chunk and trailer", "3\r\nabc\r\n0;e=1\r\nX-T: v\r\n\r\nafter", "abc", ""},
      {"trailer never ends", "0\r\n{\"executionID\":\"x\"\n\r\n00\r\n", "", "unexpected EOF"},
      {"four bad bytes after a chunk's data", "3\r\nabcWXYZ", "abc", "bad chunk"},
      {"last chunk cut after one trailer byte", "3\r\nabc\r\n0\r\nX", "abc", "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [req, err] = receive(std::make_shared<OneByteStream>(
        "POST /scripting/command HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + c.body));
    ASSERT_FALSE(err) << err.Text();
    errors::Error bodyErr;
    EXPECT_EQ(readAll(*req, &bodyErr), c.want);
    EXPECT_EQ(bodyErr.Text(), c.wantErr);
  }
}

TEST(HttpRequest, BrokenBodiesTable) {
  struct Case {
    const char* name;
    std::string request, wantBytes, wantErr;
  };
  const std::string head = "POST /scripting/command HTTP/1.1\r\n";
  const Case cases[] = {
      {"stream ends inside a content length", head + "Content-Length: 10\r\n\r\nabc", "abc", "unexpected EOF"},
      {"stream ends inside a chunk", head + "Transfer-Encoding: chunked\r\n\r\n5\r\nab", "ab", "unexpected EOF"},
      {"stream ends before the last chunk", head + "Transfer-Encoding: chunked\r\n\r\n2\r\nab\r\n", "ab",
       "unexpected EOF"},
      {"bad chunk size", head + "Transfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n", "", "bad chunk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testpipe::Feed feed({c.request});
    Received r = receive(feed);
    ASSERT_FALSE(r.err) << r.err.Text();
    errors::Error err;
    EXPECT_EQ(readAll(*r.req, &err), c.wantBytes);
    EXPECT_EQ(err.Text(), c.wantErr);
    // The failure sticks.
    char b;
    errors::Error again;
    EXPECT_EQ(r.req->Body->Read(&b, 1, again), 0u);
    EXPECT_EQ(again.Text(), c.wantErr);
  }
}

// Large values are checked apart from the parser and shown to it cut short; the verdict on the
// head must be the parser's own whatever the large value holds or whatever surrounds it.
TEST(HttpReadRequest, HeadsWithLargeValuesGetTheParsersVerdict) {
  const std::string big(http::kLargeHeaderValue + 4464, 'Q');
  auto with = [&](std::size_t at, char c) {
    std::string v = big;
    v[at] = c;
    return v;
  };
  struct Case {
    const char* name;
    std::string head;
    const char* err;  // "" for none
  };
  const Case cases[] = {
      {"a control byte deep inside", "POST / HTTP/1.1\r\nX-T: " + with(69000, '\x01') + "\r\n\r\n", "bad value"},
      {"DEL", "POST / HTTP/1.1\r\nX-T: " + with(100, '\x7f') + "\r\n\r\n", "bad value"},
      {"a line feed alone", "POST / HTTP/1.1\r\nX-T: " + with(5000, '\n') + "\r\n\r\n", "bad value"},
      {"an interpreted field", "POST / HTTP/1.1\r\nContent-Length: " + std::string(big.size(), '7') + "\r\n\r\n",
       "bad Content-Length"},
      {"a folded line after it", "POST / HTTP/1.1\r\nX-T: " + big + "\r\n more\r\n\r\n", "header limit exceeded"},
      {"a bad field after it", "POST / HTTP/1.1\r\nX-T: " + big + "\r\nBad Name: v\r\n\r\n", "bad field"},
      {"a bad name", "POST / HTTP/1.1\r\nBad Name: " + big + "\r\n\r\n", "bad field"},
      {"a bare carriage return after it", "POST / HTTP/1.1\r\nX-T: " + big + "\r\rX-U: u\r\n\r\n", "bad line ending"},
      {"blanks, tabs and high bytes", "POST / HTTP/1.1\r\nX-T: \t " + with(7, '\t') + "\xc3\xa9 \t \r\nX-U: u\r\n\r\n",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [req, err] = readHead(std::make_shared<io::StringReader>(c.head));
    EXPECT_EQ(err.Text(), c.err);
  }

  // Values around and between two large ones come back whole, in place.
  const std::string other(http::kLargeHeaderValue, 'o');
  const std::string head = "POST /p?q HTTP/1.1\r\nX-A: a\r\nX-T: \t" + big + " \r\nX-B: b b\r\nx-t: " + other +
                           "\r\nX-T: last\r\nContent-Length: 3\r\n\r\nabc";
  auto [req, err] = readHead(std::make_shared<io::StringReader>(head));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(req.target, "/p?q");
  EXPECT_EQ(req.headers.GetKeyValue("X-A"), "a");
  EXPECT_EQ(req.headers.GetKeyValue("X-B"), "b b");
  ASSERT_EQ(req.largeHeaders.values.count("X-T"), 1u);
  const auto& t = req.largeHeaders.values.at("X-T");
  ASSERT_EQ(t.size(), 3u);
  EXPECT_TRUE(t[0] == big);
  EXPECT_TRUE(t[1] == other);
  EXPECT_EQ(t[2], "last");
  std::string body;
  ASSERT_FALSE(io::ReadAll(*req.body, body));
  EXPECT_EQ(body, "abc");
}

// The parser hands folded values out of a buffer of its own that the next field reuses: each
// must be kept as it was when it came, beside a large value of the same name too.
TEST(HttpReadRequest, FoldedValuesSurviveTheFieldsAfterThem) {
  const std::string big(http::kLargeHeaderValue, 'Q');
  const std::string head =
      "POST / HTTP/1.1\r\nX-A: one\r\n two\r\nX-B: three\r\n\tfour\r\nX-T: f1\r\n f2\r\nX-T: " + big +
      "\r\nX-C: c\r\n\r\n";
  auto [req, err] = readHead(std::make_shared<io::StringReader>(head));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(req.headers.GetKeyValue("X-A"), "one two");
  EXPECT_EQ(req.headers.GetKeyValue("X-B"), "three four");
  EXPECT_EQ(req.headers.GetKeyValue("X-C"), "c");
  ASSERT_EQ(req.largeHeaders.values.count("X-T"), 1u);
  const auto& t = req.largeHeaders.values.at("X-T");
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0], "f1 f2");
  EXPECT_TRUE(t[1] == big);
}

TEST(HttpNames, CanonicalHeaderKey) {
  const std::pair<std::string, std::string> cases[] = {
      {"x-request-id", "X-Request-Id"},
      {"CONTENT-TYPE", "Content-Type"},
      {"quillaris-plugin-task-input", "Quillaris-Plugin-Task-Input"},
      {"a--b", "A--B"},
      {"-x", "-X"},
      {"x_y.z", "X_y.z"},
      {"1abc", "1abc"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(http::CanonicalHeaderKey(in), want) << in;
}

TEST(HttpNames, DecodePath) {
  struct Case {
    std::string in, want, err;
  };
  const Case cases[] = {
      {"/a%20b", "/a b", ""},
      {"/%2Fx%2f", "//x/", ""},
      {"/a+b", "/a+b", ""},
      {"/%zz", "", "invalid URL escape \"%zz\""},
      {"/x%", "", "invalid URL escape \"%\""},
      {"/x%a", "", "invalid URL escape \"%a\""},
  };
  for (const auto& c : cases) {
    auto out = http::DecodePath(c.in);
    EXPECT_EQ(out.Err().Text(), c.err) << c.in;
    EXPECT_EQ(out ? *out : std::string(), c.want) << c.in;
  }
}

}  // namespace
