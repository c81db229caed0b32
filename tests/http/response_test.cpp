#include "http/response.h"

#include <gtest/gtest.h>

#include "http/pipe_feed.h"

namespace {

// Records every write call.
class RecordingWriter final : public io::Writer {
 public:
  errors::Error Write(std::string_view data) override {
    calls.emplace_back(data);
    return {};
  }
  std::string all() const {
    std::string s;
    for (const auto& c : calls) s += c;
    return s;
  }
  std::vector<std::string> calls;
};

class FailingReader final : public io::Reader {
 public:
  std::size_t Read(char* buf, std::size_t n, errors::Error& err) override {
    if (gave_) {
      err = errors::New("read body: broken pipe");
      return 0;
    }
    gave_ = true;
    std::string_view part = "part";
    n = std::min(n, part.size());
    part.copy(buf, n);
    return n;
  }

 private:
  bool gave_ = false;
};

TEST(HttpResponse, SerializeTable) {
  struct Case {
    const char* name;
    http::ResponseStatus status;
    http::Headers headers;
    std::string transactionID;
    std::optional<std::string> body;
    std::string want;
  };
  const std::string start = "Connection: close\r\n";
  const Case cases[] = {
      {"the 200 example",
       200,
       {{"Content-Type", {"text/json"}}},
       "42",
       "{}",
       "HTTP/1.1 200 OK\r\n" + start + "Content-Type: text/json\r\nX-Request-Id: 42\r\n\r\n{}"},
      {"empty transaction identifier replaces a copied one",
       404,
       {{"X-Request-Id", {"7", "8"}}},
       "",
       std::nullopt,
       "HTTP/1.1 404 Not Found\r\n" + start + "X-Request-Id: \r\n\r\n"},
      {"no headers, no body",
       500,
       {},
       "",
       std::nullopt,
       "HTTP/1.1 500 Internal Server Error\r\n" + start + "X-Request-Id: \r\n\r\n"},
      {"empty body", 200, {}, "t", "", "HTTP/1.1 200 OK\r\n" + start + "X-Request-Id: t\r\n\r\n"},
      {"byte order of names, request id in its place",
       200,
       {{"b", {"1"}}, {"Z-Last", {"2"}}, {"a", {"3"}}, {"A", {"4"}}, {"X-Other", {"5"}}},
       "9",
       std::nullopt,
       "HTTP/1.1 200 OK\r\n" + start + "A: 4\r\nX-Other: 5\r\nX-Request-Id: 9\r\nZ-Last: 2\r\na: 3\r\nb: 1\r\n\r\n"},
      {"one line per value, empty lists write nothing",
       200,
       {{"Multi", {"x", "", "y"}}, {"None", {}}},
       "",
       std::nullopt,
       "HTTP/1.1 200 OK\r\n" + start + "Multi: x\r\nMulti: \r\nMulti: y\r\nX-Request-Id: \r\n\r\n"},
      {"line breaks become blanks, ends trimmed",
       200,
       {{"Quillaris-Plugin-Persist-Data", {"  a\r\nInjected: x \t", "\r\n"}}},
       " id\n",
       std::nullopt,
       "HTTP/1.1 200 OK\r\n" + start +
           "Quillaris-Plugin-Persist-Data: a  Injected: x\r\nQuillaris-Plugin-Persist-Data: \r\nX-Request-Id: "
           "id\r\n\r\n"},
      {"invalid names left out",
       200,
       {{"Bad Name", {"1"}}, {"", {"2"}}, {"Colon:", {"3"}}, {"Ok!#$%&'*+-.^_`|~9", {"4"}}, {"Br\r\nk", {"5"}}},
       "",
       std::nullopt,
       "HTTP/1.1 200 OK\r\n" + start + "Ok!#$%&'*+-.^_`|~9: 4\r\nX-Request-Id: \r\n\r\n"},
      {"code without reason phrase", 299, {}, "", std::nullopt, "HTTP/1.1 299 \r\n" + start + "X-Request-Id: \r\n\r\n"},
      {"code below 100 has three digits",
       42,
       {},
       "",
       std::nullopt,
       "HTTP/1.1 042 \r\n" + start + "X-Request-Id: \r\n\r\n"},
      {"binary body written as is",
       200,
       {},
       "",
       std::string("\0\r\n\xff", 4),
       "HTTP/1.1 200 OK\r\n" + start + "X-Request-Id: \r\n\r\n" + std::string("\0\r\n\xff", 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Response resp;
    resp.Status = c.status;
    resp.Headers = c.headers;
    resp.TransactionID = c.transactionID;
    if (c.body) resp.Body = std::make_shared<io::StringReader>(*c.body);
    RecordingWriter w;
    ASSERT_FALSE(http::WriteResponse(resp, w));
    EXPECT_EQ(w.all(), c.want);
    EXPECT_EQ(w.calls.size(), 1u) << "the response goes out in one write";
    EXPECT_EQ(resp.Headers, c.headers) << "the response's own table is left as it was";
  }
}

// A body written while it is sent: the same bytes as the same body given whole, the head and the
// first part of the body in one write, the rest in writes no larger than the sink's buffer.
TEST(HttpResponse, WrittenBodyGivesTheSameBytes) {
  const std::string body = std::string(300000, 'b') + "end";
  http::Response whole;
  whole.Headers = {{"Content-Type", {"text/json"}}};
  whole.TransactionID = "t";
  whole.Body = std::make_shared<io::StringReader>(body);
  RecordingWriter wantWriter;
  ASSERT_FALSE(http::WriteResponse(whole, wantWriter));

  http::Response streamed;
  streamed.Headers = {{"Content-Type", {"text/json"}}};
  streamed.TransactionID = "t";
  int calls = 0;
  streamed.WriteBody = [&](io::Sink& out) {
    ++calls;
    for (std::size_t i = 0; i < 300000; i += 1000) out.Write(std::string_view(body).substr(i, 1000));
    out.Write("end");
    return errors::Error{};
  };
  RecordingWriter w;
  ASSERT_FALSE(http::WriteResponse(streamed, w));
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(w.all() == wantWriter.all());
  ASSERT_GT(w.calls.size(), 1u);
  EXPECT_EQ(w.calls.front().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  for (const auto& call : w.calls) EXPECT_LE(call.size(), io::Sink::kDefaultCapacity);
}

TEST(HttpResponse, WrittenBodyFailureIsGivenBack) {
  http::Response resp;
  resp.WriteBody = [](io::Sink& out) {
    out.Write("part");
    return errors::New("the body could not be made");
  };
  RecordingWriter w;
  EXPECT_EQ(http::WriteResponse(resp, w).Text(), "the body could not be made");
  EXPECT_NE(w.all().find("\r\n\r\npart"), std::string::npos) << "what was made is out";
}

TEST(HttpResponse, BodyReadErrorWritesNothing) {
  http::Response resp;
  resp.Body = std::make_shared<FailingReader>();
  RecordingWriter w;
  EXPECT_EQ(http::WriteResponse(resp, w).Text(), "read body: broken pipe");
  EXPECT_TRUE(w.calls.empty());
}

TEST(HttpResponse, WriteErrorIsGivenBack) {
  class Refusing final : public io::Writer {
   public:
    errors::Error Write(std::string_view) override { return errors::New("write: broken pipe"); }
  } w;
  http::Response resp;
  EXPECT_EQ(http::WriteResponse(resp, w).Text(), "write: broken pipe");
}

TEST(HttpResponse, ReasonPhrases) {
  const std::pair<int, std::string_view> cases[] = {
      {200, "OK"}, {201, "Created"}, {204, "No Content"}, {301, "Moved Permanently"}, {400, "Bad Request"},
      {404, "Not Found"}, {413, "Content Too Large"}, {500, "Internal Server Error"},
      {503, "Service Unavailable"}, {0, ""}, {600, ""}, {-1, ""},
  };
  for (const auto& [code, want] : cases) EXPECT_EQ(http::StatusText(code), want) << code;
}

TEST(HttpResponse, WritesTheResponseToThePipe) {
  testpipe::Drain drain;
  auto resp = http::NewResponse();
  resp->Headers.SetKeyValue("Content-Type", "text/json");
  resp->TransactionID = "42";
  resp->Body = std::make_shared<io::StringReader>("{}");
  ASSERT_FALSE(http::WriteResponse(*resp, *drain.Writer()));
  EXPECT_EQ(drain.Finish(),
            "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/json\r\nX-Request-Id: 42\r\n\r\n{}");
}

}  // namespace
