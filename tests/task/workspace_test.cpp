#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "support/format/format.h"
#include "safefs/user_fixture.h"
#include "support/owners.h"
#include <deque>

#include "task/cleanup.h"
#include "task/workspace.h"
#include "support/log_capture.h"

namespace {

namespace fs = std::filesystem;
using task::ScriptPluginInputMessage;
using Args = std::vector<std::string>;

ScriptPluginInputMessage makeTask(std::string executor, std::string context, std::string body = "echo hi\n") {
  ScriptPluginInputMessage task;
  task.ExecutionID = "e-1";
  task.Script.Executor = std::move(executor);
  task.Script.ExecutionContext = std::move(context);
  task.Script.Body = std::move(body);
  return task;
}

unsigned modeOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return 0xFFFFFFFFu;
  return st.st_mode & 07777;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> entries(const std::string& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

using Prepared = errors::Result<std::unique_ptr<task::Workspace>>;

// Every test works in a folder of its own, handed in as the base folder <tmp>/tmp/scripting; a
// fake `who` sits first on PATH.
class TaskPrepare : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.ok());
    std::tie(log_, lines_) = testsupport::CapturingLogger(logger::TRACE);
    bin_ = root_.path() + "/bin";
    ASSERT_EQ(::mkdir(bin_.c_str(), 0755), 0);
    const char* path = std::getenv("PATH");
    oldPath_ = path ? path : "";
    ASSERT_EQ(::setenv("PATH", (bin_ + ":" + oldPath_).c_str(), 1), 0);
    ctx_ = task::TaskContext{std::make_shared<app::ScriptingPluginConfig>(), log_, "tid-1", base()};
    setWho("");
  }
  void TearDown() override { ::setenv("PATH", oldPath_.c_str(), 1); }

  // A workspace for `task`; the task is kept for as long as the fixture, as the handler keeps it.
  Prepared prepare(ScriptPluginInputMessage task) {
    tasks_.push_back(std::move(task));
    return task::Workspace::Prepare(ctx_, tasks_.back(), deadline());
  }
  static task::TaskDeadline deadline() {
    return {std::chrono::steady_clock::now() + std::chrono::seconds(30), std::chrono::seconds(30)};
  }
  static std::string folderOf(const task::Workspace& ws) {
    return ws.Job().scriptFile.substr(0, ws.Job().scriptFile.rfind('/'));
  }

  // The fake `who`: a shell script whose body follows "#!/bin/sh".
  void setWho(const std::string& body) {
    const std::string who = bin_ + "/who";
    std::ofstream(who) << "#!/bin/sh\n" << body << "\n";
    ASSERT_EQ(::chmod(who.c_str(), 0755), 0);
  }
  void whoLists(const std::vector<std::string>& names) {
    std::string body;
    for (const std::string& n : names) body += "echo '" + n + "     pts/0        2025-06-01 10:00 (10.0.0.1)'\n";
    setWho(body);
  }

  std::string base() const { return root_.path() + "/tmp/scripting"; }

  testsupport::ScopedUmask mask_{022};
  testsupport::TempDir root_;
  std::string bin_, oldPath_;
  logger::LogPtr log_;
  std::shared_ptr<testsupport::LogCapture> lines_;
  task::TaskContext ctx_;
  std::deque<ScriptPluginInputMessage> tasks_;
};

TEST_F(TaskPrepare, FirstTaskMakesThePrivateBaseFolders) {
  Prepared p = prepare(makeTask("bash", "System"));
  ASSERT_TRUE(p) << p.Err().Text();
  EXPECT_FALSE((*p)->ForLoggedInUser());
  EXPECT_EQ((*p)->User(), nullptr);
  EXPECT_FALSE((*p)->FileSystem().Owner().has_value());
  EXPECT_EQ(modeOf(root_.path() + "/tmp"), 0700u);
  EXPECT_EQ(modeOf(base()), 0700u);
  const std::vector<std::string> made = entries(base());
  ASSERT_EQ(made.size(), 1u);
  EXPECT_TRUE(std::regex_match(made[0], std::regex("scripts[0-9]{1,10}"))) << made[0];
  EXPECT_EQ(modeOf(base() + "/" + made[0]), 0700u);

  const std::string filedir = base() + "/" + made[0] + "/";
  const task::Job& e = (*p)->Job();
  EXPECT_EQ(e.scriptFile, filedir + "script.sh");
  EXPECT_EQ(e.runArgs, (Args{filedir + "script.sh"}));
  EXPECT_EQ(e.checkArgs, (Args{"-n", filedir + "script.sh"}));
  EXPECT_EQ(e.probes, (Args{"echo $BASH_VERSION | awk -F\\( '{print $1}'"}));
  EXPECT_EQ(e.program, "bash");
  EXPECT_FALSE(fs::exists(e.scriptFile)) << "preparation writes no file";
  // The job prints as the record the log lines have always shown.
  EXPECT_EQ(format::Sprintf("%+v", e).rfind("{ScriptFileName:" + filedir + "script.sh ScriptArguments:[", 0), 0u)
      << format::Sprintf("%+v", e);
}

