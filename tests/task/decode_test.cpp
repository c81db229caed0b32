#include "task/decode.h"

#include <gtest/gtest.h>

#include "http/headers.h"

namespace {

using task::ScriptPluginInputMessage;

// A body that counts how often it is read and can be made to fail.
class CountingBody final : public io::Reader {
 public:
  CountingBody(std::string data, bool fail) : data_(std::move(data)), fail_(fail) {}
  std::size_t Read(char* buf, std::size_t n, errors::Error& err) override {
    ++reads;
    if (fail_) {
      err = errors::New("read: connection reset by peer");
      return 0;
    }
    n = std::min(n, data_.size() - pos_);
    std::copy_n(data_.data() + pos_, n, buf);
    pos_ += n;
    return n;
  }
  int reads = 0;

 private:
  std::string data_;
  std::size_t pos_ = 0;
  bool fail_;
};

TEST(TaskCommandExtractTaskInput, HeaderFirstThenBody) {
  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> header;  // absent: no such header name
    std::optional<std::string> body;                 // absent: no body stream
    bool bodyFails;
    const char* wantInput;
    const char* wantError;
    int wantReads;  // -1: no body stream to count
  };
  using V = std::vector<std::string>;
  const Case cases[] = {
      {"header value, body ignored", V{"aGVhZGVy"}, std::string("Ym9keQ=="), false, "aGVhZGVy", "", 0},
      {"first of several values", V{"Zmlyc3Q=", "c2Vjb25k"}, std::nullopt, false, "Zmlyc3Q=", "", -1},
      {"empty value hides the body", V{""}, std::string("Ym9keQ=="), false, "", "", 0},
      {"name without values hides the body", V{}, std::string("Ym9keQ=="), false, "", "", 0},
      {"header hides even a failing body", V{"eA=="}, std::string(), true, "eA==", "", 0},
      {"no header: whole body", std::nullopt, std::string("Ym9k\r\neQ=="), false, "Ym9k\r\neQ==", "", 1},
      {"no header, no body", std::nullopt, std::nullopt, false, "", "", -1},
      {"no header, empty body", std::nullopt, std::string(), false, "", "", 1},
      {"no header, body fails", std::nullopt, std::string("x"), true, "", "read: connection reset by peer", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request request;
    request.Headers["X-Request-Id"] = {"r-1"};
    if (c.header) request.Headers[std::string(http::HeaderPluginTaskInput)] = *c.header;
    std::shared_ptr<CountingBody> body;
    if (c.body) {
      body = std::make_shared<CountingBody>(*c.body, c.bodyFails);
      request.Body = body;
    }
    io::Buffer bodyText;
    auto input = task::ExtractTaskInput(request, bodyText);
    EXPECT_EQ(input ? *input : std::string_view(), c.wantInput);
    EXPECT_EQ(input.Err().Text(), c.wantError);
    if (c.wantReads == 0) {
      EXPECT_EQ(body->reads, 0) << "the body must not be read";
    } else if (c.wantReads > 0) {
      EXPECT_GE(body->reads, 1);
    }
  }
}

TEST(TaskCommandExtractTaskInput, HeaderNameIsMatchedExactly) {
  // The HTTP reader stores canonical names; another spelling is another header.
  http::Request request;
  request.Headers["quillaris-plugin-task-input"] = {"aGVhZGVy"};
  request.Body = std::make_shared<io::StringReader>("Ym9keQ==");
  io::Buffer bodyText;
  auto input = task::ExtractTaskInput(request, bodyText);
  ASSERT_TRUE(input) << input.Err().Text();
  EXPECT_EQ(*input, "Ym9keQ==");
}

TEST(TaskCommandExtractTaskInput, ALargeHeaderIsTakenWhereItArrived) {
  // The HTTP reader leaves a header with a large value in the request head, as views.
  const std::string head = "large value in the head";
  http::Request request;
  request.LargeHeaders.values[std::string(http::HeaderPluginTaskInput)] = {std::string_view(head)};
  request.Body = std::make_shared<io::StringReader>("Ym9keQ==");
  io::Buffer bodyText;
  auto input = task::ExtractTaskInput(request, bodyText);
  ASSERT_TRUE(input) << input.Err().Text();
  EXPECT_EQ(input->data(), head.data()) << "the value was copied";
  EXPECT_TRUE(bodyText.empty());
}

TEST(TaskValidateRequest, RulesInOrder) {
  struct Case {
    const char* executionID;
    const char* body;
    const char* context;
    const char* want;
  };
  const Case cases[] = {
      {"", "", "nonsense", "executionID is blank"},
      {"", "echo", "", "executionID is blank"},
      {"e", "", "Specific User", "script is empty"},
      {"e", "echo", "system", "invalid execution context"},
      {"e", "echo", "Specific User", "invalid execution context"},
      {"e", "echo", "current logged in user", "invalid execution context"},
      {"e", "echo", "System ", "invalid execution context"},
      {"e", "echo", "", ""},
      {"e", "echo", "System", ""},
      {"e", "echo", "Current Logged In User", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.executionID) + "|" + c.body + "|" + c.context);
    ScriptPluginInputMessage task;
    task.ExecutionID = c.executionID;
    task.Script.Body = c.body;
    task.Script.ExecutionContext = c.context;
    // Nothing else is checked: an unknown interpreter and odd numbers pass.
    task.Script.Executor = "perl";
    task.Script.ExecutorVersion = -3;
    task.Script.SendIdenticalCounter = -1;
    EXPECT_EQ(task::ValidateRequest(task).Text(), c.want);
  }
}

TEST(TaskValidateWaitTime, ZeroTimeNeverExpires) {
  const timeutil::Time now = timeutil::Time::FromCivil(2025, 6, 1, 12, 0, 0);
  const timeutil::Time waitTime = now.Add(std::chrono::seconds(-1));
  struct Case {
    const char* name;
    timeutil::Time wait;
    timeutil::Time now;
    bool want;
  };
  const Case cases[] = {
      {"one second past", waitTime, now, true},
      {"one nanosecond past", now.Add(std::chrono::nanoseconds(-1)), now, true},
      {"exactly now", now, now, false},
      {"same instant in another offset", timeutil::Time::FromCivil(2025, 6, 1, 14, 0, 0, 0, 7200), now, false},
      {"in the future", now.Add(std::chrono::hours(1)), now, false},
      {"zero time, however late", timeutil::Time(), timeutil::Time::FromCivil(9999, 1, 1, 0, 0, 0), false},
      {"zero-time instant in another offset", timeutil::Time::FromUnix(timeutil::Time::kZeroUnixSeconds, 0, 3600),
       now, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(task::ScheduleMissed(c.wait, c.now), c.want);
  }
  // Against the clock.
  EXPECT_TRUE(task::ScheduleMissed(timeutil::Time::Now().Add(std::chrono::seconds(-1))));
  EXPECT_FALSE(task::ScheduleMissed(timeutil::Time::Now().Add(std::chrono::hours(1))));
  EXPECT_FALSE(task::ScheduleMissed(timeutil::Time()));
}

}  // namespace
