#include "task/handler.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/errors/exception.h"
#include "process/termination.h"
#include "support/io/io.h"
#include "http/headers.h"
#include "support/io/stall_writer.h"
#include "support/log_capture.h"

namespace task {
namespace {

using namespace std::chrono_literals;

struct Sent {
  int status;
  http::Headers headers;
  std::string body;
};

/// Collects what the handler writes; every write fails with `failure` when it is set (the bytes
/// are kept all the same, to show what was attempted).
class AnswerCapture final : public io::Writer {
 public:
  errors::Error failure;
  errors::Error Write(std::string_view data) override {
    text_.append(data);
    return failure;
  }
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
};

/// The responses written one after another: each from its status line to the next one (no body
/// here holds "HTTP/1.1 "), its header lines as a table and the bytes after the head as body.
std::vector<Sent> responsesIn(const std::string& out) {
  std::vector<Sent> sent;
  constexpr std::string_view kStart = "HTTP/1.1 ";
  for (std::size_t at = out.find(kStart); at != std::string::npos;) {
    const std::size_t next = out.find(kStart, at + kStart.size());
    const std::string one = out.substr(at, next == std::string::npos ? std::string::npos : next - at);
    at = next;
    Sent s{std::stoi(one.substr(kStart.size(), 3)), {}, {}};
    const std::size_t headEnd = one.find("\r\n\r\n");
    std::size_t line = one.find("\r\n") + 2;
    for (std::size_t end; headEnd != std::string::npos && line < headEnd; line = end + 2) {
      end = one.find("\r\n", line);
      const std::string field = one.substr(line, end - line);
      const std::size_t colon = field.find(": ");
      s.headers[field.substr(0, colon)].push_back(colon == std::string::npos ? "" : field.substr(colon + 2));
    }
    if (headEnd != std::string::npos) s.body = one.substr(headEnd + 4);
    sent.push_back(std::move(s));
  }
  return sent;
}

/// A request stream whose read throws.
class ThrowingReader final : public io::Reader {
 public:
  std::size_t Read(char*, std::size_t, errors::Error&) override { throw std::runtime_error("reader exploded"); }
};

using Answer = errors::Result<std::shared_ptr<http::Response>>;

class TaskHandler : public ::testing::Test {
 protected:
  void SetUp() override {
    std::tie(log_, capture_) = testsupport::CapturingLogger(logger::INFO);
    answer_ = std::make_shared<AnswerCapture>();
    request_ = "POST /scripting/command HTTP/1.1\r\nX-Request-Id: 42\r\n\r\n";
  }

  /// A handler of `request_` whose answer goes to `answer_`, with `handle` on the configured
  /// command path.
  std::unique_ptr<RequestHandler> makeHandler(const std::string& requestTimeout, http::HandleRoute handle) {
    auto cfg = std::make_shared<app::ScriptingPluginConfig>();
    cfg->PluginPath.Command = "/scripting/command";
    cfg->RequestTimeout = requestTimeout;
    auto handler = std::make_unique<RequestHandler>(TaskContext{cfg, log_, "", "unused"});
    handler->requestStream = std::make_shared<io::StringReader>(request_);
    handler->responseStream = answer_;
    handler->handle = std::move(handle);
    return handler;
  }

  std::vector<Sent> sentResponses() const { return responsesIn(answer_->Text()); }

  /// Runs handleRequest with a bound: a listener that waits where it should not fails the test
  /// instead of holding it up.
  void handleWithin(RequestHandler& handler, std::chrono::seconds bound) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    std::thread([&handler, done] {
      handler.handleRequest();
      done->set_value();
    }).detach();
    ASSERT_EQ(finished.wait_for(bound), std::future_status::ready) << "handleRequest did not return in time";
  }

  static http::HandleRoute answering(std::string body) {
    return [body](http::Request&) -> Answer {
      auto r = http::NewResponse();
      r->Headers.SetKeyValue("Content-Type", "text/json");
      r->Body = std::make_shared<io::StringReader>(body);
      return r;
    };
  }