TEST_F(TaskPrepare, EachTaskGetsAFolderOfItsOwn) {
  ASSERT_EQ(::mkdir((root_.path() + "/tmp").c_str(), 0711), 0);
  ASSERT_EQ(::mkdir(base().c_str(), 0750), 0);
  Prepared a = prepare(makeTask("bash", ""));
  Prepared b = prepare(makeTask("bash", ""));
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_NE((*a)->Job().scriptFile, (*b)->Job().scriptFile);
  EXPECT_EQ(entries(base()).size(), 2u);
  EXPECT_EQ(modeOf(root_.path() + "/tmp"), 0711u) << "existing folders are left as they are";
  EXPECT_EQ(modeOf(base()), 0750u);
}

TEST_F(TaskPrepare, InterpreterNamesAndContexts) {
  struct Case {
    const char* executor;
    const char* context;
    const char* program;
    const char* file;
    Args run;           // with "D/" for the folder
    Args check;         // likewise
    bool hasOldProbe;
  };
  const std::string psCheckTail =
      "$contents = get-content \"D/script.ps1\"\n\t\t$contents = [string]::Join([Environment]::NewLine, "
      "$contents)\n\t\t[void]$ExecutionContext.InvokeCommand.NewScriptBlock($contents)";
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
    Prepared p = prepare(makeTask(c.executor, c.context));
    ASSERT_TRUE(p) << p.Err().Text();
    const task::Job& e = (*p)->Job();
    const std::string folder = folderOf(**p);
    auto fill = [&](Args list) {
      for (std::string& s : list) s = std::regex_replace(s, std::regex("D/"), folder + "/");
      return list;
    };
    EXPECT_EQ(e.program, c.program);
    EXPECT_EQ(e.scriptFile, folder + "/" + c.file);
    EXPECT_EQ(e.runArgs, fill(c.run));
    EXPECT_EQ(e.checkArgs, fill(c.check));
    EXPECT_EQ(e.probes.size() > 1, c.hasOldProbe);
    EXPECT_EQ((*p)->User(), nullptr);
    EXPECT_TRUE(fs::is_directory(folder));
  }
}

TEST_F(TaskPrepare, UnknownInterpreterCreatesNothing) {
  for (const char* name : {"perl", "", "bash ", "sh", "pwsh"}) {
    SCOPED_TRACE(name);
    Prepared p = prepare(makeTask(name, "Current Logged In User"));
    EXPECT_EQ(p.Err().Text(), "interpreter not implemented");
  }
  EXPECT_FALSE(fs::exists(root_.path() + "/tmp"));
}

TEST_F(TaskPrepare, FolderFailuresNameTheirStep) {
  // A dangling link where ../tmp should be: it cannot be made, and nothing exists to use.
  ASSERT_EQ(::symlink((root_.path() + "/nonexistent-target").c_str(), (root_.path() + "/tmp").c_str()), 0);
  Prepared p = prepare(makeTask("bash", ""));
  EXPECT_EQ(p.Err().Text(), "mkdir " + root_.path() + "/tmp: File exists ; error while creating folder");

  // A file where the base folder should be: the base folder step refuses it.
  ASSERT_EQ(::unlink((root_.path() + "/tmp").c_str()), 0);
  ASSERT_EQ(::mkdir((root_.path() + "/tmp").c_str(), 0700), 0);
  std::ofstream(base()) << "not a folder";
  p = prepare(makeTask("bash", ""));
  EXPECT_EQ(p.Err().Text(), base() + " refused: " + root_.path() +
                                "/tmp/scripting is not a folder ; error while creating folder");
}

