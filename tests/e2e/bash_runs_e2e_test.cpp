// Bash tasks run by the built binary: the result response on the wire, the result message, the
// identical-output state file and the clean-up of the script folder.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "e2e/support.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

const std::vector<std::string> kResultKeys = {"executionID", "originID",     "status",        "stdout",
                                              "stderr",      "result",       "timestampUTC",  "errorCategory",
                                              "executionContext", "executedBy"};

struct Answer {
  Outcome outcome;
  Response response;
  nlohmann::json message;
};

// Runs one task and checks what every result response shares: status 200, the result headers,
// the ten keys in their order, and no script folder left.
Answer runTask(const Sandbox& box, const Task& task, const std::vector<std::string>& extraHeaders = {},
               const Config& cfg = Config{}) {
  Answer a;
  a.outcome = RunPlugin(box, cfg, Stdin::Data, TaskRequest(task, "req-42", extraHeaders), 30s);
  EXPECT_FALSE(a.outcome.killedAtDeadline);
  EXPECT_EQ(a.outcome.exitStatus, 0);
  std::string why;
  if (!ParseResponse(a.outcome.out, a.response, why)) {
    ADD_FAILURE() << why;
    return a;
  }
  EXPECT_EQ(a.response.statusLine, "HTTP/1.1 200 OK");
  std::vector<std::string> names;
  for (const auto& h : a.response.headers) names.push_back(h.first);
  EXPECT_EQ(names, (std::vector<std::string>{"Connection", "Content-Type", "Quillaris-Plugin-Broker-Path",
                                             "Quillaris-Plugin-Persist-Data", "X-Request-Id"}));
  EXPECT_EQ(a.response.header("Content-Type"), "text/json");
  EXPECT_EQ(a.response.header("Quillaris-Plugin-Broker-Path"), "/scripting/data");
  EXPECT_EQ(a.response.header("Quillaris-Plugin-Persist-Data"), "true");
  EXPECT_EQ(a.response.header("X-Request-Id"), "req-42");

  // Keys in their order, compactly written: each key follows the previous one's value.
  std::size_t pos = 0;
  for (const auto& key : kResultKeys) {
    const std::size_t at = a.response.body.find("\"" + key + "\":", pos);
    EXPECT_NE(at, std::string::npos) << key << " in " << a.response.body;
    if (at != std::string::npos) pos = at;
  }
  EXPECT_EQ(a.response.body.find_first_of("\n\r"), std::string::npos) << a.response.body;
  a.message = nlohmann::json::parse(a.response.body, nullptr, false);
  EXPECT_TRUE(a.message.is_object()) << a.response.body;
  if (a.message.is_object()) {
    EXPECT_EQ(a.message.size(), kResultKeys.size());
    EXPECT_EQ(a.message.value("executionID", ""), task.executionID);
    EXPECT_EQ(a.message.value("originID", ""), task.originID);
    const std::string stamp = a.message.value("timestampUTC", "");
    EXPECT_TRUE(stamp.size() >= 20 && stamp.back() == 'Z') << stamp;
  }
  EXPECT_TRUE(box.leftoverScriptFolders().empty());
  return a;
}

struct RunCase {
  std::string name;
  std::string body;
  std::string format;
  std::string status;
  std::string stdoutText;
  std::string stderrText;
  nlohmann::json result;
  std::string category;
};