  logger::LogPtr log_;
  std::shared_ptr<testsupport::LogCapture> capture_;
  std::shared_ptr<AnswerCapture> answer_;
  std::string request_;  // what the broker sends
};

void expectCoded(const Sent& s, int status, const std::string& code) {
  EXPECT_EQ(s.status, status);
  EXPECT_EQ(s.headers.GetKeyValues(http::HeaderPluginErrorCode), std::vector<std::string>{code});
  EXPECT_EQ(s.headers.GetKeyValues(http::HeaderPluginBrokerPath), std::vector<std::string>{"/errors"});
  EXPECT_EQ(s.headers.GetKeyValues(http::HeaderContentType), std::vector<std::string>{"text/plain"});
}

TEST_F(TaskHandler, RoutedRequestGetsTheHandlersResponseUnchanged) {
  auto handler = makeHandler("10s", answering("{\"k\":1}"));
  handleWithin(*handler, 10s);
  auto sent = sentResponses();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].status, 200);
  EXPECT_EQ(sent[0].body, "{\"k\":1}");
  EXPECT_EQ(sent[0].headers,
            (http::Headers{{"Connection", {"close"}}, {"Content-Type", {"text/json"}}, {"X-Request-Id", {""}}}));
  EXPECT_EQ(capture_->Text(), "");
}

TEST_F(TaskHandler, UnroutedRequestIsNotFound) {
  request_ = "POST /scripting/other HTTP/1.1\r\n\r\n";
  bool called = false;
  auto handler = makeHandler("10s", [&](http::Request&) -> Answer {
    called = true;
    return http::NewResponse();
  });
  handleWithin(*handler, 10s);
  EXPECT_FALSE(called);
  auto sent = sentResponses();
  ASSERT_EQ(sent.size(), 1u);
  expectCoded(sent[0], 404, "ErrInvalidPluginPath");
  EXPECT_EQ(sent[0].body, "ErrInvalidPluginPath");
  const std::string log = capture_->Text();
  EXPECT_NE(log.find("ErrorexecuteRequest err : ErrInvalidPluginPath for request : 0x"), std::string::npos) << log;
  EXPECT_NE(log.find("VALIDATION_ERROR failed to execute a script, status: 404, error: ErrInvalidPluginPath"),
            std::string::npos)
      << log;
}

struct HandlerFailure {
  std::string name;
  http::HandleRoute handle;
  std::string code;      // the error code header; empty: only checked to be non-empty
  std::string logged;
};

