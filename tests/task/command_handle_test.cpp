// The command handler end to end on requests built here: answers, log lines, the time limit rule,
// and that no script folder is left behind.

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/encoding/base64.h"
#include "support/io/io.h"
#include "http/headers.h"
#include "task/command.h"
#include "task/decode.h"
#include "identical/state_file.h"
#include "support/log_capture.h"
#include "task/runner_support.h"

namespace {

using namespace std::chrono_literals;
using Answer = errors::Result<task::ResponsePtr>;
namespace fs = std::filesystem;

nlohmann::json Task(const std::string& executor, const std::string& body, std::int64_t version = 0,
                    const std::string& context = "") {
  return nlohmann::json{{"executionID", "e1"},
                        {"originID", "o1"},
                        {"script",
                         {{"executor", executor},
                          {"executorVersion", version},
                          {"body", body},
                          {"executionContext", context}}}};
}

std::shared_ptr<http::Request> RawRequest(const std::string& input, const std::string& requestID = "req-1") {
  auto request = http::NewRequest();
  request->Headers.SetKeyValue(http::HeaderPluginTaskInput, input);
  if (!requestID.empty()) request->Headers.SetKeyValue(http::HeaderRequestID, requestID);
  return request;
}

std::shared_ptr<http::Request> Request(const nlohmann::json& task, const std::string& requestID = "req-1") {
  return RawRequest(encoding::Base64Encode(task.dump()), requestID);
}

// A request body that fails on its first read.
class FailingReader final : public io::Reader {
 public:
  std::size_t Read(char*, std::size_t, errors::Error& err) override {
    err = errors::New("read: connection reset by peer");
    return 0;
  }
};

struct HandleFixture {
  runnertest::Sandbox box;
  std::shared_ptr<app::ScriptingPluginConfig> cfg = runnertest::Config();
  logger::LogPtr log;
  std::shared_ptr<testsupport::LogCapture> lines;

  HandleFixture() { std::tie(log, lines) = testsupport::CapturingLogger(); }

  /// The task context of the run: the sandbox's base folder is handed in.
  task::TaskContext Context() const { return task::TaskContext{cfg, log, "", box.Scripting().string()}; }

  Answer Handle(http::Request& request, const task::StepHook& hook = {}) const {
    return task::Handle(Context(), request, hook);
  }

