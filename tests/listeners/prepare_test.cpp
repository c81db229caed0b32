/*
 * Checks how a script task is laid out on disk and removed again. createScriptArguments picks the
 * interpreter's settings and makes a folder for the task, writeFile puts the script body at the
 * prepared path, and cleanup removes the file and then its folder, so the calls belong in that
 * order. The fixture redirects the relative base folder and the `who` command by changing the
 * working directory, PATH and umask, which are shared by the whole process, so these tests cannot
 * run side by side in threads. A second fixture covers the logged-in user's home and needs root.
 * Placeholder replacement and the parsing of `who` output are tested as plain functions.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "common/fsas/user_fixture.h"
#include "listeners/command.h"
#include "listeners/recording_log.h"

namespace {

namespace fs = std::filesystem;
using tasking::ScriptPluginInputMessage;
using Args = std::vector<std::string>;

ScriptPluginInputMessage makeTask(std::string executor, std::string context, std::string body = "echo hi\n") {
  ScriptPluginInputMessage task;
  task.ExecutionID = "e-1";
  task.Script.Executor = std::move(executor);
  task.Script.ExecutionContext = std::move(context);
  task.Script.Body = std::move(body);
  return task;
}

// Uses lstat, so a link is reported as itself and not as its target. On failure the result has
// bits set beyond 07777, which no real mode can equal, so a missing path fails the comparison.
unsigned modeOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return 0xFFFFFFFFu;
  return st.st_mode & 07777;
}

// Binary and by the whole buffer, so nul bytes and line ends are kept. A file that cannot be
// opened reads as empty text.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The error code form does not throw for a missing folder but gives an empty list, so "empty"
// alone does not prove that the folder exists.
std::vector<std::string> entries(const std::string& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path().filename().string());
  // Directory order is unspecified; sorting lets the tests compare whole lists.
  std::sort(out.begin(), out.end());
  return out;
}

// Every test works in a folder of its own: the working folder is <tmp>/work, so the plugin's base
// folder "../tmp/scripting" is <tmp>/tmp/scripting; a fake `who` sits first on PATH.
class ListenersPrepare : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.ok());
    work_ = root_.path() + "/work";
    bin_ = root_.path() + "/bin";
    ASSERT_EQ(::mkdir(work_.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(bin_.c_str(), 0755), 0);
    char cwd[PATH_MAX];
    // Read before the chdir below, since TearDown needs it to find the way back.
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    oldCwd_ = cwd;
    const char* path = std::getenv("PATH");
    oldPath_ = path ? path : "";
    // The fake folder goes in front and the old PATH stays behind it, so `who` is the fake while
    // the other programs are still found.
    ASSERT_EQ(::setenv("PATH", (bin_ + ":" + oldPath_).c_str(), 1), 0);
    ASSERT_EQ(::chdir(work_.c_str()), 0);
    // Set only once the chdir has worked. Otherwise TearDown would try to return to a place that
    // was never left, possibly with an empty path.
    changedDir_ = true;
    // Nobody is logged in unless a test says otherwise.
    setWho("");
  }
  void TearDown() override {
    if (changedDir_) {
      EXPECT_EQ(::chdir(oldCwd_.c_str()), 0);
    }
    ::setenv("PATH", oldPath_.c_str(), 1);
  }

  // The fake `who`: a shell script whose body follows "#!/bin/sh".
  void setWho(const std::string& body) {
    const std::string who = bin_ + "/who";
    // The stream is a temporary that closes at the end of this statement. The script must be
    // complete and no longer open for writing when it is run, as Linux refuses to execute a file
    // that a process has open for writing.
    std::ofstream(who) << "#!/bin/sh\n" << body << "\n";
    ASSERT_EQ(::chmod(who.c_str(), 0755), 0);
  }
  void whoLists(const std::vector<std::string>& names) {
    std::string body;
    // Imitates a line of real `who` output. Only the first field matters to the code under test;
    // the rest is there to be ignored.
    for (const std::string& n : names) body += "echo '" + n + "     pts/0        2025-06-01 10:00 (10.0.0.1)'\n";
    setWho(body);
  }

  std::string base() const { return root_.path() + "/tmp/scripting"; }

  // Each call makes a new Command, but all of them write to the same `log_`, so log lines add up
  // over a test.
  listeners::Command command() { return listeners::newCommand(std::make_shared<model::ScriptingPluginConfig>(), log_, "tid-1"); }

  // Fixes the umask so that the mode checks do not depend on the caller's shell. It is the first
  // member, so it is in force before the others are made. 022 leaves 0755, 0644 and 0700
  // unchanged.
  testsupport::ScopedUmask mask_{022};
  testsupport::TempDir root_;
  std::string work_, bin_, oldCwd_, oldPath_;
  bool changedDir_ = false;
  std::shared_ptr<testsupport::RecordingLog> log_ = std::make_shared<testsupport::RecordingLog>();
};

TEST_F(ListenersPrepare, FirstTaskMakesThePrivateBaseFolders) {
  listeners::Preparation p = listeners::createScriptArguments(makeTask("bash", "System"));
  ASSERT_FALSE(p.err) << p.err.Text();
  EXPECT_FALSE(p.user.has_value());
  EXPECT_FALSE(p.executor.fileSystem.Owner().has_value());
  // Both levels of the base are private to the plugin's own account when it has to create them.
  EXPECT_EQ(modeOf(root_.path() + "/tmp"), 0700u);
  EXPECT_EQ(modeOf(base()), 0700u);
  const std::vector<std::string> made = entries(base());
  ASSERT_EQ(made.size(), 1u);
  // The folder name ends in a number that is not predictable, so the test checks its form and then
  // uses the name it found.
  EXPECT_TRUE(std::regex_match(made[0], std::regex("scripts[0-9]{1,10}"))) << made[0];
  EXPECT_EQ(modeOf(base() + "/" + made[0]), 0700u);

  // The path stays relative to the working folder and ends in a slash, because the file name is
  // appended directly.
  const std::string filedir = "../tmp/scripting/" + made[0] + "/";
  const model::Executor& e = p.executor;
  EXPECT_EQ(e.ScriptFileName, filedir + "script.sh");
  EXPECT_EQ(e.ScriptArguments, (Args{filedir + "script.sh"}));
  EXPECT_EQ(e.ValidationScriptArguments, (Args{"-n", filedir + "script.sh"}));
  // Splits the version at the opening bracket and prints the first part: "5.2.15(1)-release" gives
  // "5.2.15".
  EXPECT_EQ(e.ScriptVersBody, "echo $BASH_VERSION | awk -F\\( '{print $1}'");
  EXPECT_EQ(e.OldScriptVersBody, "");
  EXPECT_EQ(e.AbsolutePath, "bash");
  EXPECT_FALSE(fs::exists(e.ScriptFileName)) << "preparation writes no file";
}

TEST_F(ListenersPrepare, EachTaskGetsAFolderOfItsOwn) {
  // 0711 here and 0750 below both pass the 022 umask unchanged and differ from the 0700 used for
  // new folders, so a preparation that reset the modes would be noticed.
  ASSERT_EQ(::mkdir((root_.path() + "/tmp").c_str(), 0711), 0);
  ASSERT_EQ(::mkdir(base().c_str(), 0750), 0);
  listeners::Preparation a = listeners::createScriptArguments(makeTask("bash", ""));
  listeners::Preparation b = listeners::createScriptArguments(makeTask("bash", ""));
  ASSERT_FALSE(a.err);
  ASSERT_FALSE(b.err);
  // The two tasks are identical, so the difference can come only from the folder made for each
  // call.
  EXPECT_NE(a.executor.ScriptFileName, b.executor.ScriptFileName);
  EXPECT_EQ(entries(base()).size(), 2u);
  EXPECT_EQ(modeOf(root_.path() + "/tmp"), 0711u) << "existing folders are left as they are";
  EXPECT_EQ(modeOf(base()), 0750u);
}

TEST_F(ListenersPrepare, InterpreterNamesAndContexts) {
  struct Case {
    const char* executor;
    const char* context;
    const char* program;
    const char* file;
    Args run;           // with "D/" for the folder
    Args check;         // likewise
    bool hasOldProbe;
  };
  // The whole check is one argument holding several lines of PowerShell. It reads the script,
  // joins its lines and builds a script block from them, which parses the text without running it.
  const std::string psCheckTail =
      "$contents = get-content \"D/script.ps1\"\n\t\t$contents = [string]::Join([Environment]::NewLine, "
      "$contents)\n\t\t[void]$ExecutionContext.InvokeCommand.NewScriptBlock($contents)";
  // The interpreter's name is matched without regard to case and comes back in lower case: "BASH"
  // gives "bash". PowerShell is the one whose switches depend on the context as well. cmd and
  // cscript have no syntax check, so their check list is empty.
  const Case cases[] = {
      {"Bash", "", "bash", "script.sh", {"D/script.sh"}, {"-n", "D/script.sh"}, false},
      {"BASH", "System", "bash", "script.sh", {"D/script.sh"}, {"-n", "D/script.sh"}, false},
      {"powershell", "", "powershell", "script.ps1",
       {"-executionpolicy", "unrestricted", "-NonInteractive", "-file", "D/script.ps1"},
       {"-executionpolicy", "unrestricted", "-NonInteractive", psCheckTail}, true},
      {"PowerShell", "Current Logged In User", "powershell", "script.ps1",
       {"-ExecutionPolicy", "Bypass", "-NoProfile", "-file", "D/script.ps1"},
       {"-ExecutionPolicy", "Bypass", "-NoProfile", psCheckTail}, true},
      {"cmd", "Current Logged In User", "cmd", "script.cmd", {"/c", "D/script.cmd"}, {}, false},
      {"CSCRIPT", "System", "cscript", "script.vbs", {"/Nologo", "D/script.vbs"}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.executor) + " / " + c.context);
    listeners::Preparation p = listeners::createScriptArguments(makeTask(c.executor, c.context));
    ASSERT_FALSE(p.err) << p.err.Text();
    const model::Executor& e = p.executor;
    // Everything before the last slash: "../tmp/scripting/scripts42/script.sh" gives
    // "../tmp/scripting/scripts42".
    const std::string folder = e.ScriptFileName.substr(0, e.ScriptFileName.rfind('/'));
    auto fill = [&](Args list) {
      // Puts the real folder in place of each "D/", also inside the long PowerShell text.
      for (std::string& s : list) s = std::regex_replace(s, std::regex("D/"), folder + "/");
      return list;
    };
    EXPECT_EQ(e.AbsolutePath, c.program);
    EXPECT_EQ(e.ScriptFileName, folder + "/" + c.file);
    EXPECT_EQ(e.ScriptArguments, fill(c.run));
    EXPECT_EQ(e.ValidationScriptArguments, fill(c.check));
    EXPECT_EQ(!e.OldScriptVersBody.empty(), c.hasOldProbe);
    EXPECT_FALSE(p.user.has_value());
    EXPECT_TRUE(fs::is_directory(folder));
  }
}

TEST_F(ListenersPrepare, UnknownInterpreterCreatesNothing) {
  // Only case is forgiven: "bash " with its trailing blank is unknown, and so are the related
  // names "sh" and "pwsh".
  for (const char* name : {"perl", "", "bash ", "sh", "pwsh"}) {
    SCOPED_TRACE(name);
    listeners::Preparation p = listeners::createScriptArguments(makeTask(name, "Current Logged In User"));
    EXPECT_EQ(p.err.Text(), "interpreter not implemented");
    EXPECT_TRUE(p.executor.ScriptFileName.empty());
  }
  // The name is checked before any folder is made, so a refused task leaves nothing to clean up.
  EXPECT_FALSE(fs::exists(root_.path() + "/tmp"));
}

TEST_F(ListenersPrepare, FolderFailuresNameTheirStep) {
  // A dangling link where ../tmp should be: it cannot be made, and nothing exists to use.
  ASSERT_EQ(::symlink("/nonexistent-target", (root_.path() + "/tmp").c_str()), 0);
  listeners::Preparation p = listeners::createScriptArguments(makeTask("bash", ""));
  // mkdir reports "File exists" for the link itself. That is normally harmless, but with no folder
  // behind the link it has to be reported.
  EXPECT_EQ(p.err.Text(), "mkdir ../tmp: File exists ; error while creating folder");

  // A file where the base folder should be: the script folder cannot go inside it.
  ASSERT_EQ(::unlink((root_.path() + "/tmp").c_str()), 0);
  ASSERT_EQ(::mkdir((root_.path() + "/tmp").c_str(), 0700), 0);
  std::ofstream(base()) << "not a folder";
  p = listeners::createScriptArguments(makeTask("bash", ""));
  // A pattern is needed because the number in the folder name changes. The second half of the
  // message differs from the one above and tells which step failed.
  EXPECT_TRUE(std::regex_match(
      p.err.Text(), std::regex(R"(mkdir \.\./tmp/scripting/scripts[0-9]+: Not a directory ; error while creating script)")))
      << p.err.Text();
  // A caller must not find a path here after a failure, since no folder stands behind it.
  EXPECT_TRUE(p.executor.ScriptFileName.empty());
}

TEST(ListenersReplaceFileDirInArgs, EveryPlaceholderOfEveryElement) {
  struct Case {
    Args in;
    Args want;
  };
  // Only the exact lower-case placeholder is replaced: "<filedir" without its end and "<FILEDIR>"
  // stay as they are. Two in a row give "/x//x/", as each brings its own slashes. Empty elements
  // are kept, so the argument count does not change.
  const Case cases[] = {
      {{"a<filedir>b<filedir>"}, {"a/x/b/x/"}},
      {{}, {}},
      {{"<filedir><filedir>", "plain", "", "<filedir", "<FILEDIR>"}, {"/x//x/", "plain", "", "<filedir", "<FILEDIR>"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(listeners::replaceFileDirInArgs(c.in, "/x/"), c.want);
  }
  // A folder holding the placeholder text is not expanded again.
  EXPECT_EQ(listeners::replaceFileDirInArgs({"<filedir>s"}, "/<filedir>/"), (Args{"/<filedir>/s"}));
}

TEST(ListenersLoggedInUserNames, FirstFieldOfEveryNonBlankLineSorted) {
  struct Case {
    const char* name;
    const char* output;
    Args want;
  };
  // One entry per line, duplicates included, so alice with two terminals appears twice. The order
  // is by byte value, which puts "Bob" before "adam". Spaces, tabs and carriage returns all end a
  // name, and a last line without a line feed still counts.
  const Case cases[] = {
      {"root and alice twice",
       "root     tty1         2025-06-01 09:00\nalice    pts/0        2025-06-01 10:00 (10.0.0.1)\n"
       "alice    pts/1        2025-06-01 10:05 (10.0.0.1)\n",
       {"alice", "alice", "root"}},
      {"nothing", "", {}},
      {"blank lines only", "\n   \n\t\n", {}},
      {"leading blanks, tabs, carriage returns, no final line feed", "  zed\tpts/3\r\n\tBob pts/2\r\nadam",
       {"Bob", "adam", "zed"}},
      {"a name alone", "carol\n", {"carol"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(listeners::loggedInUserNames(c.output), c.want);
  }
}

TEST_F(ListenersPrepare, WhoFailuresAndEmptyListings) {
  struct Case {
    const char* name;
    const char* script;
    const char* want;
  };
  // Blank lines count the same as no output at all. In the last case the name sorts before "root"
  // and is chosen first; its failed lookup is the result, with no second try for root.
  const Case cases[] = {
      {"nobody logged in", "", "no logged-in user found"},
      {"only blank lines", "printf '\\n  \\n'", "no logged-in user found"},
      {"failing who", "echo oops >&2; exit 3", "failed to execute 'who' command: exit status 3"},
      {"unknown first name", "echo 'aaa-no-such-user pts/0'; echo 'root tty1'",
       "user: unknown user aaa-no-such-user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setWho(c.script);
    auto [user, err] = listeners::getCurrentUserForTempDir();
    EXPECT_EQ(err.Text(), c.want);
  }
  // The chosen name is the first in byte order, whatever the line order.
  whoLists({"root", "daemon", "root"});
  auto [user, err] = listeners::getCurrentUserForTempDir();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(user.Username, "daemon");

  ASSERT_EQ(::unlink((bin_ + "/who").c_str()), 0);
  ::setenv("PATH", bin_.c_str(), 1);
  // PATH now holds only the emptied folder, so no real `who` can step in. Just the beginning of
  // the message is compared, because the reason after it comes from the attempt to start the
  // program.
  auto [none, missing] = listeners::getCurrentUserForTempDir();
  EXPECT_EQ(missing.Text().rfind("failed to execute 'who' command: ", 0), 0u) << missing.Text();
}

TEST_F(ListenersPrepare, NobodyLoggedInKeepsThePluginsFolderButAnExecutableScript) {
  listeners::Preparation p = listeners::createScriptArguments(makeTask("bash", "Current Logged In User"));
  ASSERT_FALSE(p.err) << p.err.Text();
  EXPECT_FALSE(p.user.has_value());
  // Finding nobody is no error here: the task falls back to the plugin's base folder and carries
  // no user.
  EXPECT_EQ(p.executor.ScriptFileName.rfind("../tmp/scripting/scripts", 0), 0u);
  EXPECT_EQ(modeOf(base()), 0700u);
  auto [written, err] = command().writeFile(p.executor, makeTask("bash", "Current Logged In User"));
  ASSERT_FALSE(err);
  // The executable mode follows from the interpreter and the context of the task, not from whether
  // a user was found.
  EXPECT_EQ(modeOf(written.ScriptFileName), 0755u);
}

TEST_F(ListenersPrepare, WriteFileModesAndTruncation) {
  struct Case {
    const char* executor;
    const char* context;
    unsigned mode;
  };
  const Case cases[] = {
      {"bash", "System", 0644}, {"bash", "", 0644},         {"BaSh", "Current Logged In User", 0755},
      {"powershell", "Current Logged In User", 0644},       {"cmd", "", 0644},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.executor) + " / " + c.context);
    // The length is given because the text contains a nul: 4 + 1 + 8 + 1 = 14 bytes. Without it
    // the string would end after "body".
    const ScriptPluginInputMessage task = makeTask(c.executor, c.context, std::string("body\0with nul\n", 14));
    listeners::Preparation p = listeners::createScriptArguments(task);
    ASSERT_FALSE(p.err);
    // What the version probe left there is replaced.
    std::ofstream(p.executor.ScriptFileName) << "a longer probe body that must not survive\n";
    // Makes sure that the existing file is not executable. Opening a file that already exists does
    // not change its mode, so 0755 afterwards must come from a separate step.
    ASSERT_EQ(::chmod(p.executor.ScriptFileName.c_str(), 0644), 0);
    auto [written, err] = command().writeFile(p.executor, task);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(written.ScriptFileName, p.executor.ScriptFileName);
    // The old text is longer than the new one, so leftovers would show if the file were not
    // truncated.
    EXPECT_EQ(readFile(written.ScriptFileName), std::string("body\0with nul\n", 14));
    EXPECT_EQ(modeOf(written.ScriptFileName), c.mode);

    // A fresh file gets the mode at creation.
    ASSERT_EQ(::unlink(written.ScriptFileName.c_str()), 0);
    auto [again, err2] = command().writeFile(p.executor, task);
    ASSERT_FALSE(err2);
    EXPECT_EQ(modeOf(again.ScriptFileName), c.mode);
  }
  EXPECT_EQ(log_->Texts("WARN").size(), 0u);
  // One of the five cases is bash for the logged-in user, and each case writes twice: 1 x 2 = 2
  // lines.
  EXPECT_EQ(log_->Texts("DEBUG").size(), 2u) << "one chmod line per write of the executable case";
}

TEST_F(ListenersPrepare, WriteFileIntoAVanishedFolderFails) {
  listeners::Preparation p = listeners::createScriptArguments(makeTask("bash", ""));
  ASSERT_FALSE(p.err);
  const std::string folder = p.executor.ScriptFileName.substr(0, p.executor.ScriptFileName.rfind('/'));
  // rmdir succeeds only on an empty folder, which it still is because nothing has been written
  // yet.
  ASSERT_EQ(::rmdir(folder.c_str()), 0);
  auto [written, err] = command().writeFile(p.executor, makeTask("bash", ""));
  EXPECT_EQ(err.Text(), "open " + p.executor.ScriptFileName + ": No such file or directory");
  // The executor comes back even when the write fails, so the caller can still pass it to cleanup.
  EXPECT_EQ(written.ScriptFileName, p.executor.ScriptFileName);
}

TEST_F(ListenersPrepare, CleanupRemovesFileAndFolderAndLogsWhatItCouldNot) {
  const ScriptPluginInputMessage task = makeTask("bash", "");
  listeners::Preparation written = listeners::createScriptArguments(task);
  listeners::Preparation neverWritten = listeners::createScriptArguments(task);
  ASSERT_FALSE(written.err);
  ASSERT_FALSE(neverWritten.err);
  ASSERT_FALSE(command().writeFile(written.executor, task).second);

  command().cleanup(written.executor);
  // A clean-up that removes everything is silent.
  EXPECT_TRUE(log_->Lines().empty());
  // The file was never written, so its removal fails and is logged. The folder must be removed all
  // the same, which is why there is one line and not two.
  command().cleanup(neverWritten.executor);
  const auto lines = log_->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, "DEBUG");
  EXPECT_EQ(lines[0].transactionID, "tid-1");
  EXPECT_EQ(lines[0].text,
            "failed to remove file, error: remove " + neverWritten.executor.ScriptFileName + ": No such file or directory");
  EXPECT_TRUE(entries(base()).empty()) << "both script folders are gone";
  EXPECT_TRUE(fs::is_directory(base())) << "the base folder stays";

  // Nothing left at all: both steps are logged, nothing more happens.
  command().cleanup(neverWritten.executor);
  const auto texts = log_->Texts("DEBUG");
  // One line from the call before and two from this one, for the file and then the folder. The
  // failed first step does not stop the second.
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[2].rfind("failed to remove folder, error: remove ../tmp/scripting/scripts", 0), 0u) << texts[2];
}

// ---- the logged-in user's home ---------------------------------------------------------------

class ListenersPrepareUserFolder : public ListenersPrepare {
 protected:
  void SetUp() override {
    // Comes before the base SetUp, so a skipped test has changed neither the working folder nor
    // PATH. GTEST_SKIP returns from here, and the test body is not run.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: creates a user and acts under its identity";
    ListenersPrepare::SetUp();
  }
};

TEST_F(ListenersPrepareUserFolder, BashForTheLoggedInUserGoesToTheirHomeAsThem) {
  // The name sorts before "root", so it is the one chosen.
  testsupport::ThrowawayUser user("atsk");
  ASSERT_TRUE(user.ok()) << "useradd failed";
  // The user is listed twice and after root, to show that neither repetition nor line order
  // affects the choice.
  whoLists({"root", user.name(), user.name()});
  const ScriptPluginInputMessage task = makeTask("bash", "Current Logged In User", "echo $HOME\n");

  listeners::Preparation p = listeners::createScriptArguments(task);
  ASSERT_FALSE(p.err) << p.err.Text();
  ASSERT_TRUE(p.user.has_value());
  EXPECT_EQ(p.user->Username, user.name());
  const std::string homeBase = user.home() + "/tmp/scripting";
  const std::string file = p.executor.ScriptFileName;
  const std::string folder = file.substr(0, file.rfind('/'));
  // The path is absolute and lies in the user's home, unlike the "../tmp/scripting" path of the
  // plugin's own folder.
  EXPECT_EQ(folder.rfind(homeBase + "/scripts", 0), 0u) << folder;
  EXPECT_EQ(file, folder + "/script.sh");
  EXPECT_EQ(p.executor.ScriptArguments, (Args{file}));

  auto [written, err] = command().writeFile(p.executor, task);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(readFile(file), "echo $HOME\n");
  // Every level made below the home is checked, since a single one left to root would keep the
  // user from managing it. The mode is 0755 here, where the plugin's own folders get 0700.
  for (const std::string& path : {user.home() + "/tmp", homeBase, folder, file}) {
    SCOPED_TRACE(path);
    struct stat st;
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, user.uid());
    EXPECT_EQ(st.st_gid, user.gid());
    EXPECT_EQ(st.st_mode & 07777, 0755u);
  }
  // The full list is compared, so the chmod is logged exactly once and nothing else is logged at
  // this level.
  EXPECT_EQ(log_->Texts("DEBUG"), (std::vector<std::string>{"Set executable permissions (755) for bash script: " + file}));

  command().cleanup(written);
  EXPECT_FALSE(fs::exists(folder));
  // Only the task's folder and its file go away; the base in the home stays for the next task.
  EXPECT_TRUE(fs::is_directory(homeBase));
  EXPECT_FALSE(fs::exists(root_.path() + "/tmp")) << "the plugin's own folder was not used";
}

TEST_F(ListenersPrepareUserFolder, LinkPlantedInTheHomeIsRefused) {
  testsupport::ThrowawayUser user("atsk");
  ASSERT_TRUE(user.ok()) << "useradd failed";
  whoLists({user.name()});
  // <home>/tmp points at a folder of root: following it would make root's files the user's.
  testsupport::TempDir target;
  ASSERT_TRUE(target.ok());
  // With this folder in place, following the link would work and a script folder would appear
  // inside. The refusal therefore cannot be due to a missing path.
  ASSERT_EQ(::mkdir((target.path() + "/scripting").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(target.path().c_str(), (user.home() + "/tmp").c_str()), 0);
  // lchown changes the link itself and not its target, so the link belongs to the user just as if
  // they had made it.
  ASSERT_EQ(::lchown((user.home() + "/tmp").c_str(), user.uid(), user.gid()), 0);

  listeners::Preparation p = listeners::createScriptArguments(makeTask("bash", "Current Logged In User"));
  // This is the system's text for ELOOP, which an open that must not follow links also gives for a
  // single link.
  EXPECT_TRUE(std::regex_match(p.err.Text(),
                               std::regex("open " + user.home() +
                                          "/tmp: Too many levels of symbolic links ; error while creating script")))
      << p.err.Text();
  EXPECT_TRUE(entries(target.path() + "/scripting").empty());
  // The target is unchanged at both levels, so nothing was created before the refusal.
  EXPECT_EQ(entries(target.path()), (std::vector<std::string>{"scripting"}));

  // Planted after preparation: the write and the clean-up refuse it as well.
  ASSERT_EQ(::unlink((user.home() + "/tmp").c_str()), 0);
  const ScriptPluginInputMessage task = makeTask("bash", "Current Logged In User");
  p = listeners::createScriptArguments(task);
  ASSERT_FALSE(p.err) << p.err.Text();
  const std::string folder = p.executor.ScriptFileName.substr(0, p.executor.ScriptFileName.rfind('/'));
  const std::string name = folder.substr(folder.rfind('/') + 1);
  // A folder of the same name as the prepared one makes the whole path resolve through the link. A
  // write or a clean-up that followed it would succeed here and be noticed.
  ASSERT_EQ(::mkdir((target.path() + "/scripting/" + name).c_str(), 0700), 0);
  // The real folder is moved aside instead of deleted, which frees the name for the link.
  ASSERT_EQ(::rename((user.home() + "/tmp").c_str(), (user.home() + "/moved").c_str()), 0);
  ASSERT_EQ(::symlink(target.path().c_str(), (user.home() + "/tmp").c_str()), 0);
  auto [written, err] = command().writeFile(p.executor, task);
  EXPECT_NE(err.Text().find("Too many levels of symbolic links"), std::string::npos) << err.Text();
  // No script was written into root's folder, not even an empty file.
  EXPECT_TRUE(entries(target.path() + "/scripting/" + name).empty());
  // Uses the executor that the failed write returned, as a caller does after an error.
  command().cleanup(written);
  EXPECT_TRUE(fs::is_directory(target.path() + "/scripting/" + name)) << "clean-up did not follow the link";
}

TEST_F(ListenersPrepareUserFolder, OtherInterpretersStayInThePluginsFolder) {
  testsupport::ThrowawayUser user("atsk");
  ASSERT_TRUE(user.ok()) << "useradd failed";
  whoLists({user.name()});
  // A user is logged in and the context asks for one, so only the interpreter differs from the
  // bash test above.
  listeners::Preparation p = listeners::createScriptArguments(makeTask("powershell", "Current Logged In User"));
  ASSERT_FALSE(p.err) << p.err.Text();
  EXPECT_FALSE(p.user.has_value());
  EXPECT_EQ(p.executor.ScriptFileName.rfind("../tmp/scripting/scripts", 0), 0u);
  // Nothing was created in the home, not even the outer folder.
  EXPECT_FALSE(fs::exists(user.home() + "/tmp"));
}

}  // namespace