TEST(E2eBashRuns, ResultMessages) {
  const nlohmann::json emptyResult = "";
  const std::vector<RunCase> cases = {
      {"standard output", "echo hello; printf 'two\\n'", "", "Success", "hello\ntwo\n", "", emptyResult,
       "Execution_Completed"},
      {"standard error fails the run", "echo out; echo oops >&2", "", "Failed", "out\n", "oops\n", emptyResult,
       "Execution_Completed"},
      {"non-zero exit is still a success", "echo partial; exit 3", "", "Success", "partial\n", "", emptyResult,
       "Execution_Completed"},
      {"markup signs survive the escaping", "echo '<a&b>'", "", "Success", "<a&b>\n", "", emptyResult,
       "Execution_Completed"},
      {"XML output converted for json",
       "echo '<Objects><Object><Property Name=\"A\">1</Property><Property Name=\"B\">x y</Property></Object>"
       "<Object/></Objects>'",
       "json", "Success", "", "", nlohmann::json::parse(R"([{"A":"1","B":"x y"},{}])"), "Execution_Completed"},
      {"plain text output with json asked", "echo plain", "json", "Success", "plain\n", "", emptyResult,
       "Execution_Completed"},
      {"format in capitals converts nothing", "echo '<Objects><Object/></Objects>'", "JSON", "Success",
       "<Objects><Object/></Objects>\n", "", emptyResult, "Execution_Completed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    Task t;
    t.body = c.body;
    t.outputFormatType = c.format;
    Answer a = runTask(box, t);
    if (!a.message.is_object()) continue;
    EXPECT_EQ(a.message["status"], c.status);
    EXPECT_EQ(a.message["stdout"], c.stdoutText);
    EXPECT_EQ(a.message["stderr"], c.stderrText);
    EXPECT_EQ(a.message["result"], c.result);
    EXPECT_EQ(a.message["errorCategory"], c.category);
    EXPECT_EQ(a.message["executionContext"], "System");
    EXPECT_EQ(a.message["executedBy"], "System");
    // No identical-output handling without counters: the state file is never made.
    EXPECT_FALSE(Exists(box.stateFile()));
  }
  // The escaping is the wire's, not only the parsed value's.
  Sandbox box;
  Task t;
  t.body = "echo '<a&b>'";
  Answer a = runTask(box, t);
  EXPECT_NE(a.response.body.find(R"("stdout":"\u003ca\u0026b\u003e\n")"), std::string::npos) << a.response.body;
}

TEST(E2eBashRuns, EmptyContextRunsAsSystem) {
  Sandbox box;
  Task t;
  t.executionContext = "";
  Answer a = runTask(box, t);
  ASSERT_TRUE(a.message.is_object());
  EXPECT_EQ(a.message["stdout"], "hello\n");
  EXPECT_EQ(a.message["executedBy"], "System");
}

std::string stateText(const std::string& origin, const std::string& hash, int send, int suppress) {
  return "[\n  {\n    \"OriginID\": \"" + origin + "\",\n    \"HashOfOutput\": \"" + hash +
         "\",\n    \"ActualSendIdenticalCounter\": " + std::to_string(send) +
         ",\n    \"ActualSuppressIdenticalCounter\": " + std::to_string(suppress) + "\n  }\n]";
}

// One send, two suppressed, then the cycle starts again; a changed output is always sent. The
// state file is checked after every run.
TEST(E2eBashRuns, IdenticalOutputCountersAcrossRuns) {
  Sandbox box;
  struct Step {
    std::string body;
    bool sent;
    std::string output;
    int sendLeft;
    int suppressLeft;
  };
  const std::vector<Step> steps = {
      {"echo same", true, "same\n", 0, 2},   {"echo same", false, "same\n", 0, 1},
      {"echo same", false, "same\n", 0, 0},  {"echo same", true, "same\n", 0, 2},
      {"echo same", false, "same\n", 0, 1},  {"echo other", true, "other\n", 0, 2},
  };
  int n = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE("run " + std::to_string(++n));
    Task t;
    t.executionID = "exec-" + std::to_string(n);
    t.originID = "script-7";
    t.body = s.body;
    t.send = 1;
    t.suppress = 2;
    Answer a = runTask(box, t);
    ASSERT_TRUE(a.message.is_object());
    EXPECT_EQ(a.message["stdout"], s.sent ? s.output : "");
    EXPECT_EQ(a.message["result"], "");
    EXPECT_EQ(a.message["status"], "Success");
    EXPECT_EQ(a.message["errorCategory"], "Execution_Completed");
    EXPECT_EQ(ReadFile(box.stateFile()), stateText("script-7", MD5Hex(s.output), s.sendLeft, s.suppressLeft));
  }
}

TEST(E2eBashRuns, SeparateScriptsKeepSeparateRecords) {
  Sandbox box;
  for (const std::string origin : {"a", "b"}) {
    Task t;
    t.originID = origin;
    t.body = "echo " + origin;
    t.send = 2;
    t.suppress = 1;
    runTask(box, t);
  }
  nlohmann::json state = nlohmann::json::parse(ReadFile(box.stateFile()), nullptr, false);
  ASSERT_TRUE(state.is_array());
  ASSERT_EQ(state.size(), 2u);
  EXPECT_EQ(state[0]["OriginID"], "a");
  EXPECT_EQ(state[0]["HashOfOutput"], MD5Hex("a\n"));
  EXPECT_EQ(state[0]["ActualSendIdenticalCounter"], 1);
  EXPECT_EQ(state[1]["OriginID"], "b");
  EXPECT_EQ(state[1]["ActualSuppressIdenticalCounter"], 1);
}

