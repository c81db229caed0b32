#include "http/exchange.h"

#include <gtest/gtest.h>

#include <cstring>

#include "support/errors/exception.h"
#include "support/format/format.h"

namespace {

using http::Headers;

std::string readBody(http::Response& r) {
  std::string out;
  if (r.Body == nullptr) {
    ADD_FAILURE() << "no body";
    return out;
  }
  EXPECT_FALSE(io::ReadAll(*r.Body, out));
  return out;
}

// Gives its text in small pieces, then fails instead of ending.
class FailingReader final : public io::Reader {
 public:
  explicit FailingReader(std::string text) : text_(std::move(text)) {}
  std::size_t Read(char* buf, std::size_t n, errors::Error& err) override {
    if (pos_ == text_.size()) {
      err = errors::New("read: connection reset");
      return 0;
    }
    n = std::min<std::size_t>({n, 3, text_.size() - pos_});
    std::memcpy(buf, text_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string text_;
  std::size_t pos_ = 0;
};

TEST(HttpHeaders, Accessors) {
  Headers h;
  h["Empty"] = {};
  h["Two"] = {"a", "b"};
  EXPECT_EQ(h.GetKeyValue("Missing"), "");
  EXPECT_EQ(h.GetKeyValue("Empty"), "");
  EXPECT_EQ(h.GetKeyValue("Two"), "a");
  EXPECT_EQ(h.GetKeyValue("two"), "") << "names are compared exactly";
  EXPECT_TRUE(h.GetKeyValues("Missing").empty());
  EXPECT_EQ(h.GetKeyValues("Two"), (std::vector<std::string>{"a", "b"}));

  h.SetKeyValue("Two", "c");
  EXPECT_EQ(h.GetKeyValues("Two"), (std::vector<std::string>{"c"}));
  h.SetKeyValues("Two", {"x", "y", "z"});
  EXPECT_EQ(h.GetKeyValues("Two"), (std::vector<std::string>{"x", "y", "z"}));
  h.SetKeyValue(http::HeaderRequestID, "42");
  EXPECT_EQ(h.GetKeyValue("X-Request-Id"), "42");
  EXPECT_EQ(h.size(), 3u);
}

TEST(HttpModel, NewRecordsAreEmpty) {
  auto req = http::NewRequest();
  EXPECT_TRUE(req->Path.empty());
  EXPECT_TRUE(req->Headers.empty());
  EXPECT_EQ(req->Body, nullptr);
  EXPECT_FALSE(req->Routed);
  EXPECT_TRUE(req->TransactionID.empty());

  auto resp = http::NewResponse();
  EXPECT_EQ(resp->Status, 200);
  EXPECT_TRUE(resp->Headers.empty());
  EXPECT_EQ(resp->Body, nullptr);
  EXPECT_TRUE(resp->TransactionID.empty());
}

TEST(HttpModel, SetErrorTable) {
  struct Case {
    const char* name;
    std::shared_ptr<io::Reader> oldBody;
    std::string wantBody;
  };
  const Case cases[] = {
      {"no old body", nullptr, "ErrInvalidPluginPath"},
      {"old body kept in Base64", std::make_shared<io::StringReader>("{}"),
       "ErrInvalidPluginPath\nContent (Base64 Encoded):\ne30="},
      {"empty old body", std::make_shared<io::StringReader>(""), "ErrInvalidPluginPath\nContent (Base64 Encoded):\n"},
      {"read error keeps what was read", std::make_shared<FailingReader>("abcd"),
       "ErrInvalidPluginPath\nContent (Base64 Encoded):\nYWJjZA=="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto resp = http::NewResponse();
    resp->Body = c.oldBody;
    resp->TransactionID = "t-1";
    resp->Headers.SetKeyValue("Content-Type", "text/json");
    resp->Headers.SetKeyValue("Quillaris-Plugin-Broker-Path", "/x");
    resp->SetError(404, errors::New("ErrInvalidPluginPath"));
    EXPECT_EQ(resp->Status, 404);
    EXPECT_EQ(resp->Headers.GetKeyValues("Quillaris-Plugin-Error-Code"),
              (std::vector<std::string>{"ErrInvalidPluginPath"}));
    EXPECT_EQ(resp->Headers.GetKeyValues("Content-Type"), (std::vector<std::string>{"text/plain"}));
    EXPECT_EQ(resp->Headers.GetKeyValue("Quillaris-Plugin-Broker-Path"), "/x");
    EXPECT_EQ(resp->TransactionID, "t-1");
    EXPECT_EQ(readBody(*resp), c.wantBody);
  }
}

TEST(HttpModel, SetErrorWithAnExceptionUsesItsCodeAndDetailedForm) {
  errors::Error err = errors::New("ErrScriptingMsgListener", errors::New("EOF"));
  auto resp = http::NewResponse();
  resp->SetError(500, err);
  EXPECT_EQ(resp->Headers.GetKeyValue("Quillaris-Plugin-Error-Code"), "ErrScriptingMsgListener");
  std::string body = readBody(*resp);
  EXPECT_EQ(body, format::Sprintf("%+v", err));
  EXPECT_EQ(body.rfind("ErrScriptingMsgListener\n\t\t", 0), 0u) << body;
  EXPECT_TRUE(body.ends_with("\nEOF\n")) << body;
}

}  // namespace