TEST(TaskReplaceFileDirInArgs, EveryPlaceholderOfEveryElement) {
  struct Case {
    std::vector<std::string_view> in;
    Args want;
  };
  const Case cases[] = {
      {{"a<filedir>b<filedir>"}, {"a/x/b/x/"}},
      {{}, {}},
      {{"<filedir><filedir>", "plain", "", "<filedir", "<FILEDIR>"}, {"/x//x/", "plain", "", "<filedir", "<FILEDIR>"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(task::ReplaceFileDirInArgs(c.in, "/x/"), c.want);
  }
  // A folder holding the placeholder text is not expanded again.
  const std::vector<std::string_view> one = {"<filedir>s"};
  EXPECT_EQ(task::ReplaceFileDirInArgs(one, "/<filedir>/"), (Args{"/<filedir>/s"}));
}

TEST(TaskLoggedInUserNames, FirstFieldOfEveryNonBlankLineSorted) {
  struct Case {
    const char* name;
    const char* output;
    Args want;
  };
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
    EXPECT_EQ(task::LoggedInUserNames(c.output), c.want);
  }
}

TEST_F(TaskPrepare, WhoFailuresAndEmptyListings) {
  struct Case {
    const char* name;
    const char* script;
    const char* want;
  };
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
    auto user = task::FindLoggedInUser(deadline());
    EXPECT_EQ(user.Err().Text(), c.want);
  }
  // The chosen name is the first in byte order, whatever the line order.
  whoLists({"root", "daemon", "root"});
  auto user = task::FindLoggedInUser(deadline());
  ASSERT_TRUE(user) << user.Err().Text();
  EXPECT_EQ(user->Username, "daemon");

  ASSERT_EQ(::unlink((bin_ + "/who").c_str()), 0);
  ::setenv("PATH", bin_.c_str(), 1);
  auto missing = task::FindLoggedInUser(deadline());
  EXPECT_EQ(missing.Err().Text().rfind("failed to execute 'who' command: ", 0), 0u) << missing.Err().Text();
}

TEST_F(TaskPrepare, NobodyLoggedInKeepsThePluginsFolderButAnExecutableScript) {
  Prepared p = prepare(makeTask("bash", "Current Logged In User"));
  ASSERT_TRUE(p) << p.Err().Text();
  EXPECT_TRUE((*p)->ForLoggedInUser());
  EXPECT_EQ((*p)->User(), nullptr);
  EXPECT_EQ((*p)->UserError().Text(), "no logged-in user found");
  EXPECT_EQ((*p)->Job().scriptFile.rfind(base() + "/scripts", 0), 0u);
  EXPECT_EQ(modeOf(base()), 0700u);
  ASSERT_FALSE((*p)->WriteScript("echo hi\n"));
  EXPECT_EQ(modeOf((*p)->Job().scriptFile), 0755u);
}

TEST_F(TaskPrepare, WriteFileModesAndTruncation) {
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
    const ScriptPluginInputMessage task = makeTask(c.executor, c.context, std::string("body\0with nul\n", 14));
    Prepared p = prepare(task);
    ASSERT_TRUE(p);
    task::Workspace& ws = **p;
    const std::string file = ws.Job().scriptFile;
    // What the version probe left there is replaced.
    ASSERT_FALSE(ws.WriteProbe("a longer probe body that must not survive\n"));
    EXPECT_EQ(modeOf(file), 0644u);
    errors::Error err = ws.WriteScript(task.Script.Body);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(ws.Job().scriptFile, file);
    EXPECT_EQ(readFile(file), std::string("body\0with nul\n", 14));
    EXPECT_EQ(modeOf(file), c.mode);

    // A fresh file gets the mode at creation.
    ASSERT_EQ(::unlink(file.c_str()), 0);
    ASSERT_FALSE(ws.WriteScript(task.Script.Body));
    EXPECT_EQ(modeOf(ws.Job().scriptFile), c.mode);
  }
  EXPECT_EQ(lines_->Texts("WARN").size(), 0u);
  EXPECT_EQ(lines_->Texts("DEBUG").size(), 2u) << "one chmod line per write of the executable case";
}

TEST_F(TaskPrepare, WriteIntoAVanishedFolderFails) {
  Prepared p = prepare(makeTask("bash", ""));
  ASSERT_TRUE(p);
  const std::string file = (*p)->Job().scriptFile;
  ASSERT_EQ(::rmdir(folderOf(**p).c_str()), 0);
  EXPECT_EQ((*p)->WriteScript("x").Text(), "open " + file + ": No such file or directory");
  EXPECT_EQ((*p)->Job().scriptFile, file);
}

