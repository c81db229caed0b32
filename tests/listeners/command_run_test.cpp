// runCommand with real interpreters: the outcome of each way a run can end, the deadline and the
// kill, and the captures under load.

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <regex>
#include <stdexcept>
#include <thread>

#include "common/timeutil/time.h"
#include "listeners/command.h"
#include "listeners/runner_support.h"
#include "listeners/script_runner.h"

namespace {

using namespace std::chrono_literals;
using runnertest::Sandbox;

// Each test, and each row of the outcome table, builds its own fixture, so marker files and log
// lines from one run cannot satisfy the checks of another. Tests change settings through cfg
// before calling Run, which hands that same configuration to the command.
struct Fixture {
  Sandbox box;
  std::shared_ptr<model::ScriptingPluginConfig> cfg = runnertest::Config();
  logger::LogPtr log;
  std::shared_ptr<runnertest::LogCapture> lines;

  // The two halves returned by CapturingLogger belong together: what the runner writes to log is
  // what the tests look up in lines.
  Fixture() { std::tie(log, lines) = runnertest::CapturingLogger(); }

  // The ids e1 and o1 come back in the log lines the tests expect, so changing them here breaks
  // those texts. A default-constructed wait time means that no schedule applies.
  static tasking::ScriptPluginInputMessage Task(timeutil::Time waitTime = timeutil::Time()) {
    tasking::ScriptPluginInputMessage task;
    task.ExecutionID = "e1";
    task.OriginID = "o1";
    task.Script.WaitTime = waitTime;
    return task;
  }

  listeners::RunResult Run(const model::Executor& executor, timeutil::Duration limit,
                           timeutil::Time waitTime = timeutil::Time()) const {
    listeners::Command command(cfg, log, "tid-run");
    return command.runCommand(executor, limit, Task(waitTime));
  }

  // The runner behind runCommand, with crashes planted in it.
  listeners::RunResult RunWithProbes(const model::Executor& executor, timeutil::Duration limit,
                                     const listeners::detail::RunProbes& probes) const {
    // Goes straight to runScript because runCommand takes no probes. The configuration and
    // transaction id match those used by Run, and "tid-run" appears in the expected crash line.
    return listeners::detail::runScript(*cfg, log, "tid-run", executor, limit, Task(), nullptr, probes);
  }