// Megabytes of standard error reach the answer whole and in order, alone or behind the text of
// an error, and the state file's digest is that of the outputs the interpreter wrote (the error's
// text is not part of it).
TEST(E2eBashRuns, LargeStandardErrorArrivesWholeAndInOrder) {
  std::string numbers;
  for (int i = 1; i <= 2000000; ++i) numbers += std::to_string(i) + "\n";
  {
    SCOPED_TRACE("the run's standard error");
    Sandbox box;
    Task t;
    t.body = "seq 1 2000000 >&2; echo out";
    t.send = 1;
    t.suppress = 1;
    Answer a = runTask(box, t);
    ASSERT_TRUE(a.message.is_object());
    EXPECT_EQ(a.message["status"], "Failed");
    EXPECT_EQ(a.message["stdout"], "out\n");
    const std::string got = a.message["stderr"].get<std::string>();
    EXPECT_EQ(got.size(), numbers.size());
    EXPECT_TRUE(got == numbers) << got.substr(0, 100);
    const nlohmann::json state = nlohmann::json::parse(ReadFile(box.stateFile()), nullptr, false);
    ASSERT_TRUE(state.is_array() && state.size() == 1u);
    EXPECT_EQ(state[0]["HashOfOutput"], MD5Hex("out\n" + numbers));
  }
  {
    SCOPED_TRACE("the syntax check's standard error behind its error");
    // Bash refuses the line at its start and echoes it whole, naming the script in both lines.
    std::string line = "( ) ";
    for (int i = 0; line.size() < 1000000; ++i) line += std::to_string(i) + " <\xc3\xa9> ";
    Sandbox box;
    Config cfg;
    cfg.validateScriptBody = true;
    Task t;
    t.body = line;
    t.send = 1;
    t.suppress = 1;
    Answer a = runTask(box, t, {}, cfg);
    ASSERT_TRUE(a.message.is_object());
    EXPECT_EQ(a.message["status"], "Failed");
    EXPECT_EQ(a.message["stdout"], "");
    const std::string got = a.message["stderr"].get<std::string>();
    const std::string prefix = "exit status 2. ";
    ASSERT_EQ(got.rfind(prefix, 0), 0u) << got.substr(0, 100);
    const std::size_t named = got.find(": line 1: ");
    ASSERT_NE(named, std::string::npos);
    const std::string script = got.substr(prefix.size(), named - prefix.size());
    EXPECT_EQ(script.rfind("../tmp/scripting/scripts", 0), 0u) << script;
    const std::string captured = script + ": line 1: syntax error near unexpected token `)'\n" + script +
                                 ": line 1: `" + line + "'\n";
    EXPECT_EQ(got.size(), prefix.size() + captured.size());
    EXPECT_TRUE(got == prefix + captured) << got.substr(0, 300);
    const nlohmann::json state = nlohmann::json::parse(ReadFile(box.stateFile()), nullptr, false);
    ASSERT_TRUE(state.is_array() && state.size() == 1u);
    EXPECT_EQ(state[0]["HashOfOutput"], MD5Hex(captured));
  }
}

// The time limit from the request header wins over the configured one; the script is killed and
// its output so far kept.
TEST(E2eBashRuns, TimeLimitFromTheRequestHeader) {
  Sandbox box;
  Task t;
  t.body = "echo started; sleep 30; echo never";
  Answer a = runTask(box, t, {"Plugin-Execution-Timeout: 1"});
  ASSERT_TRUE(a.message.is_object());
  EXPECT_EQ(a.message["status"], "Failed");
  EXPECT_EQ(a.message["stdout"], "started\n");
  EXPECT_EQ(a.message["stderr"], "context deadline exceeded. Task execution ran out of time 1s");
  EXPECT_EQ(a.message["errorCategory"], "Endpoint_Execution_Timeout");
}