TEST_F(TaskPrepare, EndRemovesFileAndFolderAndLogsWhatItCouldNot) {
  const ScriptPluginInputMessage task = makeTask("bash", "");
  Prepared written = prepare(task);
  Prepared neverWritten = prepare(task);
  Prepared taken = prepare(task);
  ASSERT_TRUE(written && neverWritten && taken);
  ASSERT_FALSE((*written)->WriteScript("x"));
  const std::string neverWrittenFile = (*neverWritten)->Job().scriptFile;
  const std::string takenFolder = folderOf(**taken);

  written->reset();
  EXPECT_TRUE(lines_->Records().empty());
  neverWritten->reset();
  const auto lines = lines_->Records();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, "DEBUG");
  EXPECT_EQ(lines[0].transactionID, "tid-1");
  EXPECT_EQ(lines[0].text, "failed to remove file, error: remove " + neverWrittenFile + ": No such file or directory");

  // Nothing left at all: both steps are logged, nothing more happens.
  ASSERT_EQ(::rmdir(takenFolder.c_str()), 0);
  taken->reset();
  const auto texts = lines_->Texts("DEBUG");
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[2], "failed to remove folder, error: remove " + takenFolder + ": No such file or directory");
  EXPECT_TRUE(entries(base()).empty()) << "every script folder is gone";
  EXPECT_TRUE(fs::is_directory(base())) << "the base folder stays";
}

// A crash unwinding through the task still removes its folder.
TEST_F(TaskPrepare, CrashUnwindingRemovesTheFolder) {
  std::string folder;
  try {
    Prepared p = prepare(makeTask("bash", ""));
    ASSERT_TRUE(p);
    ASSERT_FALSE((*p)->WriteScript("echo x"));
    folder = folderOf(**p);
    throw std::runtime_error("crash");
  } catch (const std::runtime_error&) {
  }
  ASSERT_FALSE(folder.empty());
  EXPECT_FALSE(fs::exists(folder));
}

