// The run stage with real interpreters: the outcome of each way a run can end, the deadline and
// the kill, the captures under load, crashes, and the version check.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <regex>
#include <stdexcept>
#include <thread>

#include "process/address_space.h"
#include "support/timeutil/time.h"
#include "task/run.h"
#include "support/log_capture.h"
#include "task/runner_support.h"

namespace {

using namespace std::chrono_literals;
using runnertest::Sandbox;

struct Fixture {
  Sandbox box;
  std::shared_ptr<app::ScriptingPluginConfig> cfg = runnertest::Config();
  logger::LogPtr log;
  std::shared_ptr<testsupport::LogCapture> lines;

  Fixture() { std::tie(log, lines) = testsupport::CapturingLogger(); }

  static task::ScriptPluginInputMessage Task(timeutil::Time waitTime = timeutil::Time()) {
    task::ScriptPluginInputMessage task;
    task.ExecutionID = "e1";
    task.OriginID = "o1";
    task.Script.WaitTime = waitTime;
    return task;
  }

  task::StepResult Run(const task::Job& job, timeutil::Duration limit,
                            timeutil::Time waitTime = timeutil::Time(), const task::StepHook& hook = {}) const {
    const task::TaskContext ctx{cfg, log, "tid-run", box.Scripting().string()};
    const task::TaskDeadline deadline{timeutil::DeadlineAfter(std::chrono::steady_clock::now(), limit), limit};
    return task::RunScript(ctx, Task(waitTime), task::RunTarget{job}, deadline, hook);
  }

