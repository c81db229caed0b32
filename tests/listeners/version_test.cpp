// The interpreter version check against fake interpreters placed first on the search path.

#include "listeners/version.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "listeners/runner_support.h"

namespace {

namespace fs = std::filesystem;

TEST(ListenersVersion, MajorVersionReading) {
  struct Case {
    std::string text;
    bool ok;
    std::int64_t want;
  };
  // The number is what stands before the first dot, or the whole text when there is none. So
  // "5.1.16\n" gives 5, while "7\n" fails on its line feed. One leading sign is allowed, blanks
  // are not, and a value too large for 64 bits is refused.
  const std::vector<Case> cases = {
      {"5.1.16\n", true, 5},  {"7", true, 7},       {"-3.1", true, -3}, {"+4.0", true, 4},
      {"0.9", true, 0},       {"7\n", false, 0},    {"", false, 0},     {".5", false, 0},
      {"+-4.1", false, 0},    {" 5.1", false, 0},   {"5 .1", false, 0}, {"v5.1", false, 0},
      {"99999999999999999999.1", false, 0},         {"-", false, 0},    {"+", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.text + "\"");
    // A start value that no row expects, so a call that reports success without setting the result
    // is noticed.
    std::int64_t got = 12345;
    EXPECT_EQ(listeners::parseMajorVersion(c.text, got), c.ok);
    if (c.ok) {
      EXPECT_EQ(got, c.want);
    }
  }
}

struct ProbeFixture {
  // Declared before `script`, whose initialiser calls box.Root().
  runnertest::Sandbox box;
  fs::path script = box.Root() / "scripts" / "script.sh";
  model::Executor executor;

  ProbeFixture() {
    // Creates the folder but not the file, so a probe file found later was written by the code
    // under test.
    fs::create_directories(script.parent_path());
    executor.ScriptFileName = script.string();
    executor.ScriptArguments = {script.string()};
    executor.ScriptVersBody = "echo $BASH_VERSION | awk -F\\( '{print $1}'";
    executor.OldScriptVersBody = "old probe body";
    // The probe does not start this name but the task's executor: the "Bash" row below fails to
    // start although this says "bash".
    executor.AbsolutePath = "bash";
  }