// With a run's clean-up, the folder stays (locked, with what the script left) until the answer is
// out, and then goes whole; the sweep comes after the task's own folder.
TEST_F(TaskPrepare, FolderGoesWholeOnlyWhenTheCleanUpRuns) {
  auto cleanup = std::make_shared<task::Cleanup>();
  ctx_.cleanup = cleanup;
  ASSERT_EQ(::mkdir((root_.path() + "/tmp").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(base().c_str(), 0700), 0);
  const std::string stale = base() + "/scripts1";
  ASSERT_EQ(::mkdir(stale.c_str(), 0700), 0);
  const timespec old[2] = {{std::time(nullptr) - 60, 0}, {std::time(nullptr) - 60, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, stale.c_str(), old, 0), 0);
  std::string folder;
  {
    Prepared p = prepare(makeTask("bash", ""));
    ASSERT_TRUE(p);
    ASSERT_FALSE((*p)->WriteScript("echo x"));
    folder = folderOf(**p);
    ASSERT_EQ(::mkdir((folder + "/made").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((folder + "/made/by").c_str(), 0700), 0);
    std::ofstream(folder + "/made/by/script") << "x";
  }
  EXPECT_TRUE(fs::exists(folder + "/made/by/script")) << "nothing goes before the answer";
  EXPECT_TRUE(fs::exists(stale));
  cleanup->Run(task::kCleanupLimit);
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(cleanup->Empty());
  EXPECT_EQ(lines_->Texts("INFO"), (std::vector<std::string>{"removed 1 script folders left by ended plugins"}));
}

// ---- the logged-in user's home ---------------------------------------------------------------

class TaskPrepareUserFolder : public TaskPrepare {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: creates a user and acts under its identity";
    TaskPrepare::SetUp();
  }
};

TEST_F(TaskPrepareUserFolder, BashForTheLoggedInUserGoesToTheirHomeAsThem) {
  // The name sorts before "root", so it is the one chosen.
  testsupport::ThrowawayUser user("atsk");
  ASSERT_TRUE(user.ok()) << "useradd failed";
  whoLists({"root", user.name(), user.name()});
  const ScriptPluginInputMessage task = makeTask("bash", "Current Logged In User", "echo $HOME\n");

  Prepared p = prepare(task);
  ASSERT_TRUE(p) << p.Err().Text();
  ASSERT_NE((*p)->User(), nullptr);
  EXPECT_TRUE((*p)->InUserHome());
  EXPECT_TRUE((*p)->ForLoggedInUser());
  // The identity and the environment every step uses are decided here, once.
  const task::TaskUser& decided = *(*p)->User();
  EXPECT_EQ(decided.entry.Username, user.name());
  ASSERT_TRUE(decided.identity) << decided.identity.Err().Text();
  EXPECT_EQ(decided.identity->uid, user.uid());
  EXPECT_EQ(decided.identity->gid, user.gid());
  EXPECT_EQ(decided.environment,
            (Args{"USER=" + user.name(), "HOME=" + user.home(), "UID=" + std::to_string(user.uid()),
                  "PATH=/usr/local/bin:/usr/bin:/bin", "LANG=en_US.UTF-8"}));
  const std::string homeBase = user.home() + "/tmp/scripting";
  const std::string file = (*p)->Job().scriptFile;
  const std::string folder = file.substr(0, file.rfind('/'));
  EXPECT_EQ(folder.rfind(homeBase + "/scripts", 0), 0u) << folder;
  EXPECT_EQ(file, folder + "/script.sh");
  EXPECT_EQ((*p)->Job().runArgs, (Args{file}));

  errors::Error err = (*p)->WriteScript(task.Script.Body);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(readFile(file), "echo $HOME\n");
  testsupport::ExpectOwned({user.home() + "/tmp", homeBase, folder, file}, user.uid(), user.gid(), 0755);
  EXPECT_EQ(lines_->Texts("DEBUG"),
            (std::vector<std::string>{"Set executable permissions (755) for bash script: " + file}));

  p->reset();
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(fs::is_directory(homeBase));
  EXPECT_FALSE(fs::exists(root_.path() + "/tmp")) << "the plugin's own folder was not used";
}

TEST_F(TaskPrepareUserFolder, LinkPlantedInTheHomeIsRefused) {
  testsupport::ThrowawayUser user("atsk");
  ASSERT_TRUE(user.ok()) << "useradd failed";
  whoLists({user.name()});
  // <home>/tmp points at a folder of root: following it would make root's files the user's.
  testsupport::TempDir target;
  ASSERT_TRUE(target.ok());
  ASSERT_EQ(::mkdir((target.path() + "/scripting").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(target.path().c_str(), (user.home() + "/tmp").c_str()), 0);
  ASSERT_EQ(::lchown((user.home() + "/tmp").c_str(), user.uid(), user.gid()), 0);

  Prepared p = prepare(makeTask("bash", "Current Logged In User"));
  EXPECT_TRUE(std::regex_match(p.Err().Text(),
                               std::regex("open " + user.home() +
                                          "/tmp: Too many levels of symbolic links ; error while creating script")))
      << p.Err().Text();
  EXPECT_TRUE(entries(target.path() + "/scripting").empty());
  EXPECT_EQ(entries(target.path()), (std::vector<std::string>{"scripting"}));

  // Planted after preparation: the write and the clean-up refuse it as well.
  ASSERT_EQ(::unlink((user.home() + "/tmp").c_str()), 0);
  const ScriptPluginInputMessage task = makeTask("bash", "Current Logged In User");
  p = prepare(task);
  ASSERT_TRUE(p) << p.Err().Text();
  const std::string folder = folderOf(**p);
  const std::string name = folder.substr(folder.rfind('/') + 1);
  ASSERT_EQ(::mkdir((target.path() + "/scripting/" + name).c_str(), 0700), 0);
  ASSERT_EQ(::rename((user.home() + "/tmp").c_str(), (user.home() + "/moved").c_str()), 0);
  ASSERT_EQ(::symlink(target.path().c_str(), (user.home() + "/tmp").c_str()), 0);
  errors::Error err = (*p)->WriteScript(task.Script.Body);
  EXPECT_NE(err.Text().find("Too many levels of symbolic links"), std::string::npos) << err.Text();
  EXPECT_TRUE(entries(target.path() + "/scripting/" + name).empty());
  p->reset();
  EXPECT_TRUE(fs::is_directory(target.path() + "/scripting/" + name)) << "clean-up did not follow the link";
}

TEST_F(TaskPrepareUserFolder, HomeTheUserLinkedToRootsFoldersIsNotUsed) {
  testsupport::ThrowawayUser user("atsk");
  ASSERT_TRUE(user.ok()) << "useradd failed";
  whoLists({user.name()});
  // The plugin's own folders as the package lays them out: root's, open to all for reading.
  ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((root_.path() + "/tmp").c_str(), 0755), 0);
  // The home lies in a sticky folder open to all and does not exist yet: the user makes it a link
  // to the plugin's folders.
  const testsupport::LinkedHome linked(user, root_.path());
  ASSERT_TRUE(linked.ok()) << "usermod or the layout failed";
  const std::string& home = linked.home();

  Prepared p = prepare(makeTask("bash", "Current Logged In User"));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.Err().Text(), home + " refused: " + home + " is a symbolic link owned by uid " +
                                std::to_string(user.uid()) + ", not root ; error while creating folder");
  EXPECT_EQ(entries(root_.path() + "/tmp"), std::vector<std::string>{});
  {
    // A home the password file puts in root's folders without any link is no more the user's.
    const testsupport::MovedHome inRoots(user, root_.path());
    ASSERT_TRUE(inRoots.ok()) << "usermod failed";
    p = prepare(makeTask("bash", "Current Logged In User"));
    ASSERT_FALSE(p);
    EXPECT_EQ(p.Err().Text(), root_.path() + " refused: " + root_.path() + " is owned by uid 0, not the user's uid " +
                                  std::to_string(user.uid()) + " ; error while creating folder");
    EXPECT_EQ(entries(root_.path() + "/tmp"), std::vector<std::string>{});
  }
  // The plugin's own base folder is still root's alone.
  Prepared system = prepare(makeTask("bash", "System"));
  ASSERT_TRUE(system) << system.Err().Text();
  struct stat st;
  ASSERT_EQ(::lstat(base().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
}

TEST_F(TaskPrepareUserFolder, HomeReachedThroughTheOperatorsLinkIsUsed) {
  testsupport::ThrowawayUser user("atsk");
  ASSERT_TRUE(user.ok()) << "useradd failed";
  whoLists({user.name()});
  // <shared>/home -> <shared>/data/home, made by root in root's folder; the home itself is the
  // user's and holds a tree an earlier plugin left as root.
  testsupport::TempDir shared;
  ASSERT_TRUE(shared.ok());
  ASSERT_EQ(::chmod(shared.path().c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((shared.path() + "/data").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((shared.path() + "/data/home").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("data/home", (shared.path() + "/home").c_str()), 0);
  const std::string real = shared.path() + "/data/home/" + user.name();
  ASSERT_EQ(::mkdir(real.c_str(), 0755), 0);
  ASSERT_EQ(::chown(real.c_str(), user.uid(), user.gid()), 0);
  ASSERT_EQ(::mkdir((real + "/tmp").c_str(), 0755), 0);
  const std::string home = shared.path() + "/home/" + user.name();
  testsupport::MovedHome moved(user, home);
  ASSERT_TRUE(moved.ok()) << "usermod failed";

  Prepared p = prepare(makeTask("bash", "Current Logged In User"));
  ASSERT_TRUE(p) << p.Err().Text();
  const std::string folder = folderOf(**p);
  EXPECT_EQ(folder.rfind(home + "/tmp/scripting/scripts", 0), 0u) << folder;
  testsupport::ExpectOwned({real + "/tmp/scripting", real + folder.substr(home.size())},
                           user.uid(), user.gid(), std::nullopt, S_IFDIR);
  p->reset();
  EXPECT_EQ(entries(real + "/tmp/scripting"), std::vector<std::string>{});
}

TEST_F(TaskPrepareUserFolder, OtherInterpretersStayInThePluginsFolder) {
  testsupport::ThrowawayUser user("atsk");
  ASSERT_TRUE(user.ok()) << "useradd failed";
  whoLists({user.name()});
  Prepared p = prepare(makeTask("powershell", "Current Logged In User"));
  ASSERT_TRUE(p) << p.Err().Text();
  // The user is decided once, for the run; only a bash script goes into the home.
  ASSERT_NE((*p)->User(), nullptr);
  EXPECT_EQ((*p)->User()->entry.Username, user.name());
  EXPECT_FALSE((*p)->InUserHome());
  EXPECT_EQ((*p)->Job().scriptFile.rfind(base() + "/scripts", 0), 0u);
  EXPECT_FALSE(fs::exists(user.home() + "/tmp"));
}

}  // namespace
