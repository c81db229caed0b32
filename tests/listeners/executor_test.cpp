// The execution strategies: which one a context word picks, and how the system strategy turns
// each way a run ends into the result message.

#include "listeners/executor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "common/io/io.h"
#include "listeners/runner_support.h"

namespace {

using namespace std::chrono_literals;

// Turns the answer's body back into JSON for the field checks. A function that returns a value
// cannot use ASSERT, so the null response is turned away by hand before it is dereferenced. The
// caller then gets a null JSON value, whose fields compare unequal to the wanted texts.
nlohmann::json BodyOf(const listeners::Answer& answer) {
  EXPECT_TRUE(answer.first);
  if (!answer.first) return nlohmann::json();
  std::string text;
  EXPECT_FALSE(protocol::ReadBody(*answer.first, text));
  return nlohmann::json::parse(text);
}

TEST(ListenersExecutor, ContextWordPicksTheStrategy) {
  struct Case {
    std::string word;
    std::string want;
  };
  // The words are compared exactly, case included: "Current Logged In User" picks the user
  // strategy, while the same words in lower case fall back to system, as the empty word does.
  const std::vector<Case> cases = {
      {"System", "system"},
      {"", "system"},
      {"system", "system"},
      {"Current Logged In User", "user"},
      {"current logged in user", "system"},
      {"Specific User", "specific"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("context \"" + c.word + "\"");
    const listeners::ScriptExecutor& picked = listeners::executorForContext(c.word);
    // Stays "other" when none of the three casts succeeds, so an unexpected strategy fails the
    // comparison by name.
    std::string got = "other";
    if (dynamic_cast<const listeners::SystemExecutor*>(&picked)) got = "system";
    if (dynamic_cast<const listeners::LoggedInUserExecutor*>(&picked)) got = "user";
    if (dynamic_cast<const listeners::SpecificUserExecutor*>(&picked)) got = "specific";
    EXPECT_EQ(got, c.want);
  }
}

TEST(ListenersExecutor, SpecificUserRunsNothing) {
  runnertest::Sandbox box;
  auto [log, lines] = runnertest::CapturingLogger();
  // The script would create this file as its only effect, so its absence at the end proves that
  // the script never ran.
  const auto marker = box.Root() / "ran";
  model::Executor executor = runnertest::BashExecutor(box.AddScript(": > " + marker.string() + "\n"));
  tasking::ScriptPluginInputMessage task;
  task.ExecutionID = "e1";
  listeners::Command command(runnertest::Config(), log, "tid");

  listeners::Answer answer = listeners::SpecificUserExecutor().Execute(
      command, task, executor, 60s, "warning", std::chrono::steady_clock::now(), std::nullopt);

  EXPECT_FALSE(answer.second);
  ASSERT_TRUE(answer.first);
  // A response object is present but blank, and the warning passed in appears nowhere. Callers
  // must be ready for status 0 with no body.
  EXPECT_EQ(answer.first->Status, 0);
  EXPECT_TRUE(answer.first->Headers.empty());
  EXPECT_FALSE(answer.first->Body);
  EXPECT_EQ(answer.first->TransactionID, "");
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_EQ(lines->Text(), "");
}

TEST(ListenersExecutor, SystemResultForEachEnding) {
  struct Case {
    std::string name{};
    std::string body{};
    // The defaults describe an ordinary bash run that completes, so each case names only what
    // differs from it.
    std::string program = "bash";
    bool validate = false;
    bool late = false;
    timeutil::Duration limit = 60s;
    std::string status{};
    std::string stdoutWant{};  // after the warning
    std::string stderrWant{};  // exact, or its beginning when stderrPrefix
    bool stderrPrefix = false;
    std::string category = "Execution_Completed";
  };
  // Standard error decides the status, not the exit code: "exit 3" with nothing on standard error
  // is Success, while one line there makes a run that exits 0 Failed. An empty stdoutWant in the
  // schedule and syntax check cases shows that the script itself did not run.
  const std::vector<Case> cases = {
      {.name = "exit 3, nothing on standard error", .body = "echo out\nexit 3\n", .status = "Success",
       .stdoutWant = "out\n", .stderrWant = ""},
      {.name = "one line on standard error", .body = "echo out\necho oops >&2\n", .status = "Failed",
       .stdoutWant = "out\n", .stderrWant = "oops\n"},
      {.name = "schedule passed", .body = "echo out\n", .late = true, .status = "Failed", .stdoutWant = "",
       .stderrWant = "OutOfScheduleOccured: . Late! ", .stderrPrefix = true, .category = "Out_Of_Schedule"},
      {.name = "syntax check ends with an error", .body = "echo \"unterminated\n", .validate = true,
       .status = "Failed", .stdoutWant = "", .stderrWant = "exit status 2. ", .stderrPrefix = true},
      {.name = "syntax check ends with 0 and writes to standard error", .body = "echo out\n",
       .program = "checkwarns", .validate = true, .status = "Failed", .stdoutWant = "",
       .stderrWant = "warning: odd\n"},
      {.name = "time limit reached", .body = "echo out\nexec sleep 100\n", .limit = 1s, .status = "Failed",
       .stdoutWant = "out\n", .stderrWant = "context deadline exceeded. Task execution ran out of time 1s",
       .category = "Endpoint_Execution_Timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runnertest::Sandbox box;
    // Called with -n, this program warns and exits 0; called otherwise it hands everything to
    // bash. It gives a syntax check that ends with 0 and still has text on standard error.
    box.AddProgram("checkwarns", "if [ \"$1\" = -n ]; then echo 'warning: odd' >&2; exit 0; fi\nexec bash \"$@\"\n");
    auto [log, lines] = runnertest::CapturingLogger();
    auto cfg = runnertest::Config();
    cfg->ValidateScriptBody = c.validate;
    cfg->OutOfScheduleMsg = "Late! ";
    model::Executor executor = runnertest::BashExecutor(box.AddScript(c.body));
    executor.AbsolutePath = c.program;
    tasking::ScriptPluginInputMessage task;
    task.ExecutionID = "e1";
    task.OriginID = "o1";
    task.Script.ExecutionContext = "";  // the empty context still reports "System"
    // One minute in the past is enough to count as late. The other cases leave WaitTime at its
    // default, which does not trip the schedule check.
    if (c.late) task.Script.WaitTime = timeutil::Time::Now().Add(-1min);
    listeners::Command command(cfg, log, "tid-7");

    listeners::Answer answer = listeners::SystemExecutor().Execute(
        command, task, executor, c.limit, "W!\n", std::chrono::steady_clock::now(), std::nullopt);

    // A failed script is no error of Execute: even timeouts and syntax errors come back as a 200
    // whose body carries the failure.
    EXPECT_FALSE(answer.second) << answer.second.Text();
    ASSERT_TRUE(answer.first);
    EXPECT_EQ(answer.first->Status, 200);
    EXPECT_EQ(answer.first->TransactionID, "tid-7");
    nlohmann::json body = BodyOf(answer);
    EXPECT_EQ(body["status"], c.status);
    // The warning stands first, directly followed by the script's own output.
    EXPECT_EQ(body["stdout"], "W!\n" + c.stdoutWant);
    const std::string stderrText = body["stderr"];
    if (c.stderrPrefix) {
      // Searching backwards from position 0 can match only at the start, so this tests a prefix.
      // The rest of the text is left open because it comes from bash or from the clock.
      EXPECT_EQ(stderrText.rfind(c.stderrWant, 0), 0u) << stderrText;
    } else {
      EXPECT_EQ(stderrText, c.stderrWant);
    }
    EXPECT_EQ(body["errorCategory"], c.category);
    EXPECT_EQ(body["executionID"], "e1");
    EXPECT_EQ(body["originID"], "o1");
    EXPECT_EQ(body["executionContext"], "System");
    EXPECT_EQ(body["executedBy"], "System");
    EXPECT_TRUE(lines->Has("response body {e1 o1 " + c.status)) << lines->Text();
    EXPECT_TRUE(lines->Has("Handler: Completed the request to execute a script received with TransactionID: tid-7 "
                           "and executionId : e1 and originId:  o1 with elapsed time: "))
        << lines->Text();
  }
}

}  // namespace
