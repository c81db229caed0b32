// The operator tool against the built plugin: the request it writes runs, and its reading of the
// response shows the status, the headers and the result fields.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/encoding/base64.h"
#include "e2e/support.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

// The input pipe is closed once `input` has been written, so with the default empty `input` a
// command that reads standard input meets end of file at once instead of waiting. The deadline is
// 20s here, not the 30s default of Launch.
Outcome tool(const Sandbox& box, std::vector<std::string> args, const std::string& input = "") {
  Launch run;
  run.program = ToolBinary();
  run.args = std::move(args);
  run.cwd = box.work();
  run.input = input;
  run.deadline = 20s;
  return Start(run);
}

// Finds the task header in the raw request, cuts its value at the next CR LF and decodes it. A
// missing header or bad Base64 gives a JSON null and bad JSON gives a discarded value. Neither is
// an object, so callers assert is_object() before they look at fields.
nlohmann::json taskOf(const std::string& rawRequest) {
  const std::string key = "Quillaris-Plugin-Task-Input: ";
  const std::size_t at = rawRequest.find(key);
  if (at == std::string::npos) return nullptr;
  const std::size_t end = rawRequest.find("\r\n", at);
  std::string decoded;
  // Base64Decode gives back an error, so a true condition means that decoding failed.
  if (encoding::Base64Decode(rawRequest.substr(at + key.size(), end - at - key.size()), decoded)) return nullptr;
  return nlohmann::json::parse(decoded, nullptr, false);
}

// The numbers differ from each other (timeout 7, send 2, suppress 3, version 5), as do the two
// identifiers, so an option written into the wrong field shows up as a mismatch.
TEST(E2eTool, RequestCarriesTheOptions) {
  Sandbox box;
  const std::string script = box.writeWorkFile("s.sh", "echo 'a \"quoted\" line'\n");
  Outcome o = tool(box, {"request", "--executor", "bash", "--context", "Current Logged In User", "--timeout", "7",
                         "--send", "2", "--suppress", "3", "--format", "json", "--origin-id", "o-1", "--execution-id",
                         "e-1", "--executor-version", "5", "--wait-time", "2030-01-02T03:04:05+01:00", "--request-id",
                         "rq-9", "--path", "/p/q", script});
  ASSERT_EQ(o.exitStatus, 0) << o.err;
  EXPECT_EQ(o.out.rfind("POST /p/q HTTP/1.1\r\n", 0), 0u) << o.out;
  EXPECT_NE(o.out.find("\r\nX-Request-Id: rq-9\r\n"), std::string::npos);
  EXPECT_NE(o.out.find("\r\nPlugin-Execution-Timeout: 7\r\n"), std::string::npos);
  // The output ends with the blank line that closes the head: the task travels in a header and no
  // body follows.
  EXPECT_EQ(o.out.substr(o.out.size() - 4), "\r\n\r\n");
  nlohmann::json task = taskOf(o.out);
  ASSERT_TRUE(task.is_object()) << o.out;
  EXPECT_EQ(task["executionID"], "e-1");
  EXPECT_EQ(task["originID"], "o-1");
  const auto& s = task["script"];
  EXPECT_EQ(s["executor"], "bash");
  EXPECT_EQ(s["executorVersion"], 5);
  EXPECT_EQ(s["body"], "echo 'a \"quoted\" line'\n");
  EXPECT_EQ(s["outputFormatType"], "json");
  EXPECT_EQ(s["sendIdenticalCounter"], 2);
  EXPECT_EQ(s["suppressIdenticalCounter"], 3);
  // The time keeps its +01:00 offset as typed; it is not converted to UTC.
  EXPECT_EQ(s["waitTime"], "2030-01-02T03:04:05+01:00");
  EXPECT_EQ(s["executionContext"], "Current Logged In User");
}

// Both runs get the same script and no options, so the identifiers can differ only because the
// tool makes a new one for each request.
TEST(E2eTool, GeneratedIdentifiersDiffer) {
  Sandbox box;
  const std::string script = box.writeWorkFile("s.sh", "true");
  nlohmann::json a = taskOf(tool(box, {"request", script}).out);
  nlohmann::json b = taskOf(tool(box, {"request", script}).out);
  ASSERT_TRUE(a.is_object() && b.is_object());
  EXPECT_EQ(a["executionID"].get<std::string>().size(), 36u);
  EXPECT_NE(a["executionID"], b["executionID"]);
  // Without --wait-time the key is left out altogether, not written as an empty string.
  EXPECT_FALSE(a["script"].contains("waitTime"));
  EXPECT_EQ(a["script"]["executionContext"], "System");
}

