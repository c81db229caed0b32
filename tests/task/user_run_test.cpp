// Running as the logged-in user: finding the user, reading its identifiers, and (as root, with a
// throwaway user and a fake `who`) what the user's processes really get.

#include "task/command.h"
#include "task/run.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <nlohmann/json.hpp>

#include "support/encoding/base64.h"
#include "support/io/io.h"
#include "http/headers.h"
#include "support/log_capture.h"
#include "safefs/user_fixture.h"
#include "task/runner_support.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kNeedsRoot = "needs root: creates a throwaway user and starts processes under its identity";

using Answer = errors::Result<task::ResponsePtr>;

nlohmann::json BodyOf(const Answer& answer) {
  EXPECT_TRUE(answer) << answer.Err().Text();
  if (!answer || !*answer) return nlohmann::json();
  auto text = http::ReadBody(**answer);
  EXPECT_TRUE(text) << text.Err().Text();
  return nlohmann::json::parse(text ? *text : std::string());
}

task::TaskDeadline DeadlineIn(timeutil::Duration limit) {
  return {timeutil::DeadlineAfter(std::chrono::steady_clock::now(), limit), limit};
}

// The run stage for `user` with a hand-made job.
task::StepResult RunAs(std::shared_ptr<app::ScriptingPluginConfig> cfg, const logger::LogPtr& log,
                            const users::User& user, const task::Job& job, timeutil::Duration limit = 60s) {
  task::ScriptPluginInputMessage task;
  task.ExecutionID = "e1";
  const task::TaskContext ctx{std::move(cfg), log, "t", "unused"};
  const task::TaskUser taskUser = task::TaskUser::Of(user);
  return task::RunScript(ctx, task, task::RunTarget{job, &taskUser}, DeadlineIn(limit));
}

// `who` listing root once and the user twice: the user's name sorts first.
std::string WhoListing(const std::string& name) {
  return "echo 'root     tty1         2026-01-01 10:00'\n"
         "echo '" + name + "     pts/0        2026-01-01 10:01 (10.0.0.1)'\n"
         "echo '" + name + "     pts/1        2026-01-01 10:02 (10.0.0.1)'\n";
}

TEST(TaskUserRun, IdentityOfAUser) {
  struct Case {
    std::string uid, gid;
    std::string error;  // "" when both read
    std::string which;  // the id the error names
  };
  const std::vector<Case> cases = {
      {"0", "0", "", ""},
      {"1001", "4294967295", "", ""},
      {"4294967296", "0", "parsing \"4294967296\": value out of range", "UID"},
      {"", "0", "parsing \"\": invalid syntax", "UID"},
      {"5", "-1", "parsing \"-1\": invalid syntax", "GID"},
      {"+5", "x", "parsing \"+5\": invalid syntax", "UID"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uid + ":" + c.gid);
    auto identity = users::IdentityOf(users::User{"u", c.uid, c.gid, "", "/home/u"});
    EXPECT_EQ(identity.Err().Text(), c.error);
    const auto unreadable = identity.Err().As<users::UnreadableId>();
    EXPECT_EQ(unreadable ? std::string(unreadable->Which()) : std::string(), c.which);
    if (identity) {
      EXPECT_EQ(std::to_string(identity->uid), c.uid);
      EXPECT_EQ(std::to_string(identity->gid), c.gid);
    }
  }
}

