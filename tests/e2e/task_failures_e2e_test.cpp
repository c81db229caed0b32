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