  // A fake interpreter named `name`: checks it got the script file as its one argument, then
  // answers with the given streams and exit status.
  void Interpreter(const std::string& name, const std::string& out, const std::string& err, int status) const {
    // A wrong call prints to standard error and exits with 99, which spoils the expected outcome.
    // printf '%s' adds no line feed, so the output is exactly `out`. The texts sit in single
    // quotes and must not contain one.
    box.AddProgram(name, "[ \"$#\" = 1 ] && [ \"$1\" = '" + script.string() +
                             "' ] || { echo \"unexpected arguments: $*\" >&2; exit 99; }\n" + "printf '%s' '" + out +
                             "'\nprintf '%s' '" + err + "' >&2\nexit " + std::to_string(status) + "\n");
  }
};

TEST(ListenersVersion, ProbeOutcomes) {
  // The defaults describe a quiet success with tested version 4; rows name just what differs, in
  // the order of the fields, as designated initialisers require.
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
  const std::string newer = "WARNING: this script was tested on bash 4.x. The installed version is 5.1.16\n";
  // A warning needs an installed major version above the tested one: 5 against 4 or -2 warns,
  // against 5 or 6 it does not. Any text on standard error counts as failure even with exit status
  // 0, and then the error text stays empty.
  const std::vector<Case> cases = {
      {.name = "installed newer", .out = "5.1.16\n", .warning = newer},
      {.name = "installed the same", .out = "5.1.16\n", .tested = 5},
      {.name = "installed older", .out = "5.1.16\n", .tested = 6},
      {.name = "negative tested version", .out = "5.1.16\n", .tested = -2,
       .warning = "WARNING: this script was tested on bash -2.x. The installed version is 5.1.16\n"},
      {.name = "signed installed version", .out = "+6.0\n", .tested = 5,
       .warning = "WARNING: this script was tested on bash 5.x. The installed version is +6.0\n"},
      {.name = "bare number with line feed", .out = "5\n", .error = std::string(listeners::kVersionUnreadable),
       .failed = true},
      {.name = "nothing printed", .out = "", .error = std::string(listeners::kVersionUnreadable), .failed = true},
      {.name = "standard error with exit 0", .out = "5.1\n", .err = "note\n", .failed = true},
      {.name = "non-zero exit", .out = "5.1\n", .status = 3, .error = "exit status 3", .failed = true},
      {.name = "name started as received", .out = "5.1\n", .executorName = "Bash",
       .error = "cannot start \"Bash\": not found on the search path", .failed = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeFixture f;
    // The program is called "bash" in every row, so the task that asks for "Bash" finds nothing on
    // the search path.
    f.Interpreter("bash", c.out, c.err, c.status);
    tasking::ScriptPluginInputMessage task;
    task.Script.Executor = c.executorName;
    task.Script.ExecutorVersion = c.tested;

    listeners::VersionCheck check = listeners::versionComparison(f.executor, task);

    EXPECT_EQ(check.Warning, c.warning);
    EXPECT_EQ(check.Err.Text(), c.error);
    EXPECT_EQ(check.Category, c.failed ? "Execution_Error" : "");
    // In the "Bash" row no interpreter ran, so there are no streams to compare.
    if (c.executorName == "bash") {
      EXPECT_EQ(check.Stdout, c.out);
      EXPECT_EQ(check.Stderr, c.err);
    }
    // The probe is the script file itself, 0644 less the creation mask (022 here).
    EXPECT_EQ(runnertest::ReadFile(f.script), f.executor.ScriptVersBody);
    // The sandbox sets the creation mask to 022, which takes nothing away from 0644. Masking with
    // 07777 drops the file-type bits that st_mode also holds.
    struct stat st {};
    ASSERT_EQ(::stat(f.script.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
  }
}

TEST(ListenersVersion, ZeroVersionProbesNothing) {
  ProbeFixture f;
  // A usable interpreter is in place, so the empty results below come from the zero version and
  // not from a failed start.
  f.Interpreter("bash", "5.1.16\n", "", 0);
  tasking::ScriptPluginInputMessage task;
  task.Script.Executor = "bash";
  task.Script.ExecutorVersion = 0;
  using Probe = listeners::VersionCheck (*)(const model::Executor&, const tasking::ScriptPluginInputMessage&);
  // Both probes have to stop before writing their file, not merely before starting the
  // interpreter.
  for (Probe probe : {Probe(&listeners::versionComparison), Probe(&listeners::oldVersionComparison)}) {
    listeners::VersionCheck check = probe(f.executor, task);
    EXPECT_EQ(check.Stdout, "");
    EXPECT_EQ(check.Warning, "");
    EXPECT_FALSE(check.Err);
    EXPECT_FALSE(fs::exists(f.script));
  }
}

TEST(ListenersVersion, SecondProbeWritesItsOwnBody) {
  ProbeFixture f;
  f.Interpreter("powershell", "7.4.1\n", "", 0);
  tasking::ScriptPluginInputMessage task;
  task.Script.Executor = "powershell";
  task.Script.ExecutorVersion = 5;

  // Same steps as the first probe, but the file gets OldScriptVersBody; 7 is above 5, so the
  // warning appears.
  listeners::VersionCheck check = listeners::oldVersionComparison(f.executor, task);

  EXPECT_EQ(runnertest::ReadFile(f.script), "old probe body");
  EXPECT_EQ(check.Warning, "WARNING: this script was tested on powershell 5.x. The installed version is 7.4.1\n");
  EXPECT_FALSE(check.Err);
}

TEST(ListenersVersion, UnwritableProbeFile) {
  ProbeFixture f;
  f.Interpreter("bash", "5.1.16\n", "", 0);
  // The parent folder does not exist, so the probe file cannot be created.
  f.executor.ScriptFileName = (f.box.Root() / "missing-folder" / "script.sh").string();
  tasking::ScriptPluginInputMessage task;
  task.Script.Executor = "bash";
  task.Script.ExecutorVersion = 4;

  listeners::VersionCheck check = listeners::versionComparison(f.executor, task);

  EXPECT_TRUE(check.Err);
  EXPECT_NE(check.Err.Text().find("missing-folder"), std::string::npos) << check.Err.Text();
  EXPECT_EQ(check.Category, "Execution_Error");
  // The fake would have printed 5.1.16, so empty output shows that it was not started after the
  // failed write.
  EXPECT_EQ(check.Stdout, "");
  EXPECT_EQ(check.Warning, "");
}

}  // namespace