// Whatever the handler gives with its error, or however it fails, one coded 500 goes out.
TEST_F(TaskHandler, HandlerFailuresAreOneCodedResponse) {
  const std::vector<HandlerFailure> cases = {
      {"an error", [](http::Request&) -> Answer { return errors::New("script is empty"); }, "script is empty",
       "ErrorRoute.Handle err : script is empty for request : 0x"},
      {"another error", [](http::Request&) -> Answer { return errors::New("interpreter not implemented"); },
       "interpreter not implemented", "EXECUTION_ERROR failed to execute a script, status: 500"},
      {"handler crash", [](http::Request&) -> Answer { throw std::logic_error("handler exploded"); }, "",
       "Route.Handle Recovered and Handler called"},
      {"an empty response", [](http::Request&) -> Answer { return std::shared_ptr<http::Response>(); },
       "the handler gave no response", "ErrorRoute.Handle err : the handler gave no response"},
      {"neither response nor error", [](http::Request&) -> Answer { return errors::Error(); }, "",
       "ErrorRoute.Handle"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    auto handler = makeHandler("10s", c.handle);
    handleWithin(*handler, 10s);
    auto sent = sentResponses();
    ASSERT_EQ(sent.size(), 1u);
    const std::string code = sent[0].headers.GetKeyValue(http::HeaderPluginErrorCode);
    if (c.code.empty()) {
      EXPECT_FALSE(code.empty());
      expectCoded(sent[0], 500, code);
    } else {
      expectCoded(sent[0], 500, c.code);
      EXPECT_EQ(sent[0].body, c.code);
    }
    EXPECT_NE(capture_->Text().find(c.logged), std::string::npos) << capture_->Text();
  }
}

// A failed read is answered at once with the exception that carries the read error, and no
// request-timeout response follows: the timer here would fire only after an hour.
TEST_F(TaskHandler, ReadFailureAnsweredOnceWithoutWaiting) {
  request_ = "POST /scripting/command HTTP/1.1\r\nX-Request-Id: 4";
  auto handler = makeHandler("1h", answering("unused"));
  handleWithin(*handler, 10s);
  auto sent = sentResponses();
  ASSERT_EQ(sent.size(), 1u);
  expectCoded(sent[0], 500, "ErrScriptingMsgListener");
  EXPECT_EQ(sent[0].body.rfind("ErrScriptingMsgListener\n", 0), 0u) << sent[0].body;
  const std::string tail = "\nunexpected EOF\n";
  ASSERT_GT(sent[0].body.size(), tail.size());
  EXPECT_EQ(sent[0].body.substr(sent[0].body.size() - tail.size()), tail);
  const std::string log = capture_->Text();
  EXPECT_NE(log.find("ErrorReceiveRequest err : unexpected EOF"), std::string::npos) << log;
  EXPECT_NE(log.find("COMMUNICATION_ERROR failed to execute a script, status: 500, error: ErrScriptingMsgListener"),
            std::string::npos)
      << log;
}

// Nothing arrives in time on an input that stays open: the request is read on the calling thread
// against the request deadline, and the timeout response follows it at once.
TEST_F(TaskHandler, SilentInputGetsTheTimeoutResponse) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  auto handler = makeHandler("50ms", answering("unused"));
  handler->input = std::make_shared<RequestInput>(std::make_shared<io::FdReader>(fds[0]), fds[0]);
  handler->requestStream = handler->input;
  const auto started = std::chrono::steady_clock::now();
  handleWithin(*handler, 10s);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_EQ(answer_->Text().rfind("HTTP/1.1 500 ", 0), 0u) << answer_->Text();
  auto sent = sentResponses();
  ASSERT_EQ(sent.size(), 1u);
  expectCoded(sent[0], 500, "ErrRequestNotReceive");
  EXPECT_TRUE(handler->input->TimedOut());
}

// A crash of the read is logged (in the plugin's own log) and answered as a request that did not
// come.
TEST_F(TaskHandler, ReaderCrashIsLoggedAndAnsweredAsNotReceived) {
  auto handler = makeHandler("1h", answering("unused"));
  handler->requestStream = std::make_shared<ThrowingReader>();
  handleWithin(*handler, 10s);
  auto sent = sentResponses();
  ASSERT_EQ(sent.size(), 1u);
  expectCoded(sent[0], 500, "ErrRequestNotReceive");
  const std::string expected =
      "COMMUNICATION_ERROR failed to receive request, error: receiveRequest-Recovered:reader exploded";
  EXPECT_NE(capture_->Text().find(expected), std::string::npos) << capture_->Text();
  EXPECT_NE(capture_->Text().find("receiveRequest Recovered and Handler called"), std::string::npos)
      << capture_->Text();
}

TEST_F(TaskHandler, UnreadableTimeoutIsLoggedAndTheRequestStillServed) {
  auto handler = makeHandler("abc", answering("ok"));
  handleWithin(*handler, 10s);
  auto sent = sentResponses();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, "ok");
  EXPECT_NE(capture_->Text().find("COMMUNICATION_ERROR failed to parse timeout: abc, error: "), std::string::npos)
      << capture_->Text();
}

TEST_F(TaskHandler, FailedSendIsOnlyLogged) {
  for (bool routed : {true, false}) {
    SCOPED_TRACE(routed ? "handler's response" : "coded error response");
    SetUp();
    answer_->failure = errors::New("write /dev/stdout: broken pipe");
    if (!routed) request_ = "POST /elsewhere HTTP/1.1\r\n\r\n";
    auto handler = makeHandler("10s", answering("ok"));
    handleWithin(*handler, 10s);
    EXPECT_EQ(sentResponses().size(), 1u);
    EXPECT_NE(
        capture_->Text().find("COMMUNICATION_ERROR failed to send responce, error: write /dev/stdout: broken pipe"),
        std::string::npos)
        << capture_->Text();
  }
}

