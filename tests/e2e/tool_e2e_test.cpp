// The operator tool against the built plugin: the request it writes runs, its reading of a
// response shows the status, the headers and the result fields (each output text once), its exit
// status tells a shell script how the task went, and `run` starts the plugin in its own folder.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/encoding/base64.h"
#include "e2e/support.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

Outcome tool(const Sandbox& box, std::vector<std::string> args, const std::string& input = "") {
  Launch run;
  run.program = ToolBinary();
  run.args = std::move(args);
  run.cwd = box.work();
  run.input = input;
  run.deadline = 60s;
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

// A result response around the given JSON body, as the plugin writes it.
std::string resultResponse(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/json\r\n"
         "Quillaris-Plugin-Broker-Path: /scripting/data\r\nX-Request-Id: r-1\r\n\r\n" +
         body;
}

std::string resultBody(const std::string& status, const std::string& category, const std::string& out = "",
                       const std::string& err = "") {
  nlohmann::json m = {{"executionID", "e-1"}, {"status", status}, {"stdout", out},
                      {"stderr", err},       {"result", ""},     {"errorCategory", category}};
  return m.dump();
}

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// A folder laid out as the package installs the plugin: bin/ holding (a link to) the built
// plugin, its configuration beside it; the plugin's ../tmp is then the sandbox's tmp.
std::string pluginInWork(const Sandbox& box, const Config& config = Config{}) {
  const std::string link = box.work() + "/orvane-scripting-plugin";
  if (!Exists(link)) {
    EXPECT_EQ(::symlink(PluginBinary().c_str(), link.c_str()), 0);
  }
  box.writeWorkFile("cfg.json", config.text());
  return link;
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

// Every usage error ends with status 2, writes nothing on standard output, and its message
// starts with the tool's name and names the argument at fault.
TEST(E2eTool, BadUseNamesTheArgument) {
  Sandbox box;
  const std::string script = box.writeWorkFile("s.sh", "echo x");
  const std::string empty = box.writeWorkFile("empty.sh", "");
  const std::string plugin = pluginInWork(box);
  const std::vector<BadUse> cases = {
      {"missing script", {"request", box.work() + "/none.sh"}, "SCRIPT: open " + box.work() + "/none.sh: No such file"},
      {"empty script", {"request", empty}, "SCRIPT: " + empty + " is empty"},
      {"unknown option before the script", {"request", "--bogus", "x", script}, "request: unknown option --bogus"},
      {"one positional too many", {"request", script, "more"}, "request: unexpected argument \"more\""},
      {"unknown subcommand", {"bogus"}, "unknown subcommand \"bogus\""},
      {"no subcommand", {}, "a subcommand is required"},
      {"unknown format", {"request", "--format", "xml", script}, "--format must be json or text"},
      {"unknown context", {"request", "--context", "system", script}, "--context must be"},
      {"bad wait time", {"request", "--wait-time", "tomorrow", script}, "--wait-time \"tomorrow\" is not an RFC 3339"},
      {"request id with a line break", {"request", "--request-id", "a\r\nEvil: 1", script}, "--request-id must not"},
      {"path without a slash", {"request", "--path", "scripting", script}, "--path must begin with /"},
      {"timeout not a number", {"request", "--timeout", "soon", script}, "--timeout"},
      {"negative timeout", {"request", "--timeout", "-5", script}, "--timeout must be 0 or more seconds, not -5"},
      {"negative send", {"request", "--send", "-1", script}, "--send must be 0 or more, not -1"},
      {"send beyond 64 bits", {"request", "--send", "99999999999999999999", script},
       "--send: \"99999999999999999999\" is not a whole number of 64 bits"},
      {"negative suppress", {"run", "--suppress", "-2", script}, "--suppress must be 0 or more, not -2"},
      {"both streams", {"response", "--stdout", "--stderr"}, "--stdout excludes --stderr"},
      {"missing plugin", {"run", "--plugin", box.work() + "/none", "--config", "cfg.json", script}, "--plugin: "},
      {"missing configuration", {"run", "--plugin", plugin, "--config", "none.json", script},
       "--config: open " + box.work() + "/none.json: No such file"},
      {"missing response file", {"response", "none.http"}, "FILE: open none.http: No such file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = tool(box, c.args);
    EXPECT_EQ(o.exitStatus, 2) << o.err;
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err.rfind("scripting-task: ", 0), 0u) << o.err;
    EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
  }
  // A timeout of 0 is the plugin's own "use scriptTimeout", and is passed on.
  Outcome zero = tool(box, {"request", "--timeout", "0", script});
  EXPECT_EQ(zero.exitStatus, 0) << zero.err;
  EXPECT_NE(zero.out.find("\r\nPlugin-Execution-Timeout: 0\r\n"), std::string::npos);
}

TEST(E2eTool, VersionIsThePluginsFileVersion) {
  Sandbox box;
  Launch v;
  v.args = {"Version"};
  v.cwd = box.work();
  nlohmann::json record = nlohmann::json::parse(Start(v).out, nullptr, false);
  ASSERT_TRUE(record.is_object());
  Outcome o = tool(box, {"--version"});
  EXPECT_EQ(o.exitStatus, 0);
  EXPECT_EQ(o.out, "scripting-task " + record["file_version"].get<std::string>() + "\n");
}

struct ExitCase {
  std::string name;
  std::string input;
  int status;
  std::string err;  // a part of standard error; empty: nothing there
};

TEST(E2eTool, ExitStatusTellsHowTheTaskWent) {
  Sandbox box;
  const std::vector<ExitCase> cases = {
      {"success", resultResponse(resultBody("Success", "Execution_Completed", "ok\n")), 0, ""},
      {"failed", resultResponse(resultBody("Failed", "Execution_Completed", "", "boom")), 1, ""},
      {"timeout", resultResponse(resultBody("Failed", "Endpoint_Execution_Timeout", "", "ran out")), 1, ""},
      {"coded error",
       "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nQuillaris-Plugin-Error-Code: ErrInvalidPluginPath\r\n"
       "X-Request-Id: \r\n\r\nErrInvalidPluginPath",
       1, ""},
      {"configuration error text", "Error while reading config: open x: No such file or directory", 3,
       "not an HTTP response; the input was: \"Error while reading config: open x"},
      {"nothing", "", 3, "the input is empty"},
      {"head without end", "HTTP/1.1 200 OK\r\nContent-Type: text/json\r\n", 3, "its head has no end"},
      {"truncated result", resultResponse(resultBody("Success", "Execution_Completed", "ok\n")).substr(0, 150), 3,
       "the response body is not a result message: "},
      {"array body", resultResponse("[1,2]"), 3, "the response body is not a result message: it is not a JSON object"},
      {"unknown status", resultResponse(resultBody("Maybe", "Execution_Completed")), 3, "neither Success nor Failed"},
  };
  for (const auto& c : cases) {
    for (const std::string mode : {"", "--stdout"}) {
      SCOPED_TRACE(c.name + " " + mode);
      std::vector<std::string> args = {"response"};
      if (!mode.empty()) args.push_back(mode);
      Outcome o = tool(box, args, c.input);
      EXPECT_EQ(o.exitStatus, c.status) << o.err;
      if (c.err.empty() && (mode.empty() || c.name != "coded error")) {
        EXPECT_EQ(o.err, "");
      } else if (!c.err.empty()) {
        EXPECT_NE(o.err.find(c.err), std::string::npos) << o.err;
      }
    }
  }
}

// The readable view: headers, the result message indented in its own order with '<', '>' and
// '&' as themselves (control bytes still escaped), and each output text once, as it is.
TEST(E2eTool, ResponseShowsEachOutputOnce) {
  Sandbox box;
  const std::string out = "line <1> & more\nunique-marker-7\n";
  nlohmann::json m = {{"executionID", "e-<&>"}, {"status", "Failed"}, {"stdout", out}, {"stderr", "bad\tthing"},
                      {"result", nlohmann::json::array({{{"A", "x\u0001y"}}})},
                      {"errorCategory", "Execution_Completed"}};
  // As the plugin writes it: '<' '>' '&' escaped on the wire.
  std::string body = m.dump();
  for (const auto& [from, to] : {std::pair{"<", "\\u003c"}, std::pair{">", "\\u003e"}, std::pair{"&", "\\u0026"}}) {
    for (std::size_t at = body.find(from); at != std::string::npos; at = body.find(from, at + 6)) {
      body.replace(at, 1, to);
    }
  }
  Outcome o = tool(box, {"response"}, resultResponse(body));
  EXPECT_EQ(o.exitStatus, 1) << o.err;
  const std::string expected =
      "HTTP/1.1 200 OK\n"
      "  Connection: close\n"
      "  Content-Type: text/json\n"
      "  Quillaris-Plugin-Broker-Path: /scripting/data\n"
      "  X-Request-Id: r-1\n"
      "--- result message ---\n"
      "{\n"
      "  \"errorCategory\": \"Execution_Completed\",\n"
      "  \"executionID\": \"e-<&>\",\n"
      "  \"result\": [\n"
      "    {\n"
      "      \"A\": \"x\\u0001y\"\n"
      "    }\n"
      "  ],\n"
      "  \"status\": \"Failed\",\n"
      "  \"stderr\": <9 bytes, below>,\n"
      "  \"stdout\": <32 bytes, below>\n"
      "}\n"
      "--- stdout (32 bytes) ---\n"
      "line <1> & more\nunique-marker-7\n"
      "--- stderr (9 bytes) ---\n"
      "bad\tthing\n";
  EXPECT_EQ(o.out, expected);
  EXPECT_EQ(occurrences(o.out, "unique-marker-7"), 1u);
}

struct StreamCase {
  std::string flag;
  std::string expected;
};

TEST(E2eTool, StreamFlagsPrintOneDecodedStreamRaw) {
  Sandbox box;
  const std::string out("bin\0ary <x>\x1b[31m\n", 17);
  const std::string err = "warn &\n";
  nlohmann::json m = {
      {"status", "Success"}, {"stdout", out}, {"stderr", err}, {"errorCategory", "Execution_Completed"}};
  for (const auto& c : {StreamCase{"--stdout", out}, StreamCase{"--stderr", err}}) {
    SCOPED_TRACE(c.flag);
    Outcome o = tool(box, {"response", c.flag, "-"}, resultResponse(m.dump()));
    EXPECT_EQ(o.exitStatus, 0) << o.err;
    EXPECT_EQ(o.out, c.expected);
  }
  // A coded error answer has no streams: nothing on standard output, the error on standard error.
  Outcome coded = tool(box, {"response", "--stdout"},
                       "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain\r\n"
                       "Quillaris-Plugin-Error-Code: script is empty\r\n\r\nscript is empty");
  EXPECT_EQ(coded.exitStatus, 1);
  EXPECT_EQ(coded.out, "");
  EXPECT_EQ(coded.err,
            "scripting-task: the plugin answered with an error: 500 Internal Server Error: script is empty\n");
}

TEST(E2eTool, RoundTripThroughThePlugin) {
  Sandbox box;
  const std::string script = box.writeWorkFile("s.sh", "echo '<b>' ; echo warn >&2");
  Outcome request = tool(box, {"request", "--request-id", "rt-1", "--execution-id", "e-rt", script});
  ASSERT_EQ(request.exitStatus, 0) << request.err;
  Outcome plugin = RunPlugin(box, Config{}, Stdin::Data, request.out, 30s);
  ASSERT_EQ(plugin.out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << plugin.out;

  Outcome shown = tool(box, {"response", "-"}, plugin.out);
  EXPECT_EQ(shown.exitStatus, 1) << shown.err;  // it wrote to standard error: Failed
  EXPECT_EQ(shown.out.rfind("HTTP/1.1 200 OK\n", 0), 0u) << shown.out;
  EXPECT_NE(shown.out.find("  X-Request-Id: rt-1\n"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("\n  \"executionID\": \"e-rt\",\n  \"originID\": \"\",\n  \"status\": \"Failed\",\n"),
            std::string::npos)
      << shown.out;
  EXPECT_NE(shown.out.find("--- stdout (4 bytes) ---\n<b>\n"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("--- stderr (5 bytes) ---\nwarn\n"), std::string::npos) << shown.out;

  // From a file, and for a coded error response, whose body is text.
  const std::string saved = box.writeWorkFile(
      "resp.txt", RunPlugin(box, Config{}, Stdin::Data, RawRequest("/nowhere", std::nullopt, "")).out);
  Outcome error = tool(box, {"response", saved});
  EXPECT_EQ(error.exitStatus, 1) << error.err;
  EXPECT_NE(error.out.find("HTTP/1.1 404 Not Found\n"), std::string::npos) << error.out;
  EXPECT_NE(error.out.find("--- body (20 bytes) ---\nErrInvalidPluginPath\n"), std::string::npos) << error.out;
}

// `run` starts the plugin in its own folder (so its ../tmp is the one beside it), feeds it the
// request and shows the answer; the plugin's log reaches standard error only with --log.
TEST(E2eTool, RunStartsThePluginInItsFolder) {
  Sandbox box;
  const std::string plugin = pluginInWork(box);
  const std::string script = box.writeWorkFile("s.sh", "pwd; ls -d ../tmp/scripting; echo '<done>'");
  Outcome quiet = tool(box, {"run", "--plugin", plugin, "--config", "cfg.json", "--stdout", script});
  EXPECT_EQ(quiet.exitStatus, 0) << quiet.err;
  EXPECT_EQ(quiet.out, box.work() + "\n../tmp/scripting\n<done>\n");
  EXPECT_EQ(quiet.err, "");

  Outcome logged = tool(box, {"run", "--log", "--plugin", plugin, "--config", box.work() + "/cfg.json",
                              "--request-id", "run-7", script});
  EXPECT_EQ(logged.exitStatus, 0) << logged.err;
  EXPECT_NE(logged.out.find("  X-Request-Id: run-7\n"), std::string::npos) << logged.out;
  EXPECT_NE(logged.out.find("\"status\": \"Success\""), std::string::npos) << logged.out;
  EXPECT_NE(logged.err.find(" run-7 "), std::string::npos) << logged.err;
  EXPECT_NE(logged.err.find("Handler: Request to execute a script received"), std::string::npos) << logged.err;
  EXPECT_TRUE(box.leftoverScriptFolders().empty());

  // The request's options reach the plugin: a time limit of one second.
  const std::string slow = box.writeWorkFile("slow.sh", "sleep 20");
  Outcome timedOut = tool(box, {"run", "--plugin", plugin, "--config", "cfg.json", "--timeout", "1", "--stderr", slow});
  EXPECT_EQ(timedOut.exitStatus, 1) << timedOut.err;
  EXPECT_NE(timedOut.out.find("Task execution ran out of time 1s"), std::string::npos) << timedOut.out;
}

TEST(E2eTool, RunReportsAPluginThatGivesNoAnswer) {
  Sandbox box;
  const std::string script = box.writeWorkFile("s.sh", "echo x");
  // A configuration the plugin cannot read: it writes its bare error text, which is no response.
  const std::string plugin = pluginInWork(box);
  box.writeWorkFile("broken.json", "{\"pluginPath\": ");
  Outcome broken = tool(box, {"run", "--plugin", plugin, "--config", "broken.json", script});
  EXPECT_EQ(broken.exitStatus, 3) << broken.err;
  EXPECT_NE(broken.err.find("the input was: \"Error while reading config: "), std::string::npos) << broken.err;
  EXPECT_NE(broken.err.find("--log shows the plugin's log"), std::string::npos) << broken.err;

  // A plugin that never answers is stopped once its time limit and the margin have passed.
  const std::string stuck = box.writeWorkFile("stuck", "#!/bin/sh\nexec sleep 600\n");
  ASSERT_EQ(::chmod(stuck.c_str(), 0755), 0);
  Config instant;
  instant.scriptTimeout = "0s";
  instant.requestTimeout = "0s";
  box.writeWorkFile("instant.json", instant.text());
  Outcome hung = tool(box, {"run", "--plugin", stuck, "--config", "instant.json", script});
  EXPECT_EQ(hung.exitStatus, 3) << hung.err;
  EXPECT_NE(hung.err.find("the plugin did not answer within 10s"), std::string::npos) << hung.err;
  EXPECT_NE(hung.err.find("the plugin was ended by signal 15 without writing an answer"), std::string::npos)
      << hung.err;

  // A plugin that ends at once but leaves a process holding its output: once the same allowance
  // has passed the output is given up, and the ended plugin's id (which another process may have
  // by now) is not signalled.
  const std::string leaves = box.writeWorkFile("leaves", "#!/bin/sh\nsleep 12 &\nexit 0\n");
  ASSERT_EQ(::chmod(leaves.c_str(), 0755), 0);
  Outcome held = tool(box, {"run", "--plugin", leaves, "--config", "instant.json", script});
  EXPECT_EQ(held.exitStatus, 3) << held.err;
  EXPECT_NE(held.err.find("the plugin ended, but its output stayed open for 10s"), std::string::npos) << held.err;
  EXPECT_EQ(held.err.find("SIG"), std::string::npos) << held.err;
  EXPECT_NE(held.err.find("the plugin ended with status 0 without writing an answer"), std::string::npos)
      << held.err;
}

}  // namespace
}  // namespace e2e