// `message` is a fragment looked for anywhere in standard error, so the wording around it may
// change without breaking the test.
struct BadUse {
  std::string name;
  std::vector<std::string> args;
  std::string message;
};

// One sandbox serves all the cases because they only read the two script files.
TEST(E2eTool, BadInputGivesAClearError) {
  Sandbox box;
  const std::string script = box.writeWorkFile("s.sh", "echo x");
  const std::string empty = box.writeWorkFile("empty.sh", "");
  const std::vector<BadUse> cases = {
      {"missing script", {"request", box.work() + "/none.sh"}, "No such file or directory"},
      {"empty script", {"request", empty}, "is empty"},
      {"unknown format", {"request", "--format", "xml", script}, "--format must be json or text"},
      {"unknown context", {"request", "--context", "system", script}, "--context must be"},
      {"bad wait time", {"request", "--wait-time", "tomorrow", script}, "is not an RFC 3339 time"},
      {"request id with a line break", {"request", "--request-id", "a\r\nEvil: 1", script}, "line breaks"},
      {"path without a slash", {"request", "--path", "scripting", script}, "--path must begin with /"},
      {"timeout not a number", {"request", "--timeout", "soon", script}, "timeout"},
      {"no subcommand", {}, "subcommand"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = tool(box, c.args);
    EXPECT_NE(o.exitStatus, 0);
    // Standard output must stay empty on failure: it is where the request goes, and part of one
    // could otherwise be piped on to the plugin.
    EXPECT_EQ(o.out, "");
    EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
  }
}

// Feeds the tool's request to the plugin and the plugin's answer back to the tool, so the two
// programs are checked against each other and not against a text written by hand.
TEST(E2eTool, RoundTripThroughThePlugin) {
  Sandbox box;
  const std::string script = box.writeWorkFile("s.sh", "echo '<b>' ; echo warn >&2");
  Outcome request = tool(box, {"request", "--request-id", "rt-1", "--execution-id", "e-rt", script});
  ASSERT_EQ(request.exitStatus, 0) << request.err;
  Outcome plugin = RunPlugin(box, Config{}, Stdin::Data, request.out, 30s);
  ASSERT_EQ(plugin.out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << plugin.out;

  // The "-" names standard input, which carries the plugin's raw response.
  Outcome shown = tool(box, {"response", "-"}, plugin.out);
  ASSERT_EQ(shown.exitStatus, 0) << shown.err;
  EXPECT_EQ(shown.out.rfind("HTTP/1.1 200 OK\n", 0), 0u) << shown.out;
  EXPECT_NE(shown.out.find("  X-Request-Id: rt-1\n"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("\"executionID\": \"e-rt\""), std::string::npos) << shown.out;
  // The script's last command exits with 0, but it wrote to standard error, and the result
  // expected for that is Failed.
  EXPECT_NE(shown.out.find("\"status\": \"Failed\""), std::string::npos) << shown.out;
  // The output fields are shown as text, unescaped.
  EXPECT_NE(shown.out.find("--- stdout (4 bytes) ---\n<b>\n"), std::string::npos) << shown.out;
  // The count covers the line end: "warn" is 4 bytes and its newline makes 5.
  EXPECT_NE(shown.out.find("--- stderr (5 bytes) ---\nwarn\n"), std::string::npos) << shown.out;

  // From a file, and for a coded error response, whose body is text.
  const std::string saved = box.writeWorkFile(
      "resp.txt", RunPlugin(box, Config{}, Stdin::Data, RawRequest("/nowhere", std::nullopt, "")).out);
  Outcome error = tool(box, {"response", saved});
  ASSERT_EQ(error.exitStatus, 0) << error.err;
  EXPECT_NE(error.out.find("HTTP/1.1 404 Not Found\n"), std::string::npos) << error.out;
  // The body is the 20 letters of the error code with no newline of its own; the line end after it
  // comes from the tool's display.
  EXPECT_NE(error.out.find("--- body (20 bytes) ---\nErrInvalidPluginPath\n"), std::string::npos) << error.out;
}

// The input is plain text as a program might print in place of a response. The tool must repeat it
// in its error, so that the operator sees the cause and not just that parsing failed.
TEST(E2eTool, ResponseThatIsNotHTTP) {
  Sandbox box;
  Outcome o = tool(box, {"response"}, "Error while reading config: open x: No such file or directory");
  EXPECT_EQ(o.exitStatus, 1);
  EXPECT_NE(o.err.find("not an HTTP response"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("Error while reading config"), std::string::npos) << o.err;
}

}  // namespace
}  // namespace e2e
