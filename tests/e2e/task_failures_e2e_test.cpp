// Tasks refused before anything runs: each is answered with the listener's coded error response
// carrying the handler's error text, and leaves no script folder behind.

#include <gtest/gtest.h>

#include "e2e/support.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

struct Refused {
  std::string name;
  std::string request;
  std::string error;     // the error code header and the whole body
  std::string logCode;   // the handler's step code in the log
};

Task with(void (*change)(Task&)) {
  Task t;
  change(t);
  return t;
}

TEST(E2eTaskFailures, RefusedTasks) {
  const std::vector<Refused> cases = {
      {"no task input at all", RawRequest("/scripting/command", std::nullopt, "r"), "taskInput is blank",
       "EmptyTaskInputMsg"},
      {"empty task input header beside a good body",
       RawRequest("/scripting/command", std::string(), "r", {}, Base64(Task{}.json())), "taskInput is blank",
       "EmptyTaskInputMsg"},
      {"bad Base64 character", RawRequest("/scripting/command", std::string("ab$d"), "r"),
       "illegal base64 data at input byte 2", "ErrorDecodeTaskMsg"},
      {"Base64 without its padding", RawRequest("/scripting/command", std::string("e30"), "r"),
       "illegal base64 data at input byte 0", "ErrorDecodeTaskMsg"},
      {"task JSON cut short", RawRequest("/scripting/command", Base64("{\"executionID\":"), "r"),
       "unexpected end of JSON input", "ErrorUnmarsalTaskMsg"},
      {"executionID blank", TaskRequest(with([](Task& t) { t.executionID = ""; })), "executionID is blank",
       "ErrorvalidateRequest"},
      {"executionID and body blank", TaskRequest(with([](Task& t) { t.executionID = ""; t.body = ""; })),
       "executionID is blank", "ErrorvalidateRequest"},
      {"script empty", TaskRequest(with([](Task& t) { t.body = ""; })), "script is empty", "ErrorvalidateRequest"},
      {"context in lower case", TaskRequest(with([](Task& t) { t.executionContext = "system"; })),
       "invalid execution context", "ErrorvalidateRequest"},
      {"specific user context", TaskRequest(with([](Task& t) { t.executionContext = "Specific User"; })),
       "invalid execution context", "ErrorvalidateRequest"},
      {"interpreter not in the catalogue", TaskRequest(with([](Task& t) { t.executor = "perl"; })),
       "interpreter not implemented", "ErrorcreateScriptArguments"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    Outcome o = RunPlugin(box, Config{}, Stdin::Data, c.request, 20s);
    EXPECT_EQ(o.exitStatus, 0);
    EXPECT_EQ(o.out, "HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\nContent-Type: text/plain\r\n"
                     "Quillaris-Plugin-Broker-Path: /errors\r\nQuillaris-Plugin-Error-Code: " +
                         c.error + "\r\nX-Request-Id: \r\n\r\n" + c.error);
    EXPECT_NE(o.err.find(c.logCode), std::string::npos) << o.err;
    EXPECT_TRUE(box.leftoverScriptFolders().empty());
  }
}

// A JSON type error names the field: the broker gets it as the error code.
TEST(E2eTaskFailures, IllTypedFieldFailsTheDecode) {
  Sandbox box;
  const std::string task = R"({"executionID":"e","script":{"executor":"bash","body":"echo x","executorVersion":5.0}})";
  Outcome o = RunPlugin(box, Config{}, Stdin::Data, RawRequest("/scripting/command", Base64(task), "r"), 20s);
  Response r;
  std::string why;
  ASSERT_TRUE(ParseResponse(o.out, r, why)) << why;
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.header("Quillaris-Plugin-Error-Code").find("executorVersion"), std::string::npos);
  EXPECT_NE(o.err.find("ErrorUnmarsalTaskMsg"), std::string::npos);
  EXPECT_FALSE(Exists(box.scriptingDir()));
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// A handler that crashes (here: memory runs out while the task is decoded) is answered with one
// coded 500, and the crash is in the plugin's own log at fatal level.
TEST(E2eTaskFailures, HandlerCrashIsAnsweredAndLoggedAtFatal) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer reserves more address space than the limit allows";
#endif
  if (!Exists("/usr/bin/prlimit")) GTEST_SKIP() << "needs prlimit";
  Sandbox box;
  Task task;
  task.body = "echo " + std::string(40'000'000, 'x');
  Launch run;
  run.program = "/usr/bin/prlimit";
  // Room for the plugin and the request (a 53 MB head), not for the 40 MB task decoded beside
  // it: below about 78 MB the request itself cannot be read, from about 118 MB the task runs.
  run.args = {"--as=100000000", PluginBinary(), box.writeWorkFile("cfg.json", Config{}.text())};
  run.cwd = box.work();
  run.input = TaskRequest(task);
  run.deadline = 60s;
  Outcome o = Start(run);
  Response r;
  std::string why;
  ASSERT_TRUE(ParseResponse(o.out, r, why)) << why << o.out.substr(0, 300);
  EXPECT_EQ(CountStatusLines(o.out), 1);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.header("Quillaris-Plugin-Error-Code").rfind("Route.Handle-Recovered:std::bad_alloc", 0), 0u);
  EXPECT_NE(o.err.find("FATAL  ErrorHandlerCrashed the handler crashed, answering with an error: Route.Handle-Recovered:"
                       "std::bad_alloc"),
            std::string::npos)
      << o.err.substr(0, 2000);
  EXPECT_NE(o.err.find("Route.Handle Recovered and Handler called"), std::string::npos);
  EXPECT_TRUE(box.leftoverScriptFolders().empty());
}

}  // namespace
}  // namespace e2e
