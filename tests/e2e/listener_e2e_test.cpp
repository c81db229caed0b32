// The listener's coded error responses, byte for byte, from the built binary.

#include <gtest/gtest.h>

#include "e2e/support.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

std::string codedError(const std::string& statusLine, const std::string& code, const std::string& body) {
  return statusLine + "\r\nConnection: close\r\nContent-Type: text/plain\r\nQuillaris-Plugin-Broker-Path: /errors\r\n" +
         "Quillaris-Plugin-Error-Code: " + code + "\r\nX-Request-Id: \r\n\r\n" + body;
}

struct ExactCase {
  std::string name;
  Config config;
  Stdin mode;
  std::string input;
  std::string expected;
  std::string logged;  // a text the log on standard error must hold
};

const std::string kBodyNotReceived = "request body not received within the request timeout";

TEST(E2eListener, ExactCodedErrorResponses) {
  Config emptyPath;
  emptyPath.command = "";
  Config silentShort;
  silentShort.requestTimeout = "300ms";
  Config zeroWait;
  zeroWait.requestTimeout = "0s";
  const std::string notFound = codedError("HTTP/1.1 404 Not Found", "ErrInvalidPluginPath", "ErrInvalidPluginPath");
  const std::string notReceived =
      codedError("HTTP/1.1 500 Internal Server Error", "ErrRequestNotReceive", "ErrRequestNotReceive");
  const std::vector<ExactCase> cases = {
      {"unknown path", Config{}, Stdin::Data, RawRequest("/scripting/other", Base64("{}"), "r1"), notFound,
       "ErrorexecuteRequest err : ErrInvalidPluginPath for request : 0x"},
      {"path differing in case", Config{}, Stdin::Data, RawRequest("/Scripting/command", Base64("{}"), "r1"), notFound,
       "VALIDATION_ERROR failed to execute a script, status: 404, error: ErrInvalidPluginPath"},
      {"trailing slash", Config{}, Stdin::Data, RawRequest("/scripting/command/", Base64("{}"), "r1"), notFound, ""},
      {"empty configured path", emptyPath, Stdin::Data, TaskRequest(Task{}), notFound, ""},
      {"silent standard input", silentShort, Stdin::Silent, "", notReceived,
       "COMMUNICATION_ERROR failed to execute a script, status: 500, error: ErrRequestNotReceive"},
      {"zero wait and silent input", zeroWait, Stdin::Silent, "", notReceived, ""},
      // The task is in the body, which the broker announces longer than it sends, and the input
      // stays open: the body's reads end at the request deadline instead of waiting for good.
      {"body shorter than its length on an open input", silentShort, Stdin::DataOpen,
       "POST /scripting/command HTTP/1.1\r\nX-Request-Id: r9\r\nContent-Length: 100\r\n\r\neyJl",
       codedError("HTTP/1.1 500 Internal Server Error", kBodyNotReceived, kBodyNotReceived),
       "ErrorRoute.Handle err : request body not received within the request timeout for request : 0x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    Outcome o = RunPlugin(box, c.config, c.mode, c.input, 20s);
    EXPECT_FALSE(o.killedAtDeadline);
    EXPECT_TRUE(o.exited);
    EXPECT_EQ(o.exitStatus, 0);
    EXPECT_EQ(o.out, c.expected);
    if (!c.logged.empty()) {
      EXPECT_NE(o.err.find(c.logged), std::string::npos) << o.err;
    }
    EXPECT_FALSE(Exists(box.scriptingDir()));
  }
}

TEST(E2eListener, UnreadableRequestTimeoutWaitsFiveSecondsAndSaysWhy) {
  Sandbox box;
  Config cfg;
  cfg.requestTimeout = "soon";
  // Answered by the five-second default, well before this deadline; a plugin that took the bad
  // text as "wait forever" or as zero would be killed or would answer without the log line.
  Outcome o = RunPlugin(box, cfg, Stdin::Silent, "", 20s);
  EXPECT_FALSE(o.killedAtDeadline);
  EXPECT_EQ(o.out, codedError("HTTP/1.1 500 Internal Server Error", "ErrRequestNotReceive", "ErrRequestNotReceive"));
  EXPECT_NE(o.err.find("COMMUNICATION_ERROR failed to parse timeout: soon, error: "), std::string::npos) << o.err;
}

struct ReadFailure {
  std::string name;
  Stdin mode;
  std::string input;
  std::string cause;  // the last line of the body: the exchange's error
};

// A request that cannot be read is answered once, at once: the plugin neither waits for the
// request timer (set to ten minutes here) nor writes a second response behind the first.
TEST(E2eListener, UnreadableRequestGetsOneResponseAtOnce) {
  std::string manyFields = "POST /scripting/command HTTP/1.1\r\n";
  for (int i = 0; i < 100000; ++i) manyFields += "a:\r\n";
  manyFields += "\r\n";
  const std::vector<ReadFailure> cases = {
      {"closed standard input", Stdin::Closed, "", "EOF"},
      {"input ends inside the head", Stdin::Data, "POST /scripting/command HTTP/1.1\r\nX-Requ", "unexpected EOF"},
      {"input ends after the request line", Stdin::Data, "POST /scripting/command HTTP/1.1\r\n", "unexpected EOF"},
      {"malformed request line", Stdin::Data, "NOT A REQUEST\r\n\r\n", ""},
      {"Content-Length after a Transfer-Encoding", Stdin::Data,
       "POST /scripting/command HTTP/1.1\r\nTransfer-Encoding: identity\r\nContent-Length: 5\r\n\r\nhello",
       "Content-Length with Transfer-Encoding"},
      {"Transfer-Encoding not ending in chunked", Stdin::Data,
       "POST /scripting/command HTTP/1.1\r\nTransfer-Encoding: chunked, deflate\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       "Transfer-Encoding without chunked as its last coding"},
      {"too many header fields", Stdin::Data, manyFields, "too many header fields"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    Config cfg;
    cfg.requestTimeout = "600s";
    Outcome o = RunPlugin(box, cfg, c.mode, c.input, 20s);
    ASSERT_FALSE(o.killedAtDeadline) << "the plugin waited for the request timer";
    EXPECT_EQ(o.exitStatus, 0);
    EXPECT_EQ(CountStatusLines(o.out), 1) << o.out;
    Response r;
    std::string why;
    ASSERT_TRUE(ParseResponse(o.out, r, why)) << why;
    EXPECT_EQ(r.statusLine, "HTTP/1.1 500 Internal Server Error");
    EXPECT_EQ(r.header("Quillaris-Plugin-Error-Code"), "ErrScriptingMsgListener");
    EXPECT_EQ(r.header("Quillaris-Plugin-Broker-Path"), "/errors");
    EXPECT_EQ(r.header("Content-Type"), "text/plain");
    EXPECT_EQ(r.header("X-Request-Id"), "");
    EXPECT_EQ(r.body.rfind("ErrScriptingMsgListener\n\t\t", 0), 0u) << r.body;
    // Every frame is a function line and a file:line line.
    EXPECT_NE(r.body.find("\n\t"), std::string::npos);
    ASSERT_FALSE(r.body.empty());
    EXPECT_EQ(r.body.back(), '\n');
    if (!c.cause.empty()) {
      const std::string tail = "\n" + c.cause + "\n";
      ASSERT_GE(r.body.size(), tail.size());
      EXPECT_EQ(r.body.substr(r.body.size() - tail.size()), tail) << r.body;
    }
    EXPECT_NE(o.err.find("ErrorReceiveRequest err : "), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find("ErrRequestNotReceive"), std::string::npos) << o.err;
  }
}

// A request whose handling fails is answered with the handler's error text as the code, and
// the handler's own answer is not written.
TEST(E2eListener, HandlerErrorIsOneCodedResponse) {
  Sandbox box;
  Outcome o = RunPlugin(box, Config{}, Stdin::Data, RawRequest("/scripting/command", std::nullopt, "rid-7"));
  EXPECT_EQ(o.out, codedError("HTTP/1.1 500 Internal Server Error", "taskInput is blank", "taskInput is blank"));
  EXPECT_NE(o.err.find("ErrorRoute.Handle err : taskInput is blank for request : 0x"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("EXECUTION_ERROR failed to execute a script, status: 500, error: taskInput is blank"),
            std::string::npos)
      << o.err;
}

// A task carried in the body, with the input left open behind it: the body's reads, bounded by
// the request deadline, still take the whole body that is there.
TEST(E2eListener, TaskInTheBodyOnAnOpenInputRuns) {
  Sandbox box;
  Config cfg;
  cfg.requestTimeout = "5s";
  Task task;
  task.body = "echo from the body";
  const std::string request = RawRequest("/scripting/command", std::nullopt, "rb", {}, Base64(task.json()));
  Outcome o = RunPlugin(box, cfg, Stdin::DataOpen, request, 20s);
  EXPECT_FALSE(o.killedAtDeadline);
  Response r;
  std::string why;
  ASSERT_TRUE(ParseResponse(o.out, r, why)) << why;
  EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
  EXPECT_NE(r.body.find(R"("stdout":"from the body\n")"), std::string::npos) << r.body;
  EXPECT_TRUE(box.leftoverScriptFolders().empty());
}

// The plugin answers a request that arrives without the input being closed afterwards, as the
// broker may keep its end open until the response is in.
TEST(E2eListener, AnswersWithoutWaitingForTheEndOfInput) {
  Sandbox box;
  Launch run;
  run.args = {box.writeWorkFile("cfg.json", Config{}.text())};
  run.cwd = box.work();
  run.stdinMode = Stdin::DataOpen;
  run.input = RawRequest("/elsewhere", std::nullopt, "x");
  run.deadline = 20s;
  Outcome o = Start(run);
  EXPECT_EQ(o.out.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << o.out;
}

}  // namespace
}  // namespace e2e