TEST(E2eBashRuns, PassedWaitTimeRunsNothing) {
  Sandbox box;
  Task t;
  t.body = "touch ../ran";
  t.waitTime = "2001-02-03T04:05:06Z";
  Config cfg;
  cfg.outOfScheduleMsg = "late: ";
  Answer a = runTask(box, t, {}, cfg);
  ASSERT_TRUE(a.message.is_object());
  EXPECT_EQ(a.message["status"], "Failed");
  EXPECT_EQ(a.message["stdout"], "");
  EXPECT_EQ(a.message["errorCategory"], "Out_Of_Schedule");
  EXPECT_EQ(a.message["stderr"].get<std::string>().rfind("OutOfScheduleOccured: . late: ", 0), 0u)
      << a.message["stderr"];
  EXPECT_FALSE(Exists(box.root() + "/ran"));
}

TEST(E2eBashRuns, ClosedResponseStreamStillEndsCleanly) {
  // The broker went away before reading: the write of the response fails, the plugin logs it,
  // removes the script folder and exits normally instead of dying on a broken pipe.
  Sandbox box;
  Launch run;
  run.args = {box.writeWorkFile("cfg.json", Config{}.text())};
  run.cwd = box.work();
  run.input = TaskRequest(Task{}, "req-9");
  run.closeStdout = true;
  run.deadline = 30s;
  const Outcome o = Start(run);
  EXPECT_TRUE(o.exited) << "signal " << o.signal;
  EXPECT_EQ(o.exitStatus, 0);
  EXPECT_NE(o.err.find("failed to send responce"), std::string::npos) << o.err;
  EXPECT_TRUE(box.leftoverScriptFolders().empty());
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// True while some process runs `sleep <marker>`.
bool sleeperAlive(const std::string& marker) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = ReadFile(entry.path().string() + "/cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find("sleep " + marker + " ") != std::string::npos) return true;  // whole argument
  }
  return false;
}

// An interpreter that never answers its version probe or its syntax check no longer holds the
// request: the task's one deadline ends the step, the answer says which step and limit, nothing
// is left running and the folder is gone.
TEST(E2eBashRuns, StepThatNeverEndsIsAnsweredOnTheDeadline) {
  // The sleeper's argument carries this test's pid, so that a run of the same test elsewhere on
  // the machine is not taken for a sleeper this one left behind.
  const std::string marker = "4321." + std::to_string(::getpid());
  struct Case {
    std::string name;
    std::string fakeBash;
    std::int64_t version;
    bool validate;
    std::string stderrWant;
  };
  const std::vector<Case> cases = {
      {"version probe",
       "case \"$(cat \"$1\")\" in *BASH_VERSION*) exec sleep " + marker + ";; esac\nexec /bin/bash \"$@\"\n",
       5, false, "version check did not finish within 2s"},
      {"syntax check", "[ \"$1\" = -n ] && exec sleep " + marker + "\nexec /bin/bash \"$@\"\n", 0, true,
       "syntax check did not finish within 2s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    const std::string bin = box.root() + "/bin";
    std::filesystem::create_directories(bin);
    {
      std::ofstream(bin + "/bash") << "#!/bin/sh\n" << c.fakeBash;
    }
    std::filesystem::permissions(bin + "/bash", std::filesystem::perms(0755));
    Config cfg;
    cfg.validateScriptBody = c.validate;
    Task task;
    task.executorVersion = c.version;
    Launch run;
    run.program = "/usr/bin/env";
    run.args = {"PATH=" + bin + ":/usr/bin:/bin", PluginBinary(), box.writeWorkFile("cfg.json", cfg.text())};
    run.cwd = box.work();
    run.input = TaskRequest(task, "req-9", {"Plugin-Execution-Timeout: 2"});
    run.deadline = 30s;

    const auto started = std::chrono::steady_clock::now();
    Outcome o = Start(run);
    const auto elapsed = std::chrono::steady_clock::now() - started;

    EXPECT_FALSE(o.killedAtDeadline);
    EXPECT_GE(elapsed, 2s);
    EXPECT_LT(elapsed, 6s);
    Response r;
    std::string why;
    ASSERT_TRUE(ParseResponse(o.out, r, why)) << why << o.out;
    EXPECT_EQ(r.status, 200);
    const auto body = nlohmann::json::parse(r.body);
    EXPECT_EQ(body["status"], "Failed");
    EXPECT_EQ(body["stderr"], c.stderrWant);
    EXPECT_EQ(body["errorCategory"], "Endpoint_Execution_Timeout");
    EXPECT_FALSE(sleeperAlive(marker));
    EXPECT_TRUE(box.leftoverScriptFolders().empty());
  }
}

}  // namespace
}  // namespace e2e