  static nlohmann::json Body(const Answer& answer) {
    EXPECT_TRUE(answer) << answer.Err().Text();
    EXPECT_TRUE(answer && *answer);
    if (!answer || !*answer) return nlohmann::json();
    auto text = http::ReadBody(**answer);
    EXPECT_TRUE(text) << text.Err().Text();
    return nlohmann::json::parse(text ? *text : std::string());
  }
};

TEST(TaskHandle, RunsATaskAndRemovesItsFolder) {
  HandleFixture f;
  auto request = Request(Task("Bash", "echo hello; echo \"$0\""));

  Answer answer = f.Handle(*request);

  nlohmann::json body = HandleFixture::Body(answer);
  EXPECT_EQ((*answer)->Status, 200);
  EXPECT_EQ((*answer)->TransactionID, "req-1");
  EXPECT_EQ(body["status"], "Success");
  const std::string out = body["stdout"];
  // The script ran from a folder of its own under the base folder handed in.
  EXPECT_EQ(out.rfind("hello\n" + f.box.Scripting().string() + "/scripts", 0), 0u) << out;
  EXPECT_EQ(body["stderr"], "");
  EXPECT_EQ(body["errorCategory"], "Execution_Completed");
  EXPECT_EQ(body["executionContext"], "System");
  EXPECT_EQ(body["executedBy"], "System");
  EXPECT_TRUE(fs::is_directory(f.box.Scripting()));
  EXPECT_TRUE(f.box.ScriptFolders().empty());

  // Before the task input is taken the registered (empty) identifier is used, then the request's.
  const std::string first = f.lines->Line("Handler: Request to execute a script recieved");
  ASSERT_NE(first, "") << f.lines->Text();
  EXPECT_EQ(first.find(" req-1 "), std::string::npos) << first;
  const std::string received = f.lines->Line(
      "Handler: Request to execute a script received with TransactionID: req-1 and executionId : e1 and "
      "originId:  o1 ");
  EXPECT_NE(received.find(" req-1 "), std::string::npos) << f.lines->Text();
  EXPECT_NE(f.lines->Line("Handler: Executor for script execution is , executor : {ScriptFileName:").find(" req-1 "),
            std::string::npos);
}

TEST(TaskHandle, ErrorAnswers) {
  struct Case {
    std::string name;
    std::function<std::shared_ptr<http::Request>()> request;
    std::string error;  // exact, or its beginning when prefix
    bool prefix = false;
    std::string logLine;
  };
  const std::vector<Case> cases = {
      {"body cannot be read",
       [] {
         auto r = http::NewRequest();
         r->Body = std::make_shared<FailingReader>();
         return r;
       },
       "read: connection reset by peer", false,
       "ErrorExtractTaskInput unable to extract task input err : read: connection reset by peer"},
      {"no task input", [] { return http::NewRequest(); }, "taskInput is blank", false,
       "EmptyTaskInputMsg TaskInput msg is blank : "},
      {"empty header beside a body",
       [] {
         auto r = RawRequest("");
         r->Body = std::make_shared<io::StringReader>(encoding::Base64Encode(Task("bash", "echo x").dump()));
         return r;
       },
       "taskInput is blank", false, "EmptyTaskInputMsg"},
      {"not Base64", [] { return RawRequest("%%%%"); }, "illegal base64 data at input byte ", true,
       "ErrorDecodeTaskMsg unable to decode task input err : illegal base64 data"},
      {"not JSON", [] { return RawRequest(encoding::Base64Encode("{\"executionID\":")); }, "", true,
       "ErrorUnmarsalTaskMsg unable to unmarshal task input err : "},
      {"version written as a fraction",
       [] {
         return RawRequest(encoding::Base64Encode(
             R"({"executionID":"e1","script":{"executor":"bash","body":"x","executorVersion":5.0}})"));
       },
       "", true, "ErrorUnmarsalTaskMsg"},
      {"no execution identifier",
       [] {
         nlohmann::json t = Task("bash", "");
         t["executionID"] = "";
         return Request(t);
       },
       "executionID is blank", false,
       "ErrorvalidateRequest unable to validate task input err : executionID is blank and  executionId :  and "
       "originId:  o1"},
      {"specific user context", [] { return Request(Task("bash", "echo x", 0, "Specific User")); },
       "invalid execution context", false, "ErrorvalidateRequest"},
      {"interpreter not in the catalogue", [] { return Request(Task("perl", "print 1")); },
       "interpreter not implemented", false,
       "ErrorcreateScriptArguments unable to createScriptArguments for task input err interpreter not "
       "implemented and executionId : e1 and originId:  o1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandleFixture f;
    auto request = c.request();

    Answer answer = f.Handle(*request);

    ASSERT_FALSE(answer);
    if (c.prefix) {
      EXPECT_EQ(answer.Err().Text().rfind(c.error, 0), 0u) << answer.Err().Text();
      EXPECT_NE(answer.Err().Text(), "");
    } else {
      EXPECT_EQ(answer.Err().Text(), c.error);
    }
    EXPECT_TRUE(f.lines->Has(c.logLine)) << f.lines->Text();
    // Nothing was prepared, so nothing was made on disk: not even the base folder.
    EXPECT_FALSE(fs::exists(f.box.Root() / "tmp"));
  }
}

TEST(TaskHandle, FailedVersionCheckAnswersWithAResult) {
  HandleFixture f;
  const fs::path marker = f.box.Root() / "ran";
  f.box.AddProgram("bash", "case \"$(cat \"$1\")\" in *BASH_VERSION*) echo 5;; *) exec /bin/bash \"$@\";; esac\n");
  auto request = Request(Task("bash", ": > " + marker.string(), 5));

  Answer answer = f.Handle(*request);

  nlohmann::json body = HandleFixture::Body(answer);
  EXPECT_EQ((*answer)->Status, 200);
  EXPECT_EQ(body["status"], "Failed");
  EXPECT_EQ(body["stdout"], "5\n");
  EXPECT_EQ(body["stderr"], "could not fetch version while script execution");
  EXPECT_EQ(body["errorCategory"], "Execution_Error");
  EXPECT_EQ(body["executionContext"], "");
  EXPECT_EQ(body["executedBy"], "");
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_TRUE(f.box.ScriptFolders().empty());
  EXPECT_TRUE(f.lines->Has("ErrorversionComparison Major version from cmd is : 5\n, , stdErr : , err : could not "
                           "fetch version while script execution and  version message :  and executionId : e1 and "
                           "originId:  o1 "))
      << f.lines->Text();
  EXPECT_TRUE(f.lines->Has("ErrorversionComparison failed in versionComparison Major version from cmd is : 5\n"));
}

TEST(TaskHandle, PowershellFallsBackToTheSecondProbe) {
  HandleFixture f;
  // The last argument is the script file: the two probes and the script are told apart by it.
  f.box.AddProgram("powershell",
                   "for last; do :; done\n"
                   "case \"$(cat \"$last\")\" in\n"
                   "  *PSVersion.Major*) echo 7;;\n"
                   "  *PSVersion*) echo 7.4.1;;\n"
                   "  *) echo \"ran: $*\";;\n"
                   "esac\n");
  auto request = Request(Task("powershell", "Write-Output 1", 5));

  Answer answer = f.Handle(*request);

  nlohmann::json body = HandleFixture::Body(answer);
  EXPECT_EQ(body["status"], "Success");
  const std::string out = body["stdout"];
  const std::string warning = "WARNING: this script was tested on powershell 5.x. The installed version is 7.4.1\n";
  EXPECT_EQ(out.rfind(warning + "ran: -executionpolicy unrestricted -NonInteractive -file " +
                          f.box.Scripting().string() + "/scripts",
                      0),
            0u)
      << out;
  EXPECT_EQ(f.lines->Count("ErrorversionComparison Major version from cmd is : 7"), 1) << f.lines->Text();
  EXPECT_FALSE(f.lines->Has("failed in versionComparison"));
  EXPECT_TRUE(f.box.ScriptFolders().empty());
}

TEST(TaskHandle, HeaderTimeLimitReachesTheRun) {
  HandleFixture f;
  auto request = Request(Task("bash", "echo never"));
  request->Headers.SetKeyValue(http::HeaderPluginExecutionTimeout, "-5");

  nlohmann::json body = HandleFixture::Body(f.Handle(*request));

  EXPECT_EQ(body["status"], "Failed");
  EXPECT_EQ(body["stdout"], "");
  EXPECT_EQ(body["stderr"], "context deadline exceeded. Task execution ran out of time -5s");
  EXPECT_EQ(body["errorCategory"], "Endpoint_Execution_Timeout");
  EXPECT_TRUE(f.box.ScriptFolders().empty());
}

TEST(TaskHandle, NobodyLoggedInForAUserTask) {
  HandleFixture f;
  f.box.AddProgram("who", "exit 0\n");
  const fs::path marker = f.box.Root() / "ran";
  nlohmann::json task = Task("bash", ": > " + marker.string(), 0, "Current Logged In User");
  task["script"]["sendIdenticalCounter"] = 1;
  task["script"]["suppressIdenticalCounter"] = 1;
  auto request = Request(task, "");

  nlohmann::json body = HandleFixture::Body(f.Handle(*request));

  EXPECT_EQ(body["status"], "Failed");
  EXPECT_EQ(body["stderr"], "No user was logged in during task execution");
  EXPECT_EQ(body["errorCategory"], "Execution_Completed");
  EXPECT_EQ(body["executionContext"], "Current Logged In User");
  EXPECT_EQ(body["executedBy"], "");
  EXPECT_FALSE(fs::exists(marker));
  // The folder went to the plugin's own base folder and is gone again.
  EXPECT_TRUE(fs::is_directory(f.box.Scripting()));
  EXPECT_TRUE(f.box.ScriptFolders().empty());
  EXPECT_TRUE(f.lines->Has("Failed to get logged in user for executionID=e1, originID=o1: no logged-in user found"))
      << f.lines->Text();
  // The identical-output rule counts the text as the task's standard error: MD5 of the text.
  std::ifstream stateFile(f.box.Scripting() / "scripts_execution_details.json");
  const nlohmann::json state = nlohmann::json::parse(stateFile, nullptr, false);
  ASSERT_TRUE(state.is_array() && state.size() == 1u) << state;
  EXPECT_EQ(state[0]["HashOfOutput"], "d050949470a67b8adf593c03d188fae6");
}

TEST(TaskHandle, TimeLimitRule) {
  struct Case {
    std::optional<std::vector<std::string>> header;  // absent: no header
    std::string setting;
    timeutil::Duration want;
    bool debugLine = false;
  };
  using V = std::vector<std::string>;
  const std::vector<Case> cases = {
      {V{"30"}, "90s", 30s},
      {V{"+7"}, "90s", 7s},
      {V{"-5"}, "90s", -5s},
      {V{"0"}, "90s", 90s},
      {V{"abc"}, "1h30m", 90min},
      {V{"30s"}, "90s", 90s},
      {V{" 30"}, "90s", 90s},
      {V{}, "90s", 90s},
      {V{"12", "40"}, "90s", 12s},
      {std::nullopt, "2.5s", 2500ms},
      {std::nullopt, "0", 0s},
      {std::nullopt, "-1m", -1min},
      {std::nullopt, "bad", 600s, true},
      {std::nullopt, "", 600s, true},
      {V{"0"}, "10", 600s, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE((c.header ? (c.header->empty() ? "header without value" : "header " + c.header->front())
                           : std::string("no header")) +
                 ", setting \"" + c.setting + "\"");
    auto [log, lines] = testsupport::CapturingLogger();
    auto cfg = runnertest::Config();
    cfg->ScriptTimeout = c.setting;
    http::Request request;
    if (c.header) request.Headers.SetKeyValues(http::HeaderPluginExecutionTimeout, *c.header);
    const task::TaskContext ctx{cfg, log, "t", "unused"};

    EXPECT_EQ(task::TaskTimeLimit(ctx, request), c.want);
    EXPECT_EQ(lines->Has("failed to parse timeout: " + c.setting + ", error: "), c.debugLine) << lines->Text();
  }
}

TEST(TaskHandle, UnwritableScriptFileIsAnErrorAnswer) {
  HandleFixture f;
  // The version probe takes the script folder away, so the body has nowhere to go.
  f.box.AddProgram("bash", "rm -r \"$(dirname \"$1\")\"\necho 5.1\n");
  auto request = Request(Task("bash", "echo never", 4));

  Answer answer = f.Handle(*request);

  ASSERT_FALSE(answer);
  EXPECT_NE(answer.Err().Text().find("No such file or directory"), std::string::npos) << answer.Err().Text();
  EXPECT_TRUE(f.lines->Has("ErrorwriteFile failed to writeFile for task input err : " + answer.Err().Text() +
                           ", scriptParams : {ScriptFileName:" + f.box.Scripting().string() + "/scripts"))
      << f.lines->Text();
  EXPECT_TRUE(f.lines->Has("DEBUG  failed to writeFile for task input err : " + answer.Err().Text() +
                           ", scriptParams : {ScriptFileName:"));
  EXPECT_TRUE(f.box.ScriptFolders().empty());
  EXPECT_TRUE(f.lines->Has("failed to remove folder, error: "));
}

// The script file is there while the run is under way and gone once Handle is left, also when
// the run crashes: a crash while running is a failed result, not a success of nothing, and it
// leaves the identical-output state alone.
TEST(TaskHandle, ScriptFolderGoesAfterTheAnswerAndACrashIsAFailedResult) {
  for (bool crash : {false, true}) {
    SCOPED_TRACE(crash ? "run crashes" : "run answers");
    HandleFixture f;
    nlohmann::json task = Task("bash", "echo body");
    task["script"]["sendIdenticalCounter"] = 1;
    task["script"]["suppressIdenticalCounter"] = 1;
    auto request = Request(task);
    std::string bodySeen;
    const task::StepHook hook = [&](std::string_view step) {
      if (step != task::kStepScriptRun) return;
      for (const auto& folder : f.box.ScriptFolders())
        bodySeen = runnertest::ReadFile(f.box.Scripting() / folder / "script.sh");
      if (crash) throw std::bad_alloc();
    };

    nlohmann::json body = HandleFixture::Body(f.Handle(*request, hook));

    EXPECT_EQ(bodySeen, "echo body");
    EXPECT_TRUE(f.box.ScriptFolders().empty());
    EXPECT_FALSE(f.lines->Has("failed to remove")) << f.lines->Text();
    if (crash) {
      EXPECT_EQ(body["status"], "Failed");
      EXPECT_EQ(body["stderr"], "script run failed: std::bad_alloc");
      EXPECT_EQ(body["errorCategory"], "Execution_Error");
      EXPECT_EQ(body["stdout"], "");
      EXPECT_TRUE(f.lines->Has("Panic-Recovered Panic recovered with StackTrace=std::bad_alloc")) << f.lines->Text();
      EXPECT_FALSE(fs::exists(f.box.Scripting() / std::string(identical::kStateFileName)));
    } else {
      EXPECT_EQ(body["status"], "Success");
      EXPECT_EQ(body["stdout"], "body\n");
      EXPECT_TRUE(fs::exists(f.box.Scripting() / std::string(identical::kStateFileName)));
    }
  }
}

// An answer that counted its output as sent carries the step that takes it back should the answer
// not go out whole; a suppressed one carries none. Taken back, the same output is sent again.
TEST(TaskHandle, CountedOutputIsSettledByItsAnswer) {
  HandleFixture f;
  nlohmann::json task = Task("bash", "echo same");
  task["script"]["sendIdenticalCounter"] = 1;
  task["script"]["suppressIdenticalCounter"] = 3;
  const fs::path state = f.box.Scripting() / std::string(identical::kStateFileName);

  Answer sent = f.Handle(*Request(task));
  ASSERT_TRUE(sent && *sent && (*sent)->Settle);
  const std::string counted = runnertest::ReadFile(state);
  (*sent)->Settle(true);
  EXPECT_EQ(runnertest::ReadFile(state), counted);
  Answer suppressed = f.Handle(*Request(task));
  ASSERT_TRUE(suppressed && *suppressed);
  EXPECT_EQ(HandleFixture::Body(suppressed)["stdout"], "");
  EXPECT_FALSE((*suppressed)->Settle);

  fs::remove(state);
  Answer lost = f.Handle(*Request(task));
  ASSERT_TRUE(lost && *lost && (*lost)->Settle);
  (*lost)->Settle(false);
  EXPECT_EQ(runnertest::ReadFile(state), "[]");
  EXPECT_TRUE(f.lines->Has("its output is not counted as sent, executionId : e1 and originId:  o1")) << f.lines->Text();
  EXPECT_EQ(HandleFixture::Body(f.Handle(*Request(task)))["stdout"], "same\n");
}

// A crash in any step that runs an interpreter names the step; nothing of the crashed step is
// taken for an output.
TEST(TaskHandle, CrashInEachStepNamesIt) {
  struct Case {
    std::string_view step;
    std::int64_t version;
    bool check;
  };
  const Case cases[] = {
      {task::kStepVersionCheck, 4, false},
      {task::kStepSyntaxCheck, 0, true},
      {task::kStepScriptRun, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.step));
    HandleFixture f;
    f.cfg->ValidateScriptBody = c.check;
    const fs::path marker = f.box.Root() / "ran";
    auto request = Request(Task("bash", "echo ran > " + marker.string(), c.version));
    const task::StepHook hook = [&](std::string_view step) {
      if (step == c.step) throw std::bad_alloc();
    };

    nlohmann::json body = HandleFixture::Body(f.Handle(*request, hook));

    EXPECT_EQ(body["status"], "Failed");
    EXPECT_EQ(body["stderr"], std::string(c.step) + " failed: std::bad_alloc");
    EXPECT_EQ(body["errorCategory"], "Execution_Error");
    EXPECT_EQ(fs::exists(marker), c.step == task::kStepScriptRun);
    EXPECT_TRUE(f.box.ScriptFolders().empty());
  }
}

// Children of this process (any state), from /proc.
std::vector<pid_t> ChildProcesses() {
  std::vector<pid_t> children;
  const pid_t self = ::getpid();
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = runnertest::ReadFile(entry.path() / "stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // After the command name: state, then the parent's pid.
    std::istringstream fields(stat.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    fields >> state >> parent;
    if (parent == self) children.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return children;
}

int OpenDescriptors() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// Waits a moment for `done` to hold: detached tasks finish their last steps after the answer.
bool Eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 60; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

TEST(TaskHandle, FaultyScriptsEndInTimeAndLeaveNothing) {
  struct Case {
    std::string name{};
    std::string body{};
    std::string timeoutHeader{};  // "" for none
    std::string setting = "60s";
    bool late = false;
    std::string interpreter{};  // "missing" or "unexecutable": bash is not on the search path as such
    std::chrono::seconds limit{0};  // the time the task may take before the margin
    std::string stdoutWant{};
    std::string stderrWant{};  // exact, or its beginning when stderrPrefix
    bool stderrPrefix = false;
    std::string category = "Endpoint_Execution_Timeout";
    bool backgroundPid = false;  // stdout is the pid of a background process the script left
  };
  const std::string timedOut = "context deadline exceeded. Task execution ran out of time 2s";
  const std::vector<Case> cases = {
      {.name = "never ends", .body = "echo started\nexec sleep 100\n", .timeoutHeader = "2", .limit = 2s,
       .stdoutWant = "started\n", .stderrWant = timedOut},
      {.name = "closes its streams and lingers", .body = "echo started\nexec >&- 2>&-\nexec sleep 100\n",
       .timeoutHeader = "2", .limit = 2s, .stdoutWant = "started\n", .stderrWant = timedOut},
      {.name = "background child holds the pipes", .body = "sleep 100 &\necho $!\n", .timeoutHeader = "2",
       .limit = 2s, .stderrWant = timedOut, .backgroundPid = true},
      {.name = "interpreter missing", .body = "echo x\n", .interpreter = "missing",
       .stderrWant = "cannot start \"bash\": not found on the search path", .category = "Execution_Completed"},
      {.name = "interpreter not executable", .body = "echo x\n", .interpreter = "unexecutable",
       .stderrWant = "cannot start \"bash\": \"", .stderrPrefix = true, .category = "Execution_Completed"},
      {.name = "zero time limit", .body = "echo x\n", .setting = "0s",
       .stderrWant = "context deadline exceeded. Task execution ran out of time 0s"},
      {.name = "negative time limit", .body = "echo x\n", .timeoutHeader = "-5",
       .stderrWant = "context deadline exceeded. Task execution ran out of time -5s"},
      {.name = "waitTime in the past", .body = "echo x\n", .late = true, .stderrWant = "OutOfScheduleOccured: . ",
       .stderrPrefix = true, .category = "Out_Of_Schedule"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandleFixture f;
    f.cfg->ScriptTimeout = c.setting;
    if (!c.interpreter.empty()) {
      // Only the fake-program folder is searched: bash is absent, or there without execute rights.
      ::setenv("PATH", (f.box.Root() / "bin").c_str(), 1);
      if (c.interpreter == "unexecutable") runnertest::WriteFile(f.box.Root() / "bin" / "bash", "#!/bin/sh\n");
    }
    nlohmann::json task = Task("bash", c.body);
    if (c.late) task["script"]["waitTime"] = timeutil::FormatRFC3339Nano(timeutil::Time::Now().Add(-1min).UTC());
    auto request = Request(task);
    if (!c.timeoutHeader.empty()) request->Headers.SetKeyValue(http::HeaderPluginExecutionTimeout, c.timeoutHeader);
    const int descriptorsBefore = OpenDescriptors();

    const auto started = std::chrono::steady_clock::now();
    nlohmann::json body = HandleFixture::Body(f.Handle(*request));
    const auto elapsed = std::chrono::steady_clock::now() - started;

    EXPECT_EQ(body["status"], "Failed");
    const std::string out = body["stdout"];
    if (c.backgroundPid) {
      ASSERT_FALSE(out.empty());
      EXPECT_EQ(out.find_first_not_of("0123456789"), out.size() - 1) << out;
    } else {
      EXPECT_EQ(out, c.stdoutWant);
    }
    const std::string err = body["stderr"];
    if (c.stderrPrefix) {
      EXPECT_EQ(err.rfind(c.stderrWant, 0), 0u) << err;
    } else {
      EXPECT_EQ(err, c.stderrWant);
    }
    EXPECT_EQ(body["errorCategory"], c.category);
    EXPECT_EQ(body["executedBy"], "System");
    EXPECT_GE(elapsed, std::chrono::steady_clock::duration(c.limit));
    EXPECT_LT(elapsed, c.limit + 5s);
    EXPECT_TRUE(f.box.ScriptFolders().empty());
    // The interpreter has been reaped (no zombie) and the plugin holds no descriptor of the run.
    EXPECT_TRUE(Eventually([] { return ChildProcesses().empty(); })) << ChildProcesses().size() << " children left";
    EXPECT_TRUE(Eventually([&] { return OpenDescriptors() <= descriptorsBefore; }))
        << OpenDescriptors() << " descriptors open, " << descriptorsBefore << " before";
    if (c.backgroundPid) ::kill(static_cast<pid_t>(std::stol(out)), SIGKILL);
  }
}

// Steps before the run that never end are ended by the task's one deadline: the answer is the
// timeout result naming the step and the limit, within the limit and a small margin; nothing is
// left running and the folder is gone.
TEST(TaskHandle, StepsThatNeverEndMeetTheOneDeadline) {
  struct Case {
    std::string name;
    std::string fakeBash;  // the "bash" first on the search path
    std::int64_t version;
    bool check;
    std::string stderrWant;
  };
  // The fake tells the steps apart by its arguments and by what the script file holds.
  const std::vector<Case> cases = {
      {"version probe never returns", "case \"$(cat \"$1\")\" in *BASH_VERSION*) exec sleep 100;; esac\n"
                                      "exec /bin/bash \"$@\"\n",
       5, false, "version check did not finish within 2s"},
      {"version probe stops itself", "case \"$(cat \"$1\")\" in *BASH_VERSION*) kill -STOP $$; echo 5.1;; esac\n"
                                     "exec /bin/bash \"$@\"\n",
       4, false, "version check did not finish within 2s"},
      {"syntax check never returns", "[ \"$1\" = -n ] && exec sleep 100\nexec /bin/bash \"$@\"\n", 0, true,
       "syntax check did not finish within 2s"},
      // What a logged-in user could do right after the file was made executable: the check then
      // reads a FIFO that nobody writes.
      {"script swapped for a FIFO", "if [ \"$1\" = -n ]; then rm -f \"$2\"; mkfifo \"$2\"; fi\nexec /bin/bash \"$@\"\n",
       0, true, "syntax check did not finish within 2s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandleFixture f;
    f.cfg->ValidateScriptBody = c.check;
    f.box.AddProgram("bash", c.fakeBash);
    const fs::path marker = f.box.Root() / "ran";
    auto request = Request(Task("bash", ": > " + marker.string(), c.version));
    request->Headers.SetKeyValue(http::HeaderPluginExecutionTimeout, "2");

    const auto started = std::chrono::steady_clock::now();
    nlohmann::json body = HandleFixture::Body(f.Handle(*request));
    const auto elapsed = std::chrono::steady_clock::now() - started;

    EXPECT_EQ(body["status"], "Failed");
    EXPECT_EQ(body["stderr"], c.stderrWant);
    EXPECT_EQ(body["errorCategory"], "Endpoint_Execution_Timeout");
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_GE(elapsed, 2s);
    EXPECT_LT(elapsed, 5s);
    EXPECT_TRUE(f.box.ScriptFolders().empty());
    EXPECT_TRUE(Eventually([] { return ChildProcesses().empty(); })) << ChildProcesses().size() << " children left";
  }
}

// The lookup of the logged-in user is bounded by the same deadline.
TEST(TaskHandle, WhoThatNeverEndsMeetsTheDeadline) {
  HandleFixture f;
  f.box.AddProgram("who", "exec sleep 100\n");
  auto request = Request(Task("bash", "echo x", 0, "Current Logged In User"));
  request->Headers.SetKeyValue(http::HeaderPluginExecutionTimeout, "2");

  const auto started = std::chrono::steady_clock::now();
  nlohmann::json body = HandleFixture::Body(f.Handle(*request));
  const auto elapsed = std::chrono::steady_clock::now() - started;

  EXPECT_EQ(body["status"], "Failed");
  EXPECT_EQ(body["stderr"], "No user was logged in during task execution");
  EXPECT_LT(elapsed, 5s);
  EXPECT_TRUE(f.lines->Has("failed to execute 'who' command: signal: killed")) << f.lines->Text();
  EXPECT_TRUE(f.box.ScriptFolders().empty());
  EXPECT_TRUE(Eventually([] { return ChildProcesses().empty(); }));
}

}  // namespace