TEST(TaskUserRun, FindingTheUser) {
  // A password file of the test's own, for the users that the system's file does not hold.
  const std::string passwd =
      "daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n"
      "homeless:x:1234:1235:No Home,,,::/bin/sh\n"
      "alice:x:1500:1501:Alice A,room 1,,:/home/alice:/bin/bash\n";
  struct Case {
    std::string name;
    std::string who;  // body of the fake `who`
    bool ownPasswd;   // look up in `passwd` instead of the system's file
    std::string error;
    users::User want{};
  };
  const std::vector<Case> cases = {
      {"one login listed twice", "echo 'root tty1'\necho 'root pts/3 (x)'\n", false, ""},
      {"nobody listed", "printf '\\n  \\n'\n", false, "no logged-in user found"},
      {"unknown name", "echo 'nosuchuser-zq9 pts/0'\n", false, "user: unknown user nosuchuser-zq9"},
      {"who fails", "exit 1\n", false, "failed to execute 'who' command: exit status 1"},
      // Found; whether a home folder is needed is the workspace's decision.
      {"empty home folder", "echo 'homeless pts/0'\necho 'root tty1'\n", true, "",
       users::User{"homeless", "1234", "1235", "No Home", ""}},
      {"first name in byte order", "echo 'daemon pts/1'\necho 'alice pts/0'\n", true, "",
       users::User{"alice", "1500", "1501", "Alice A", "/home/alice"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runnertest::Sandbox box;
    box.AddProgram("who", c.who);
    const fs::path passwdFile = box.Root() / "passwd";
    runnertest::WriteFile(passwdFile, passwd);
    auto found = c.ownPasswd ? task::FindLoggedInUser(DeadlineIn(60s), passwdFile.string())
                             : task::FindLoggedInUser(DeadlineIn(60s));
    EXPECT_EQ(found.Err().Text(), c.error);
    if (!found) continue;
    const users::User& user = *found;
    if (c.ownPasswd) {
      EXPECT_EQ(user.Username, c.want.Username);
      EXPECT_EQ(user.Uid, c.want.Uid);
      EXPECT_EQ(user.Gid, c.want.Gid);
      EXPECT_EQ(user.Name, c.want.Name);
      EXPECT_EQ(user.HomeDir, c.want.HomeDir);
    } else {
      EXPECT_EQ(user.Username, "root");
      EXPECT_EQ(user.Uid, "0");
      EXPECT_FALSE(user.HomeDir.empty());
    }
  }
}

TEST(TaskUserRun, UnreadableIdentifiersRunNothing) {
  struct Case {
    std::string uid;
    std::string gid;
    std::string error;
    std::string logLine;
  };
  const std::vector<Case> cases = {
      {"abc", "0", "parsing \"abc\": invalid syntax",
       "Failed to parse userdetails UID: parsing \"abc\": invalid syntax"},
      {"-1", "0", "parsing \"-1\": invalid syntax", "Failed to parse userdetails UID"},
      {"0", "4294967296", "parsing \"4294967296\": value out of range",
       "Failed to parse userdetails GID: parsing \"4294967296\": value out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uid + ":" + c.gid);
    runnertest::Sandbox box;
    auto [log, lines] = testsupport::CapturingLogger();
    const fs::path marker = box.Root() / "ran";
    task::Job executor = runnertest::BashJob(box.AddScript(": > " + marker.string() + "\n"));
    users::User user{"someone", c.uid, c.gid, "", "/home/someone"};

    task::StepResult r = RunAs(runnertest::Config(), log, user, executor);

    EXPECT_EQ(r.error.Text(), c.error);
    EXPECT_EQ(r.stdoutText, "");
    EXPECT_EQ(r.stderrText, "");
    EXPECT_EQ(r.errorCategory, "Execution_Completed");
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_TRUE(lines->Has(c.logLine)) << lines->Text();
  }
}

TEST(TaskUserRun, LostWorkingFolderRunsNothing) {
  runnertest::Sandbox box;
  auto [log, lines] = testsupport::CapturingLogger();
  auto cfg = runnertest::Config();
  cfg->ValidateScriptBody = true;
  const fs::path marker = box.Root() / "ran";
  runnertest::WriteFile(box.Work() / "script.sh", ": > " + marker.string() + "\n");
  task::Job executor;
  executor.scriptFile = "script.sh";
  executor.runArgs = {"script.sh"};
  executor.checkArgs = {"-n", "script.sh"};
  executor.program = "bash";
  // The identity is read before the path is made absolute; the plugin's own one needs no user.
  users::User user{"someone", std::to_string(::geteuid()), std::to_string(::getegid()), "", "/home/someone"};
  // The working folder is removed from under the plugin: it can no longer be named.
  fs::remove_all(box.Work());

  task::StepResult r = RunAs(cfg, log, user, executor);

  EXPECT_EQ(r.error.Text(), "getwd: No such file or directory");
  EXPECT_EQ(errors::ErrnoOf(r.error), ENOENT);
  EXPECT_EQ(r.stdoutText, "");
  EXPECT_EQ(r.stderrText, "");
  EXPECT_EQ(r.errorCategory, "Execution_Completed");
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_TRUE(lines->Has("Failed to get absolute path: getwd: No such file or directory")) << lines->Text();
  EXPECT_FALSE(lines->Has("Executing validation command"));
}

// As root: a throwaway user, `who` naming it, and the plugin's working folder in a sandbox.
struct UserFixture {
  // Its name sorts before "root", so a `who` listing both picks this one.
  testsupport::ThrowawayUser account{"arun"};
  runnertest::Sandbox box;
  users::User user;
  logger::LogPtr log;
  std::shared_ptr<testsupport::LogCapture> lines;

  UserFixture() {
    std::tie(log, lines) = testsupport::CapturingLogger();
    if (!account.ok()) return;
    box.AddProgram("who", WhoListing(account.name()));
    auto found = users::LookupUser(account.name());
    EXPECT_TRUE(found) << found.Err().Text();
    if (found) user = std::move(*found);
  }

  Answer Handle(const nlohmann::json& task, std::shared_ptr<app::ScriptingPluginConfig> cfg,
                const std::string& timeLimit = "") const {
    http::Request request;
    request.Headers.SetKeyValue(http::HeaderPluginTaskInput, encoding::Base64Encode(task.dump()));
    request.Headers.SetKeyValue(http::HeaderRequestID, "req-u");
    if (!timeLimit.empty()) request.Headers.SetKeyValue(http::HeaderPluginExecutionTimeout, timeLimit);
    return task::Handle(task::TaskContext{std::move(cfg), log, "", box.Scripting().string()}, request);
  }

  nlohmann::json BashTask(const std::string& body, std::int64_t version = 0) const {
    return nlohmann::json{{"executionID", "e1"},
                          {"originID", "o1"},
                          {"script",
                           {{"executor", "bash"},
                            {"executorVersion", version},
                            {"body", body},
                            {"executionContext", "Current Logged In User"}}}};
  }
};

TEST(TaskUserRun, ScriptGetsTheUsersIdentityAndFiveVariables) {
  if (::geteuid() != 0) GTEST_SKIP() << kNeedsRoot;
  UserFixture f;
  ASSERT_TRUE(f.account.ok()) << "useradd failed";
  ::setenv("PLUGIN_ONLY_VARIABLE", "leak", 1);
  auto cfg = runnertest::Config();
  cfg->ValidateScriptBody = true;

  Answer answer = f.Handle(f.BashTask("grep -E '^(Uid|Gid|Groups):' /proc/$$/status\n"
                                                 "echo ---\n"
                                                 "tr '\\0' '\\n' < /proc/$$/environ\n"
                                                 "echo ---\n"
                                                 "pwd\n"),
                                      cfg);

  nlohmann::json body = BodyOf(answer);
  const std::string& uid = f.user.Uid;
  const std::string& gid = f.user.Gid;
  EXPECT_EQ(body["status"], "Success") << body.dump();
  EXPECT_EQ(body["stderr"], "");
  // The kernel ends the group list with a blank whether or not it is empty.
  std::string out = body["stdout"];
  if (auto at = out.find("Groups:\t \n"); at != std::string::npos) out.erase(at + 8, 1);
  EXPECT_EQ(out, "Uid:\t" + uid + "\t" + uid + "\t" + uid + "\t" + uid + "\n" +  //
                                "Gid:\t" + gid + "\t" + gid + "\t" + gid + "\t" + gid + "\n" +  //
                                "Groups:\t\n"
                                "---\n"
                                "USER=" + f.user.Username + "\n" +                              //
                                "HOME=" + f.user.HomeDir + "\n" +                               //
                                "UID=" + uid + "\n" +                                           //
                                "PATH=/usr/local/bin:/usr/bin:/bin\n"
                                "LANG=en_US.UTF-8\n"
                                "---\n" +
                                fs::canonical(f.box.Work()).string() + "\n");
  EXPECT_EQ(body["executedBy"], f.user.Username);
  EXPECT_EQ(body["executionContext"], "Current Logged In User");
  EXPECT_EQ(body["errorCategory"], "Execution_Completed");

  // The check names the script by its absolute path in the user's home and ends with the uid;
  // the run gets the same absolute path.
  const std::string folder = f.user.HomeDir + "/tmp/scripting/scripts";
  const std::string check = f.lines->Line("Executing validation command: bash with args: [-n " + folder);
  EXPECT_NE(check.find("/script.sh " + uid + "], cmd.Path: "), std::string::npos) << f.lines->Text();
  EXPECT_NE(check.find("cmd.SysProcAttr: {Uid:" + uid + " Gid:" + gid + "}"), std::string::npos) << check;
  EXPECT_TRUE(f.lines->Has("path and arg=bash [" + folder)) << f.lines->Text();
  EXPECT_TRUE(f.lines->Has("Executing main script with user context: UID=" + uid + ", GID=" + gid +
                           ", USER=" + f.user.Username));
  EXPECT_TRUE(f.lines->Has("Current user info: "));
  EXPECT_TRUE(runnertest::Sandbox::EntriesOf(f.user.HomeDir + "/tmp/scripting").empty());
}

TEST(TaskUserRun, VersionProbeInTheUsersHomeRunsAsTheUser) {
  if (::geteuid() != 0) GTEST_SKIP() << kNeedsRoot;
  UserFixture f;
  ASSERT_TRUE(f.account.ok()) << "useradd failed";
  // The probe answers with who ran it, who owns the probe file and what environment it got; the
  // uid in front reads as a major version above 1.
  f.box.AddProgram("bash",
                   "case \"$(cat \"$1\")\" in *BASH_VERSION*)\n"
                   "  echo \"$(id -u).$(id -g).$(stat -c %u \"$1\").$(tr '\\0' ',' < /proc/$$/environ)\"; exit 0;;\n"
                   "esac\n"
                   "exec /bin/bash \"$@\"\n");

  Answer answer = f.Handle(f.BashTask("echo script", 1), runnertest::Config());

  nlohmann::json body = BodyOf(answer);
  const std::string& uid = f.user.Uid;
  EXPECT_EQ(body["status"], "Success") << body.dump();
  EXPECT_EQ(body["stdout"], "WARNING: this script was tested on bash 1.x. The installed version is " + uid + "." +
                                f.user.Gid + "." + uid + ".USER=" + f.user.Username + ",HOME=" + f.user.HomeDir +
                                ",UID=" + uid + ",PATH=/usr/local/bin:/usr/bin:/bin,LANG=en_US.UTF-8,\nscript\n");
  EXPECT_EQ(body["executedBy"], f.user.Username);
}

TEST(TaskUserRun, OnlyTheScriptPathIsMadeAbsolute) {
  if (::geteuid() != 0) GTEST_SKIP() << kNeedsRoot;
  UserFixture f;
  ASSERT_TRUE(f.account.ok()) << "useradd failed";
  f.box.AddProgram("argsecho", "printf 'ARGS:'; printf ' [%s]' \"$@\"; echo\n");
  const std::string work = fs::canonical(f.box.Work()).string();
  const std::string root = fs::canonical(f.box.Root()).string();
  const std::string& uid = f.user.Uid;
  const std::string ps1 = "../tmp/scripting/scripts1/script.ps1";
  const std::string command = "$contents = get-content \"" + ps1 + "\"";

  struct Case {
    std::string name;
    std::string scriptFile;
    std::vector<std::string> check;
    std::vector<std::string> run;
    bool validate;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"powershell lists", ps1, {"-ExecutionPolicy", "Bypass", "-NoProfile", command},
       {"-ExecutionPolicy", "Bypass", "-NoProfile", "-file", ps1}, true,
       "ARGS: [-ExecutionPolicy] [Bypass] [-NoProfile] [" + command + "] [" + uid + "]\n" +
           "ARGS: [-ExecutionPolicy] [Bypass] [-NoProfile] [-file] [" + root + "/tmp/scripting/scripts1/script.ps1]\n"},
      {"bash lists", "rel/./script.sh", {"-n", "rel/./script.sh"}, {"rel/./script.sh"}, true,
       "ARGS: [-n] [" + work + "/rel/script.sh] [" + uid + "]\nARGS: [" + work + "/rel/script.sh]\n"},
      {"no syntax check", "rel/script.sh", {"-n", "rel/script.sh"}, {"rel/script.sh"}, false,
       "ARGS: [rel/script.sh]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = runnertest::Config();
    cfg->ValidateScriptBody = c.validate;
    task::Job executor;
    executor.scriptFile = c.scriptFile;
    executor.checkArgs = c.check;
    executor.runArgs = c.run;
    executor.program = "argsecho";

    task::StepResult r = RunAs(cfg, f.log, f.user, executor);

    EXPECT_FALSE(r.error) << r.error.Text();
    EXPECT_EQ(r.stderrText, "");
    EXPECT_EQ(r.stdoutText, c.want);
  }
}

TEST(TaskUserRun, UserRunRunsIntoTheDeadline) {
  if (::geteuid() != 0) GTEST_SKIP() << kNeedsRoot;
  UserFixture f;
  ASSERT_TRUE(f.account.ok()) << "useradd failed";

  Answer answer = f.Handle(f.BashTask("echo started\nexec sleep 100\n"), runnertest::Config(), "1");

  nlohmann::json body = BodyOf(answer);
  EXPECT_EQ(body["status"], "Failed");
  EXPECT_EQ(body["stdout"], "started\n");
  EXPECT_EQ(body["stderr"], "context deadline exceeded. Task execution ran out of time 1s");
  EXPECT_EQ(body["errorCategory"], "Endpoint_Execution_Timeout");
  EXPECT_EQ(body["executedBy"], f.user.Username);
  EXPECT_TRUE(f.lines->Has("Handler: Completed the request to execute a script received with user : " +
                           f.user.Username + ", executionId : e1 and originId:  o1 with elapsed time: "))
      << f.lines->Text();
}

}  // namespace