// The handler's response is settled once, after it was written or instead of it, told whether it
// went out whole: what the answer counted as delivered is taken back on every other way out.
TEST_F(TaskHandler, AnswerIsSettledWithWhetherItWentOutWhole) {
  struct Case {
    const char* name;
    errors::Error sendError;
    bool whole;
  };
  const Case cases[] = {
      {"written whole", {}, true},
      {"write failed", errors::New("write: Broken pipe"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    answer_->failure = c.sendError;
    auto settled = std::make_shared<std::vector<bool>>();
    auto handler = makeHandler("10s", [settled](http::Request&) -> Answer {
      auto r = http::NewResponse();
      r->Body = std::make_shared<io::StringReader>("body");
      r->Settle = [settled](bool whole) { settled->push_back(whole); };
      return r;
    });
    handleWithin(*handler, 10s);
    EXPECT_EQ(*settled, std::vector<bool>{c.whole});
    ASSERT_EQ(sentResponses().size(), 1u);
  }
}

// A request to end that came after the handler had counted its output: the answer is the
// termination's, and the handler's response is settled as not delivered.
TEST_F(TaskHandler, TerminationAnswerSettlesTheHandlersResponseAsNotDelivered) {
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (process::TakeTerminationSignals()) ::_exit(1);
    std::vector<bool> settled;
    auto handler = makeHandler("10s", [&settled](http::Request&) -> Answer {
      auto r = http::NewResponse();
      r->Settle = [&settled](bool whole) { settled.push_back(whole); };
      ::kill(::getpid(), SIGTERM);
      return r;
    });
    handler->handleRequest();
    const auto sent = sentResponses();
    const bool terminated = sent.size() == 1 && sent[0].headers.GetKeyValue(http::HeaderPluginErrorCode) ==
                                                     "ErrScriptingTerminated";
    const char verdict = terminated && settled == std::vector<bool>{false} ? 'y' : 'n';
    ::_exit(::write(report[1], &verdict, 1) == 1 ? 0 : 2);
  }
  ::close(report[1]);
  char verdict = 0;
  // A child that hangs in handleRequest fails the test instead of hanging it.
  pollfd ready{report[0], POLLIN, 0};
  if (::poll(&ready, 1, 60'000) == 1) {
    EXPECT_EQ(::read(report[0], &verdict, 1), 1);
  } else {
    ADD_FAILURE() << "the child did not report in time";
    ::kill(pid, SIGKILL);
  }
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(verdict, 'y');
}

TEST(TaskRequestWait, DurationTexts) {
  struct Case {
    std::string text;
    std::chrono::nanoseconds wait;
    bool parseError;
  };
  const std::vector<Case> cases = {
      {"", 5s, true},         {"abc", 5s, true},   {"30", 5s, true},        {"0", 0s, false},
      {"0s", 0s, false},      {"-1s", -1s, false}, {"1m30s", 90s, false},   {"250ms", 250ms, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto wait = RequestWait(c.text);
    EXPECT_EQ(!wait, c.parseError);
    EXPECT_EQ(wait ? *wait : std::chrono::nanoseconds(kDefaultRequestWait), c.wait);
  }
}

// A pipe whose read end is wrapped as the listener wraps standard input.
class TaskRequestInput : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::pipe2(fds_, O_CLOEXEC), 0);
    input_ = std::make_unique<RequestInput>(std::make_shared<io::FdReader>(fds_[0]), fds_[0]);
  }
  void TearDown() override {
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  void write(const std::string& data) {
    ASSERT_EQ(::write(fds_[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
  }
  void closeWriter() {
    ::close(fds_[1]);
    fds_[1] = -1;
  }
  /// One read, bounded in the test itself: a read that waits where it should not fails the test.
  std::pair<std::string, errors::Error> readOnce() {
    auto result = std::make_shared<std::promise<std::pair<std::string, errors::Error>>>();
    auto got = result->get_future();
    std::thread([this, result] {
      char buf[64];
      errors::Error err;
      const std::size_t n = input_->Read(buf, sizeof buf, err);
      result->set_value({std::string(buf, n), err});
    }).detach();
    if (got.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "the read did not return";
      write("x");  // release it so that it ends before the fixture does
      got.wait();
      return {"<hung>", errors::New("hung")};
    }
    return got.get();
  }

  int fds_[2] = {-1, -1};
  std::unique_ptr<RequestInput> input_;
};

TEST_F(TaskRequestInput, UnboundedReadWaitsForLateData) {
  std::thread late([this] {
    std::this_thread::sleep_for(100ms);
    write("late");
  });
  auto [data, err] = readOnce();
  late.join();
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(data, "late");
}

TEST_F(TaskRequestInput, BoundedReads) {
  struct Case {
    std::string name;
    std::chrono::milliseconds deadlineFromNow;
    std::string written;  // before the read
    bool writerClosed;
    std::string wantData;
    std::string wantErr;
  };
  const std::vector<Case> cases = {
      {"no data by the deadline", 50ms, "", false, "", "request body not received within the request timeout"},
      {"deadline already past", -1000ms, "", false, "", "request body not received within the request timeout"},
      {"data already there after the deadline", -1000ms, "body", false, "body", ""},
      {"data before the deadline", 10000ms, "body", false, "body", ""},
      {"end of stream after the deadline", -1000ms, "", true, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    if (!c.written.empty()) write(c.written);
    if (c.writerClosed) closeWriter();
    input_->Bound(std::chrono::steady_clock::now() + c.deadlineFromNow);
    auto [data, err] = readOnce();
    EXPECT_EQ(data, c.wantData);
    EXPECT_EQ(err.Text(), c.wantErr);
  }
}

// The handler reads the body after the request has been taken: those reads end at the same
// request deadline as the head.
TEST_F(TaskHandler, BodyReadsAfterTheRequestAreBoundedByTheRequestDeadline) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const std::string head = "POST /scripting/command HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc";
  ASSERT_EQ(::write(fds[1], head.data(), head.size()), static_cast<ssize_t>(head.size()));
  std::string bodyErr = "<not read>";
  auto handler = makeHandler("200ms", [&](http::Request& request) -> Answer {
    std::string body;
    errors::Error err = io::ReadAll(*request.Body, body);
    bodyErr = err.Text();
    return err;
  });
  handler->input = std::make_shared<RequestInput>(std::make_shared<io::FdReader>(fds[0]), fds[0]);
  handler->requestStream = handler->input;
  handleWithin(*handler, 10s);
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_EQ(bodyErr, "request body not received within the request timeout");
  auto sent = sentResponses();
  ASSERT_EQ(sent.size(), 1u);
  expectCoded(sent[0], 500, "request body not received within the request timeout");
}

// A broker that reads none of the answer does not hold the listener: the write gives up at the
// stall bound (injected short here), the failed send is logged as every failed send is, and
// nothing else is written after it.
TEST_F(TaskHandler, AnswerTheBrokerDoesNotReadEndsAtTheStallBound) {
  int request[2], answer[2];
  ASSERT_EQ(::pipe2(request, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(answer, O_CLOEXEC), 0);
  const std::string head = "POST /scripting/command HTTP/1.1\r\nX-Request-Id: 7\r\n\r\n";
  ASSERT_EQ(::write(request[1], head.data(), head.size()), static_cast<ssize_t>(head.size()));
  auto handler = makeHandler("10s", answering(std::string(4u << 20, 'x')));
  handler->input = std::make_shared<RequestInput>(std::make_shared<io::FdReader>(request[0]), request[0]);
  handler->requestStream = handler->input;
  handler->responseStream = std::make_shared<io::StallBoundWriter>(answer[1], 100ms);
  handleWithin(*handler, 20s);
  char first[16] = {};
  ASSERT_GT(::read(answer[0], first, sizeof first), 0);
  EXPECT_EQ(std::string(first, 9), "HTTP/1.1 ");
  for (int fd : {request[0], request[1], answer[0], answer[1]}) ::close(fd);
  const std::string log = capture_->Text();
  EXPECT_NE(log.find("COMMUNICATION_ERROR failed to send responce, error: write: the broker took no part of the "
                     "answer for 100ms"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("failed to execute a script"), std::string::npos) << log;
}

}  // namespace
}  // namespace task