  std::string Marker() const { return (box.Root() / "ran").string(); }
  bool Ran() const { return std::filesystem::exists(box.Root() / "ran"); }
};

bool ProcessGone(pid_t pid) {
  // The run has killed and reaped the interpreter by the time it returns, unless it would not die
  // at once and went to the detached reaper: allow that one a moment under load.
  for (int i = 0; i < 100; ++i) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

pid_t FirstLineAsPid(const std::string& text) { return static_cast<pid_t>(std::stol(text.substr(0, text.find('\n')))); }

// Interpreters for the syntax-check rows: they answer "-n" themselves and run scripts with bash.
constexpr const char* kCheckWarns = "if [ \"$1\" = -n ]; then echo checked; echo 'warning: odd' >&2; exit 0; fi\n"
                                    "exec bash \"$@\"\n";
constexpr const char* kCheckPasses = "if [ \"$1\" = -n ]; then echo checked; exit 0; fi\nexec bash \"$@\"\n";

TEST(TaskRunCommand, OutcomeOfEachEnding) {
  struct Case {
    std::string name{};
    std::string body{};  // "@MARK@" stands for the marker file's path
    std::string program = "bash";
    bool validate = false;
    std::string stdoutWant{};
    std::string stderrWant{};  // exact, or a part of it when stderrPart is set
    bool stderrPart = false;
    std::string errWant{};  // "" for no error; exact, or a part of it when errPart is set
    bool errPart = false;
    std::string category = "Execution_Completed";
    bool ran = true;
    std::string logWant{};  // a line that must be logged ("" for none)
    std::string logNot{};   // a line that must not be logged
  };
  const std::vector<Case> cases = {
      {.name = "exit status 3 without standard error",
       .body = ": > @MARK@\necho out\nexit 3\n",
       .stdoutWant = "out\n",
       .logWant = "ErrorOccured Error occured while context done=exit status 3 for the executionID=e1, OriginID=o1"},
      {.name = "a line on standard error",
       .body = ": > @MARK@\necho bad >&2\n",
       .stderrWant = "bad\n",
       .logNot = "ErrorOccured"},
      {.name = "syntax check ends non-zero",
       .body = ": > @MARK@\necho \"unterminated\n",
       .validate = true,
       .stderrWant = "unexpected EOF",
       .stderrPart = true,
       .errWant = "exit status 2",
       .ran = false,
       .logWant = "returning from validating scriptBody and Scriptarguments err=exit status 2 for the "
                  "executionID=e1, OriginID=o1"},
      {.name = "the same script without the check runs",
       .body = ": > @MARK@\necho \"unterminated\n",
       .stderrWant = "unexpected EOF",
       .stderrPart = true,
       .logNot = "validating scriptBody"},
      {.name = "syntax check ends with 0 but writes to standard error",
       .body = ": > @MARK@\necho out\n",
       .program = "checkwarns",
       .validate = true,
       .stdoutWant = "checked\n",
       .stderrWant = "warning: odd\n",
       .ran = false,
       .logWant = "returning from validating scriptBody and Scriptarguments err=<nil>"},
      {.name = "the check's output stays ahead of the script's",
       .body = ": > @MARK@\necho out\n",
       .program = "checkpasses",
       .validate = true,
       .stdoutWant = "checked\nout\n",
       .logWant = "validating scriptBody and Scriptarguments : [-n "},
      {.name = "interpreter not on the search path",
       .body = ": > @MARK@\n",
       .program = "no-such-interpreter-x",
       .errWant = "cannot start \"no-such-interpreter-x\": not found on the search path",
       .ran = false,
       .logWant = "ErrorOccured Error occured while context done=cannot start \"no-such-interpreter-x\""},
      {.name = "interpreter not on the search path, syntax check on",
       .body = ": > @MARK@\n",
       .program = "no-such-interpreter-x",
       .validate = true,
       .errWant = "cannot start \"no-such-interpreter-x\": not found on the search path",
       .ran = false,
       .logWant = "returning from validating scriptBody and Scriptarguments err=cannot start"},
      {.name = "interpreter file without execute permission",
       .body = ": > @MARK@\n",
       .program = "notexecutable",
       .errWant = "is not executable",
       .errPart = true,
       .ran = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.cfg->ValidateScriptBody = c.validate;
    f.box.AddProgram("checkwarns", kCheckWarns);
    f.box.AddProgram("checkpasses", kCheckPasses);
    runnertest::WriteFile(f.box.Root() / "bin" / "notexecutable", "#!/bin/sh\n", std::filesystem::perms(0644));
    std::string body = c.body;
    body.replace(body.find("@MARK@"), 6, f.Marker());
    task::Job executor = runnertest::BashJob(f.box.AddScript(body));
    executor.program = c.program;

    task::StepResult r = f.Run(executor, 60s);

    EXPECT_EQ(r.stdoutText, c.stdoutWant);
    if (c.stderrPart) {
      EXPECT_NE(r.stderrText.View().find(c.stderrWant), std::string::npos) << r.stderrText;
    } else {
      EXPECT_EQ(r.stderrText, c.stderrWant);
    }
    if (c.errWant.empty()) {
      EXPECT_FALSE(r.error) << r.error.Text();
    } else if (c.errPart) {
      EXPECT_NE(r.error.Text().find(c.errWant), std::string::npos) << r.error.Text();
    } else {
      EXPECT_EQ(r.error.Text(), c.errWant);
    }
    EXPECT_EQ(r.errorCategory, c.category);
    EXPECT_EQ(f.Ran(), c.ran);
    if (!c.logWant.empty()) {
      EXPECT_TRUE(f.lines->Has(c.logWant)) << f.lines->Text();
    }
    if (!c.logNot.empty()) {
      EXPECT_FALSE(f.lines->Has(c.logNot)) << f.lines->Text();
    }
    EXPECT_TRUE(f.lines->Has("Request to execute script recieved for exeuctionID=e1, OriginID=o1"));
  }
}

TEST(TaskRunCommand, PassedScheduleStartsNothing) {
  Fixture f;
  f.cfg->OutOfScheduleMsg = "Late! ";
  f.cfg->ValidateScriptBody = true;
  task::Job executor = runnertest::BashJob(f.box.AddScript(": > " + f.Marker() + "\n"));
  const timeutil::Time waitTime = timeutil::Time::Now().Add(-1min);

  task::StepResult r = f.Run(executor, 60s, waitTime);

  EXPECT_EQ(r.stdoutText, "");
  static const std::regex kReport(
      R"(Late! \d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{1,9})? \+0000 UTC, currently ahead by 1m0(\.\d+)?s)");
  EXPECT_TRUE(std::regex_match(r.stderrText.ToString(), kReport)) << r.stderrText;
  EXPECT_EQ(r.error.Text(), "OutOfScheduleOccured: ");
  EXPECT_EQ(r.errorCategory, "Out_Of_Schedule");
  EXPECT_FALSE(f.Ran());
  EXPECT_TRUE(f.lines->Has("WaitTime exceeded for the executionID=e1, OriginID=o1, currentTime=")) << f.lines->Text();
  EXPECT_FALSE(f.lines->Has("validating scriptBody"));

  // A wait time still ahead, and none at all however old the task, let the script run.
  for (timeutil::Time later : {timeutil::Time::Now().Add(1h), timeutil::Time()}) {
    std::filesystem::remove(f.box.Root() / "ran");
    task::StepResult ok = f.Run(executor, 60s, later);
    EXPECT_EQ(ok.errorCategory, "Execution_Completed");
    EXPECT_TRUE(f.Ran());
  }
}

TEST(TaskRunCommand, DeadlineKillsTheInterpreter) {
  Fixture f;
  // The sleep runs in the background so that its pid can be reported; the interpreter waits for
  // it, which keeps the interpreter alive until the deadline.
  task::Job executor =
      runnertest::BashJob(f.box.AddScript("echo $$\nsleep 100 &\necho $!\necho before\nwait\n"));

  const auto started = std::chrono::steady_clock::now();
  task::StepResult r = f.Run(executor, 2s);
  const auto elapsed = std::chrono::steady_clock::now() - started;

  // Not before the deadline, and nowhere near the end of the sleep.
  EXPECT_GE(elapsed, 2s);
  EXPECT_LT(elapsed, 30s);
  ASSERT_FALSE(r.stdoutText.empty());
  const pid_t interpreter = FirstLineAsPid(r.stdoutText.ToString());
  const std::string rest = r.stdoutText.ToString().substr(r.stdoutText.View().find('\n') + 1);
  ASSERT_FALSE(rest.empty()) << r.stdoutText;
  const pid_t sleeper = FirstLineAsPid(rest);
  EXPECT_EQ(r.stdoutText, std::to_string(interpreter) + "\n" + std::to_string(sleeper) + "\nbefore\n");
  EXPECT_EQ(r.stderrText, "Task execution ran out of time 2s");
  EXPECT_EQ(r.error.Text(), "context deadline exceeded");
  EXPECT_EQ(r.errorCategory, "Endpoint_Execution_Timeout");
  EXPECT_TRUE(ProcessGone(interpreter)) << "interpreter " << interpreter << " still exists";
  EXPECT_TRUE(f.lines->Has("setting context timeout : 2s"));
  EXPECT_TRUE(f.lines->Has("Timeout exceeded"));
  EXPECT_TRUE(f.lines->Has("Process killed successfully for executionID=e1, OriginID=o1")) << f.lines->Text();
  EXPECT_FALSE(f.lines->Has("ErrorOccured"));
  // Only the interpreter was killed; its child is ours to end.
  ::kill(sleeper, SIGKILL);
}

TEST(TaskRunCommand, ExpiredLimitStartsNothing) {
  for (timeutil::Duration limit : {timeutil::Duration(0s), timeutil::Duration(-5s)}) {
    SCOPED_TRACE(timeutil::FormatDuration(limit));
    Fixture f;
    task::Job executor = runnertest::BashJob(f.box.AddScript(": > " + f.Marker() + "\n"));

    task::StepResult r = f.Run(executor, limit);

    EXPECT_EQ(r.stdoutText, "");
    EXPECT_EQ(r.stderrText, "Task execution ran out of time " + timeutil::FormatDuration(limit));
    EXPECT_EQ(r.error.Text(), "context deadline exceeded");
    EXPECT_EQ(r.errorCategory, "Endpoint_Execution_Timeout");
    EXPECT_TRUE(f.lines->Has("Timeout exceeded"));
    EXPECT_FALSE(f.lines->Has("Process killed successfully"));
    EXPECT_FALSE(f.lines->Has("Unable to kill process"));
    // A started interpreter would have made the marker well within this pause.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(f.Ran());
  }
}

TEST(TaskRunCommand, LargeOutputsOnBothStreamsArriveWhole) {
  Fixture f;
  constexpr std::size_t kSize = 100'000'000;
  task::Job executor = runnertest::BashJob(
      f.box.AddScript("head -c " + std::to_string(kSize) + " /dev/zero | tr '\\0' o &\n" + "head -c " +
                      std::to_string(kSize) + " /dev/zero | tr '\\0' e >&2\nwait\n"));

  task::StepResult r = f.Run(executor, 120s);

  EXPECT_EQ(r.errorCategory, "Execution_Completed");
  EXPECT_FALSE(r.error) << r.error.Text();
  ASSERT_EQ(r.stdoutText.size(), kSize);
  ASSERT_EQ(r.stderrText.size(), kSize);
  EXPECT_EQ(r.stdoutText.View().find_first_not_of('o'), std::string::npos);
  EXPECT_EQ(r.stderrText.View().find_first_not_of('e'), std::string::npos);
}

// An output that could not be kept whole is a failed run that says so, never a success with a
// cut-off output; what was kept is not answered and the identical-output state is not touched.
TEST(TaskRunCommand, OutputThatCouldNotBeKeptWholeIsAFailedRun) {
  const std::string report = exectest::WithLittleAddressSpace(24 << 20, [] {
    Fixture f;
    task::Job executor = runnertest::BashJob(f.box.AddScript("head -c 100000000 /dev/zero\necho done >&2\n"));
    task::StepResult r = f.Run(executor, 120s);
    return r.errorCategory + "|" + r.error.Text() + "|" + std::to_string(r.stdoutText.size()) + "|" +
           r.stderrText.ToString() + "|" + std::to_string(r.crashed) + "|" +
           std::to_string(f.lines->Has("ErrorOutputLost"));
  });
  EXPECT_TRUE(std::regex_match(report, std::regex("Execution_Error\\|script run failed: output could not be kept "
                                                  "whole: [0-9]+ bytes of stdout dropped\\|0\\|\\|1\\|1")))
      << report;
}

TEST(TaskRunCommand, BackgroundChildHoldingThePipesEndsAtTheDeadline) {
  Fixture f;
  task::Job executor = runnertest::BashJob(f.box.AddScript("sleep 100 &\necho $!\necho started\n"));

  const auto started = std::chrono::steady_clock::now();
  task::StepResult r = f.Run(executor, 2s);
  const auto elapsed = std::chrono::steady_clock::now() - started;

  ASSERT_FALSE(r.stdoutText.empty());
  const pid_t background = FirstLineAsPid(r.stdoutText.ToString());
  EXPECT_EQ(r.stdoutText, std::to_string(background) + "\nstarted\n");
  EXPECT_GE(elapsed, 2s);
  EXPECT_LT(elapsed, 30s);
  EXPECT_EQ(r.stderrText, "Task execution ran out of time 2s");
  EXPECT_EQ(r.error.Text(), "context deadline exceeded");
  EXPECT_EQ(r.errorCategory, "Endpoint_Execution_Timeout");
  // Only the interpreter is ever signalled: the background process is not ours to kill.
  EXPECT_EQ(::kill(background, 0), 0) << "background process was killed";
  EXPECT_TRUE(f.lines->Has("Unable to kill process for executionID=e1, OriginID=o1 with error")) << f.lines->Text();
  ::kill(background, SIGKILL);
}

// A crash of the run's own work is a failed result naming the step under way, never a success
// of nothing; the interpreter of the step has been waited for.
TEST(TaskRunCommand, CrashIsAFailedResultNamingTheStep) {
  for (std::string_view step : {task::kStepSyntaxCheck, task::kStepScriptRun}) {
    SCOPED_TRACE(std::string(step));
    Fixture f;
    f.cfg->ValidateScriptBody = true;
    task::Job executor = runnertest::BashJob(f.box.AddScript("echo out\necho err >&2\n: > " + f.Marker() + "\n"));
    const task::StepHook hook = [&](std::string_view at) {
      if (at == step) throw std::bad_alloc();
    };

    task::StepResult r = f.Run(executor, 60s, timeutil::Time(), hook);

    EXPECT_EQ(r.stdoutText, "");
    EXPECT_EQ(r.stderrText, "");
    EXPECT_EQ(r.error.Text(), std::string(step) + " failed: std::bad_alloc");
    EXPECT_EQ(r.errorCategory, "Execution_Error");
    EXPECT_TRUE(r.crashed);
    EXPECT_EQ(f.Ran(), step == task::kStepScriptRun);
    EXPECT_TRUE(f.lines->Has("ERROR  Panic-Recovered Panic recovered with StackTrace=std::bad_alloc "))
        << f.lines->Text();
  }
}

// ---- the version check -------------------------------------------------------------------------

TEST(TaskVersion, MajorVersionReading) {
  struct Case {
    std::string text;
    bool ok;
    std::int64_t want;
  };
  const std::vector<Case> cases = {
      {"5.1.16\n", true, 5},  {"7", true, 7},       {"-3.1", true, -3}, {"+4.0", true, 4},
      {"0.9", true, 0},       {"7\n", false, 0},    {"", false, 0},     {".5", false, 0},
      {"+-4.1", false, 0},    {" 5.1", false, 0},   {"5 .1", false, 0}, {"v5.1", false, 0},
      {"99999999999999999999.1", false, 0},         {"-", false, 0},    {"+", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.text + "\"");
    auto got = task::ParseMajorVersion(c.text);
    EXPECT_EQ(got.Ok(), c.ok);
    if (c.ok && got) {
      EXPECT_EQ(*got, c.want);
    }
  }
}

// A workspace of the plugin's own account for one task, in the sandbox.
struct ProbeFixture {
  runnertest::Sandbox box;
  std::shared_ptr<app::ScriptingPluginConfig> cfg = runnertest::Config();
  logger::LogPtr log;
  std::shared_ptr<testsupport::LogCapture> lines;
  task::TaskContext ctx;
  task::ScriptPluginInputMessage task;
  std::unique_ptr<task::Workspace> ws;

  ProbeFixture(const std::string& executor, std::int64_t tested) {
    std::tie(log, lines) = testsupport::CapturingLogger();
    ctx = task::TaskContext{cfg, log, "tid-v", box.Scripting().string()};
    task.ExecutionID = "e1";
    task.OriginID = "o1";
    task.Script.Executor = executor;
    task.Script.ExecutorVersion = tested;
    task.Script.Body = "echo body";
    auto prepared = task::Workspace::Prepare(ctx, task, Deadline(60s));
    EXPECT_TRUE(prepared) << prepared.Err().Text();
    if (prepared) ws = std::move(*prepared);
  }

  static task::TaskDeadline Deadline(timeutil::Duration limit) {
    return {timeutil::DeadlineAfter(std::chrono::steady_clock::now(), limit), limit};
  }

  std::string Script() const { return ws->Job().scriptFile; }

  // A fake interpreter named `name`: checks its last argument is the script file, then answers
  // with the given streams and exit status (or, for a probe body holding "old", `oldOut`).
  void Interpreter(const std::string& name, const std::string& out, const std::string& err, int status,
                   const std::string& oldOut = "") const {
    box.AddProgram(name, "for last; do :; done\n[ \"$last\" = '" + Script() +
                             "' ] || { echo \"unexpected arguments: $*\" >&2; exit 99; }\n"
                             "case \"$(cat \"$last\")\" in *PSVersion) printf '%s' '" + oldOut + "'; exit 0;; esac\n" +
                             "printf '%s' '" + out + "'\nprintf '%s' '" + err + "' >&2\nexit " +
                             std::to_string(status) + "\n");
  }

  task::StepResult Check(timeutil::Duration limit = 60s) {
    return task::CheckVersion(ctx, task, *ws, Deadline(limit));
  }
};

TEST(TaskVersion, ProbeOutcomes) {
  struct Case {
    std::string name;
    std::string out;
    std::string err = "";
    int status = 0;
    std::int64_t tested = 4;
    std::string executorName = "bash";
    std::string warning = "";
    std::string error = "";
    bool failed = false;
  };
  const std::string unreadable = "could not fetch version while script execution";
  const std::string newer = "WARNING: this script was tested on bash 4.x. The installed version is 5.1.16\n";
  const std::vector<Case> cases = {
      {.name = "installed newer", .out = "5.1.16\n", .warning = newer},
      {.name = "installed the same", .out = "5.1.16\n", .tested = 5},
      {.name = "installed older", .out = "5.1.16\n", .tested = 6},
      {.name = "negative tested version", .out = "5.1.16\n", .tested = -2,
       .warning = "WARNING: this script was tested on bash -2.x. The installed version is 5.1.16\n"},
      {.name = "signed installed version", .out = "+6.0\n", .tested = 5,
       .warning = "WARNING: this script was tested on bash 5.x. The installed version is +6.0\n"},
      {.name = "bare number with line feed", .out = "5\n", .error = unreadable, .failed = true},
      {.name = "nothing printed", .out = "", .error = unreadable, .failed = true},
      {.name = "standard error with exit 0", .out = "5.1\n", .err = "note\n", .failed = true},
      {.name = "non-zero exit", .out = "5.1\n", .status = 3, .error = "exit status 3", .failed = true},
      {.name = "name started as received", .out = "5.1\n", .executorName = "Bash",
       .error = "cannot start \"Bash\": not found on the search path", .failed = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeFixture f(c.executorName, c.tested);
    ASSERT_TRUE(f.ws);
    f.Interpreter("bash", c.out, c.err, c.status);

    task::StepResult check = f.Check();

    EXPECT_EQ(check.versionWarning, c.warning);
    EXPECT_EQ(check.error.Text(), c.error);
    EXPECT_EQ(check.errorCategory, c.failed ? "Execution_Error" : "");
    EXPECT_EQ(check.Failed(), c.failed);
    if (c.executorName == "bash") {
      EXPECT_EQ(check.stdoutText, c.out);
      EXPECT_EQ(check.stderrText, c.err);
    }
    // The probe is the script file itself, 0644 less the creation mask (022 here).
    EXPECT_EQ(runnertest::ReadFile(f.Script()), "echo $BASH_VERSION | awk -F\\( '{print $1}'");
    struct stat st {};
    ASSERT_EQ(::stat(f.Script().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
  }
}

TEST(TaskVersion, ZeroVersionProbesNothing) {
  ProbeFixture f("bash", 0);
  ASSERT_TRUE(f.ws);
  f.Interpreter("bash", "5.1.16\n", "", 0);
  task::StepResult check = f.Check();
  EXPECT_EQ(check.stdoutText, "");
  EXPECT_EQ(check.versionWarning, "");
  EXPECT_FALSE(check.Failed());
  EXPECT_FALSE(std::filesystem::exists(f.Script()));
}

// The second probe is a row of the table: tried when the first fails, with its own body.
TEST(TaskVersion, SecondProbeOfTheRowAfterAFailedFirst) {
  ProbeFixture f("powershell", 5);
  ASSERT_TRUE(f.ws);
  f.Interpreter("powershell", "", "first probe failed\n", 1, "7.4.1\n");

  task::StepResult check = f.Check();

  EXPECT_EQ(runnertest::ReadFile(f.Script()), "[string]$PSVersionTable.PSVersion");
  EXPECT_EQ(check.versionWarning,
            "WARNING: this script was tested on powershell 5.x. The installed version is 7.4.1\n");
  EXPECT_FALSE(check.Failed()) << check.error.Text() << check.stderrText;
  EXPECT_EQ(f.lines->Count("ErrorversionComparison Major version from cmd is : "), 1) << f.lines->Text();
}

TEST(TaskVersion, UnwritableProbeFile) {
  ProbeFixture f("bash", 4);
  ASSERT_TRUE(f.ws);
  f.Interpreter("bash", "5.1.16\n", "", 0);
  const std::string folder = f.Script().substr(0, f.Script().rfind('/'));
  ASSERT_TRUE(std::filesystem::remove(folder));

  task::StepResult check = f.Check();

  EXPECT_EQ(check.error.Text(), "open " + f.Script() + ": No such file or directory");
  EXPECT_EQ(check.errorCategory, "Execution_Error");
  EXPECT_EQ(check.stdoutText, "");
  EXPECT_EQ(check.versionWarning, "");
}

}  // namespace