  // Scripts create this file with ": >" as their first command, so its existence shows that the
  // script body began to execute, whatever happened to its output.
  std::string Marker() const { return (box.Root() / "ran").string(); }
  bool Ran() const { return std::filesystem::exists(box.Root() / "ran"); }
};

// Signal 0 delivers nothing and only asks whether the pid exists. A killed process that has not
// been reaped still counts as existing, so ESRCH shows both that it ended and that its parent
// collected it. The loop gives up after 100 pauses of 50 ms, about 5 seconds.
bool ProcessGone(pid_t pid) {
  // The interpreter is reaped by the runner's task; allow it a moment under load.
  for (int i = 0; i < 100; ++i) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// For "4711\n4712\n" this gives 4711. Without a newline the whole text is parsed, and text that
// does not start with a number makes std::stol throw, so callers first assert that there is
// output.
pid_t FirstLineAsPid(const std::string& text) { return static_cast<pid_t>(std::stol(text.substr(0, text.find('\n')))); }

// Interpreters for the syntax-check rows: they answer "-n" themselves and run scripts with bash.
constexpr const char* kCheckWarns = "if [ \"$1\" = -n ]; then echo checked; echo 'warning: odd' >&2; exit 0; fi\n"
                                    "exec bash \"$@\"\n";
// Differs from kCheckWarns only in leaving standard error empty, which decides whether the script
// runs after the check. Through exec, bash takes over the wrapper's process, so the runner sees
// bash's own exit status.
constexpr const char* kCheckPasses = "if [ \"$1\" = -n ]; then echo checked; exit 0; fi\nexec bash \"$@\"\n";

TEST(ListenersRunCommand, OutcomeOfEachEnding) {
  // The defaults describe a plain bash run that executes its script and completes without an
  // error, so a row names only what differs. No row overrides the category: a failed syntax check
  // and an interpreter that cannot be started are also expected to report Execution_Completed.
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
    // Mode 0644 has no execute bit for anyone, so the file can be found but not started. That
    // separates this row from the ones where the name is not found at all.
    runnertest::WriteFile(f.box.Root() / "bin" / "notexecutable", "#!/bin/sh\n", std::filesystem::perms(0644));
    std::string body = c.body;
    // The 6 is the length of "@MARK@". Only the first occurrence is replaced, and a body without
    // the placeholder would make replace throw, so every row has to contain it once.
    body.replace(body.find("@MARK@"), 6, f.Marker());
    model::Executor executor = runnertest::BashExecutor(f.box.AddScript(body));
    // Replaces the interpreter with the row's bare program name, which forces a lookup on the
    // search path.
    executor.AbsolutePath = c.program;

    // The limit is far longer than these scripts need, so the deadline plays no part in the
    // outcome.
    listeners::RunResult r = f.Run(executor, 60s);

    EXPECT_EQ(r.Stdout, c.stdoutWant);
    // bash puts the script's path and a line number into its syntax message, so those rows can
    // only look for a stable part of it.
    if (c.stderrPart) {
      EXPECT_NE(r.Stderr.find(c.stderrWant), std::string::npos) << r.Stderr;
    } else {
      EXPECT_EQ(r.Stderr, c.stderrWant);
    }
    // The row that exits with 3 also expects no error here: its exit status shows up in the log
    // line, not in the result.
    if (c.errWant.empty()) {
      EXPECT_FALSE(r.Err) << r.Err.Text();
    } else if (c.errPart) {
      EXPECT_NE(r.Err.Text().find(c.errWant), std::string::npos) << r.Err.Text();
    } else {
      EXPECT_EQ(r.Err.Text(), c.errWant);
    }
    EXPECT_EQ(r.Category, c.category);
    // bash executes a script as it reads it, so the unterminated quote on the second line does not
    // stop the first line from making the marker. Under "-n" nothing is executed, and the same
    // script leaves no marker.
    EXPECT_EQ(f.Ran(), c.ran);
    if (!c.logWant.empty()) {
      EXPECT_TRUE(f.lines->Has(c.logWant)) << f.lines->Text();
    }
    if (!c.logNot.empty()) {
      EXPECT_FALSE(f.lines->Has(c.logNot)) << f.lines->Text();
    }
    // Expected for every row, including those in which no interpreter could be started.
    EXPECT_TRUE(f.lines->Has("Request to execute script recieved for exeuctionID=e1, OriginID=o1"));
  }
}

TEST(ListenersRunCommand, PassedScheduleStartsNothing) {
  Fixture f;
  f.cfg->OutOfScheduleMsg = "Late! ";
  // With the syntax check on, the missing "validating scriptBody" line below shows that the
  // schedule is examined before the check gets a chance to run.
  f.cfg->ValidateScriptBody = true;
  model::Executor executor = runnertest::BashExecutor(f.box.AddScript(": > " + f.Marker() + "\n"));
  const timeutil::Time waitTime = timeutil::Time::Now().Add(-1min);

  listeners::RunResult r = f.Run(executor, 60s, waitTime);

  EXPECT_EQ(r.Stdout, "");
  // The lateness is measured when the run begins, so it is slightly over a minute, such as
  // 1m0.0002s. The pattern accepts a fraction of a second but not 1m1s, so the run has to reach
  // the schedule check within a second of computing waitTime.
  static const std::regex kReport(
      R"(Late! \d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{1,9})? \+0000 UTC, currently ahead by 1m0(\.\d+)?s)");
  EXPECT_TRUE(std::regex_match(r.Stderr, kReport)) << r.Stderr;
  EXPECT_EQ(r.Err.Text(), "OutOfScheduleOccured: ");
  EXPECT_EQ(r.Category, "Out_Of_Schedule");
  EXPECT_FALSE(f.Ran());
  EXPECT_TRUE(f.lines->Has("WaitTime exceeded for the executionID=e1, OriginID=o1, currentTime=")) << f.lines->Text();
  EXPECT_FALSE(f.lines->Has("validating scriptBody"));

  // A wait time still ahead, and none at all however old the task, let the script run.
  for (timeutil::Time later : {timeutil::Time::Now().Add(1h), timeutil::Time()}) {
    // Clears the marker of the previous pass, so that Ran() speaks for this run alone. On the
    // first pass there is nothing to remove, which is not an error.
    std::filesystem::remove(f.box.Root() / "ran");
    listeners::RunResult ok = f.Run(executor, 60s, later);
    EXPECT_EQ(ok.Category, "Execution_Completed");
    EXPECT_TRUE(f.Ran());
  }
}

TEST(ListenersRunCommand, DeadlineKillsTheInterpreter) {
  Fixture f;
  // The sleep runs in the background so that its pid can be reported; the interpreter waits for
  // it, which keeps the interpreter alive until the deadline.
  model::Executor executor =
      runnertest::BashExecutor(f.box.AddScript("echo $$\nsleep 100 &\necho $!\necho before\nwait\n"));

  // The steady clock is not moved by adjustments of the system time, so the bounds below measure
  // real waiting.
  const auto started = std::chrono::steady_clock::now();
  listeners::RunResult r = f.Run(executor, 2s);
  const auto elapsed = std::chrono::steady_clock::now() - started;

  // Not before the deadline, and nowhere near the end of the sleep.
  EXPECT_GE(elapsed, 2s);
  // The sleeper inherited the output pipes and outlives the interpreter, so a runner that waited
  // for end of file would take about 100 seconds and miss this bound.
  EXPECT_LT(elapsed, 30s);
  // Stops the test before parsing, since an empty text holds no pid.
  ASSERT_FALSE(r.Stdout.empty());
  const pid_t interpreter = FirstLineAsPid(r.Stdout.ToString());
  // Skips the interpreter's line, so that the sleeper's pid becomes the first line. From
  // "4711\n4712\nbefore\n" this leaves "4712\nbefore\n".
  const std::string rest = r.Stdout.ToString().substr(r.Stdout.View().find('\n') + 1);
  ASSERT_FALSE(rest.empty()) << r.Stdout;
  const pid_t sleeper = FirstLineAsPid(rest);
  // Rebuilding the whole text from the parsed pids shows that output written before the kill is
  // kept and that nothing else got in.
  EXPECT_EQ(r.Stdout, std::to_string(interpreter) + "\n" + std::to_string(sleeper) + "\nbefore\n");
  EXPECT_EQ(r.Stderr, "Task execution ran out of time 2s");
  EXPECT_EQ(r.Err.Text(), "context deadline exceeded");
  EXPECT_EQ(r.Category, "Endpoint_Execution_Timeout");
  EXPECT_TRUE(ProcessGone(interpreter)) << "interpreter " << interpreter << " still exists";
  EXPECT_TRUE(f.lines->Has("setting context timeout : 2s"));
  EXPECT_TRUE(f.lines->Has("Timeout exceeded"));
  EXPECT_TRUE(f.lines->Has("Process killed successfully for executionID=e1, OriginID=o1")) << f.lines->Text();
  // A timeout is logged in its own words and must not also be reported as a failed run.
  EXPECT_FALSE(f.lines->Has("ErrorOccured"));
  // Only the interpreter was killed; its child is ours to end.
  ::kill(sleeper, SIGKILL);
}

TEST(ListenersRunCommand, ExpiredLimitStartsNothing) {
  // Zero and negative limits have both run out before the start, and the report must show the
  // limit as it was given.
  for (timeutil::Duration limit : {timeutil::Duration(0s), timeutil::Duration(-5s)}) {
    SCOPED_TRACE(timeutil::FormatDuration(limit));
    Fixture f;
    model::Executor executor = runnertest::BashExecutor(f.box.AddScript(": > " + f.Marker() + "\n"));

    listeners::RunResult r = f.Run(executor, limit);

    EXPECT_EQ(r.Stdout, "");
    EXPECT_EQ(r.Stderr, "Task execution ran out of time " + timeutil::FormatDuration(limit));
    EXPECT_EQ(r.Err.Text(), "context deadline exceeded");
    EXPECT_EQ(r.Category, "Endpoint_Execution_Timeout");
    EXPECT_TRUE(f.lines->Has("Timeout exceeded"));
    // With no process started there is nothing to signal, so neither the success nor the failure
    // of a kill may be logged.
    EXPECT_FALSE(f.lines->Has("Process killed successfully"));
    EXPECT_FALSE(f.lines->Has("Unable to kill process"));
    // A started interpreter would have made the marker well within this pause.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(f.Ran());
  }
}

TEST(ListenersRunCommand, LargeOutputsOnBothStreamsArriveWhole) {
  Fixture f;
  // Each stream carries far more than a pipe can hold. The shell keeps both pipes open until both
  // pipelines finish, so a runner that drained one stream to its end before reading the other
  // would block until the deadline.
  constexpr std::size_t kSize = 100'000'000;
  model::Executor executor = runnertest::BashExecutor(
      f.box.AddScript("head -c " + std::to_string(kSize) + " /dev/zero | tr '\\0' o &\n" + "head -c " +
                      std::to_string(kSize) + " /dev/zero | tr '\\0' e >&2\nwait\n"));

  listeners::RunResult r = f.Run(executor, 120s);

  EXPECT_EQ(r.Category, "Execution_Completed");
  EXPECT_FALSE(r.Err) << r.Err.Text();
  // The sizes are asserted first, and the content is then checked by searching for a foreign byte,
  // so a failure does not print 100 MB of text.
  ASSERT_EQ(r.Stdout.size(), kSize);
  ASSERT_EQ(r.Stderr.size(), kSize);
  EXPECT_EQ(r.Stdout.View().find_first_not_of('o'), std::string::npos);
  EXPECT_EQ(r.Stderr.find_first_not_of('e'), std::string::npos);
}

// The script itself ends at once, but the sleep inherits its standard output and standard error.
// The pipes therefore never reach end of file, and the run lasts until the deadline and counts as
// a timeout although the interpreter finished normally.
TEST(ListenersRunCommand, BackgroundChildHoldingThePipesEndsAtTheDeadline) {
  Fixture f;
  model::Executor executor = runnertest::BashExecutor(f.box.AddScript("sleep 100 &\necho $!\necho started\n"));

  const auto started = std::chrono::steady_clock::now();
  listeners::RunResult r = f.Run(executor, 2s);
  const auto elapsed = std::chrono::steady_clock::now() - started;

  ASSERT_FALSE(r.Stdout.empty());
  const pid_t background = FirstLineAsPid(r.Stdout.ToString());
  EXPECT_EQ(r.Stdout, std::to_string(background) + "\nstarted\n");
  EXPECT_GE(elapsed, 2s);
  EXPECT_LT(elapsed, 30s);
  EXPECT_EQ(r.Stderr, "Task execution ran out of time 2s");
  EXPECT_EQ(r.Err.Text(), "context deadline exceeded");
  EXPECT_EQ(r.Category, "Endpoint_Execution_Timeout");
  // Only the interpreter is ever signalled: the background process is not ours to kill.
  EXPECT_EQ(::kill(background, 0), 0) << "background process was killed";
  // By the deadline the interpreter has long exited, so the attempt to kill it fails. That is
  // logged and does not change the result.
  EXPECT_TRUE(f.lines->Has("Unable to kill process for executionID=e1, OriginID=o1 with error")) << f.lines->Text();
  ::kill(background, SIGKILL);
}

TEST(ListenersRunCommand, RunningTaskCrashReportsWhatWasCaptured) {
  Fixture f;
  model::Executor executor = runnertest::BashExecutor(f.box.AddScript("echo out\necho err >&2\nexit 4\n"));
  listeners::detail::RunProbes probes;
  // The exception is raised inside the running task. Its log line may be written after the result
  // has come back, which is why the check below uses Arrives and not Has.
  probes.runningTask = [] { throw std::runtime_error("task boom"); };

  listeners::RunResult r = f.RunWithProbes(executor, 60s, probes);

  EXPECT_EQ(r.Stdout, "out\n");
  EXPECT_EQ(r.Stderr, "err\n");
  // The script ends with status 4 and the task crashed, yet neither becomes an error in the
  // result.
  EXPECT_FALSE(r.Err) << r.Err.Text();
  EXPECT_EQ(r.Category, "Execution_Completed");
  // The crash is reported in place of the outcome: the exit status is never looked at. The
  // running task hands its empty outcome over first and logs the crash after that.
  EXPECT_TRUE(f.lines->Arrives("ERROR  ErrorRunTaskRecovered running the script process crashed: panic in transaction "
                           "tid-run with error=scriting-plugin-runCommand-Recovered:task boom Stack Trace :: "))
      << f.lines->Text();
  EXPECT_TRUE(f.lines->Has("for the executionID=e1, OriginID=o1"));
  EXPECT_FALSE(f.lines->Has("ErrorOccured"));
  EXPECT_FALSE(f.lines->Has("Timeout exceeded"));
}

TEST(ListenersRunCommand, RunnerCrashGivesAnEmptyResultAndEndsTheInterpreter) {
  Fixture f;
  // The script writes its pid to a second name and renames it, so the file is complete from the
  // moment it appears. exec keeps the pid for the sleep, which makes the recorded number the
  // process that has to end.
  const std::filesystem::path pidFile = f.box.Root() / "pid";
  model::Executor executor = runnertest::BashExecutor(f.box.AddScript(
      "echo out\necho $$ > " + pidFile.string() + ".new && mv " + pidFile.string() + ".new " + pidFile.string() +
      "\nexec sleep 100\n"));
  listeners::detail::RunProbes probes;
  // The runner crashes once the interpreter is known to be running.
  probes.runner = [&] {
    // Waits at most 400 times 25 ms, about 10 seconds. If the interpreter never reports, the probe
    // throws anyway and the assertion on the pid file fails the test.
    for (int i = 0; i < 400 && !std::filesystem::exists(pidFile); ++i) std::this_thread::sleep_for(25ms);
    throw std::runtime_error("runner boom");
  };

  listeners::RunResult r = f.RunWithProbes(executor, 60s, probes);

  // The script did print "out", but a crash of the runner itself discards the captures, unlike a
  // crash of the running task. The empty category also sets this result apart from a completed run
  // or a timeout.
  EXPECT_EQ(r.Stdout, "");
  EXPECT_EQ(r.Stderr, "");
  EXPECT_FALSE(r.Err) << r.Err.Text();
  EXPECT_EQ(r.Category, "");
  EXPECT_TRUE(f.lines->Has("ERROR  Panic-Recovered Panic recovered with StackTrace=runner boom ")) << f.lines->Text();
  ASSERT_TRUE(std::filesystem::exists(pidFile));
  // Nobody watches its deadline any more: the interpreter must not outlive the answer.
  EXPECT_TRUE(ProcessGone(FirstLineAsPid(runnertest::ReadFile(pidFile))));
}

}  // namespace
