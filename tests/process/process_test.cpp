#include "process/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "process/address_space.h"
#include "safefs/user_fixture.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

// Writes `content` to `name` in the folder `dir` with the permission bits `mode`; gives its path.
std::string WriteIn(const testsupport::TempDir& dir, const std::string& name, const std::string& content,
                    mode_t mode) {
  std::string file = dir.path() + "/" + name;
  std::ofstream(file, std::ios::binary) << content;
  ::chmod(file.c_str(), mode);
  return file;
}

process::Options Bash(const std::string& script, std::vector<std::string> extra = {}) {
  process::Options o;
  o.program = "bash";
  o.args = {"-c", script};
  o.args.insert(o.args.end(), extra.begin(), extra.end());
  return o;
}

// Field 22 of /proc/<pid>/stat (start time in clock ticks); empty once the pid is gone.
std::string StartTime(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return "";
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 22; ++i) fields >> field;
  return field;
}

// Field 3 of /proc/<pid>/stat (R, S, Z, ...); 0 once the pid is gone.
char ProcState(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat) || stat.rfind(')') == std::string::npos || stat.rfind(')') + 2 >= stat.size()) return 0;
  return stat[stat.rfind(')') + 2];
}

// True when the process that had `startTime` no longer exists (its pid may have been reused).
bool Gone(pid_t pid, const std::string& startTime) { return StartTime(pid) != startTime; }

std::set<std::string> FdsOf(pid_t pid) {
  std::set<std::string> fds;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& entry : std::filesystem::directory_iterator(dir)) fds.insert(entry.path().filename().string());
  return fds;
}

std::string StatusLine(std::string_view status, const std::string& key) {
  std::istringstream in{std::string(status)};
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return line;
  }
  return "<missing " + key + ">";
}

// True once the child is blocked in its sleep: the dynamic loader has finished opening and
// closing the libraries by then, so its descriptor table is the one the program runs with.
bool InSleepCall(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  std::string number;
  in >> number;
  return number == std::to_string(SYS_clock_nanosleep) || number == std::to_string(SYS_nanosleep);
}

// Waits (bounded) until `pred` holds.
template <class F>
bool Eventually(F pred) {
  for (int i = 0; i < 1000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

void KillStray(const std::string& pidLine) {
  pid_t pid = static_cast<pid_t>(std::atoi(pidLine.c_str()));
  if (pid > 1) ::kill(pid, SIGKILL);
}

// ---- pure parts ----------------------------------------------------------------------------

TEST(ProcessOutcome, ErrTexts) {
  struct Case {
    const char* name;
    process::Outcome outcome;
    std::string want;
  };
  process::Outcome notStarted;
  notStarted.startError = errors::New("cannot start \"x\": not found on the search path");
  process::Outcome ok{.started = true, .exited = true, .exitStatus = 0};
  process::Outcome three{.started = true, .exited = true, .exitStatus = 3};
  process::Outcome killed{.started = true, .signal = SIGKILL};
  process::Outcome term{.started = true, .signal = SIGTERM};
  process::Outcome core{.started = true, .signal = SIGABRT, .coreDumped = true};
  process::Outcome rt{.started = true, .signal = SIGRTMIN + 2};
  process::Outcome lost{.started = true};
  lost.waitError = errors::New("wait: no child processes");
  const Case cases[] = {
      {"start error", notStarted, "cannot start \"x\": not found on the search path"},
      {"exit 0", ok, ""},
      {"exit 3", three, "exit status 3"},
      {"sigkill", killed, "signal: killed"},
      {"sigterm", term, "signal: terminated"},
      {"core", core, "signal: aborted (core dumped)"},
      {"realtime", rt, "signal: signal " + std::to_string(SIGRTMIN + 2)},
      {"collected elsewhere", lost, "wait: no child processes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.outcome.Err().Text(), c.want);
  }
}

TEST(ProcessLookPath, SearchRules) {
  testsupport::TempDir dir;
  ASSERT_TRUE(dir.ok());
  std::filesystem::create_directories(dir.path() + "/a");
  std::filesystem::create_directories(dir.path() + "/b");
  std::filesystem::create_directories(dir.path() + "/c/tool");  // a folder named like the program
  WriteIn(dir, "a/plain", "data", 0644);
  WriteIn(dir, "b/tool", "#!/bin/sh\n", 0755);
  WriteIn(dir, "b/plain", "data", 0644);
  WriteIn(dir, "tool", "#!/bin/sh\n", 0755);  // reachable only through a relative entry
  const std::string a = dir.path() + "/a", b = dir.path() + "/b", c = dir.path() + "/c";

  struct Case {
    std::string program, searchPath, wantPath, wantErr;
  };
  const Case cases[] = {
      {"tool", c + ":" + a + ":" + b, b + "/tool", ""},
      {"tool", b + "/:" + a, b + "/tool", ""},
      {"plain", a + ":" + b, "", "cannot start \"plain\": \"" + a + "/plain\" is not executable"},
      {"missing", a + ":" + b, "", "cannot start \"missing\": not found on the search path"},
      {"tool", ":.:" + std::string(dir.path()).substr(1), "", "cannot start \"tool\": not found on the search path"},
      {"", b, "", "cannot start \"\": empty program name"},
      {"./tool", a, "./tool", ""},
      {"/no/such/thing", a, "/no/such/thing", ""},
      // A folder named twice is looked in once; the order of the others still decides.
      {"tool", a + ":" + a + ":" + b + ":" + a, b + "/tool", ""},
      {"tool", c + ":" + c + "/:" + b + ":" + b, b + "/tool", ""},
      {"plain", a + ":" + b + ":" + a, "", "cannot start \"plain\": \"" + a + "/plain\" is not executable"},
      {"plain", b + ":" + a + ":" + b, "", "cannot start \"plain\": \"" + b + "/plain\" is not executable"},
  };
  // The relative entries must not resolve even from inside the folder that holds the program.
  std::string cwd = std::filesystem::current_path().string();
  std::filesystem::current_path(dir.path());
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.program + " on " + tc.searchPath);
    errors::Result<std::string> path = process::LookPath(tc.program, tc.searchPath);
    EXPECT_EQ(path.Err().Text(), tc.wantErr);
    if (tc.wantErr.empty()) {
      ASSERT_TRUE(path.Ok());
      EXPECT_EQ(*path, tc.wantPath);
    }
  }
  std::filesystem::current_path(cwd);
}

TEST(ProcessLookPath, EmptySearchPathMeansDefault) {
  errors::Result<std::string> found = process::LookPath("sh", "");
  ASSERT_TRUE(found.Ok()) << found.Err().Text();
  const std::string& path = *found;
  std::string dir = path.substr(0, path.rfind('/'));
  EXPECT_NE((":" + std::string(process::kDefaultSearchPath) + ":").find(":" + dir + ":"), std::string::npos) << path;
  EXPECT_EQ(::access(path.c_str(), X_OK), 0);
}

// ---- real processes --------------------------------------------------------------------------

TEST(ProcessRun, ExitStatusesAndSignals) {
  struct Case {
    const char* name;
    process::Options options;
    bool exited;
    int status;
    int signal;
    const char* err;
  };
  const Case cases[] = {
      {"true", {.program = "/bin/true"}, true, 0, 0, ""},
      {"false", {.program = "false"}, true, 1, 0, "exit status 1"},
      {"exit 3", Bash("exit 3"), true, 3, 0, "exit status 3"},
      {"exit 255", Bash("exit 255"), true, 255, 0, "exit status 255"},
      {"sigterm", Bash("kill -TERM $$"), false, -1, SIGTERM, "signal: terminated"},
      {"sigkill", Bash("kill -KILL $$"), false, -1, SIGKILL, "signal: killed"},
      {"sigusr1", Bash("kill -USR1 $$"), false, -1, SIGUSR1, "signal: user defined signal 1"},
      {"sigsegv", Bash("ulimit -c 0; kill -SEGV $$"), false, -1, SIGSEGV, "signal: segmentation fault"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const process::Outcome o = process::Run(c.options).outcome;
    EXPECT_TRUE(o.started);
    EXPECT_FALSE(o.startError) << o.startError.Text();
    EXPECT_EQ(o.exited, c.exited);
    EXPECT_EQ(o.exitStatus, c.status);
    EXPECT_EQ(o.signal, c.signal);
    EXPECT_EQ(o.Err().Text(), c.err);
    EXPECT_FALSE(o.deadlineExceeded);
    EXPECT_FALSE(o.killedAtDeadline);
  }
}

TEST(ProcessRun, StartErrors) {
  testsupport::TempDir dir;
  ASSERT_TRUE(dir.ok());
  std::string noExec = WriteIn(dir, "noexec.sh", "#!/bin/sh\necho hi\n", 0644);
  std::string badInterp = WriteIn(dir, "badinterp.sh", "#!/no/such/interpreter\n", 0755);
  std::string garbage = WriteIn(dir, "garbage", std::string("\x01\x02\x03 not a program\n"), 0755);
  // A failed system call keeps its errno under the text; a lookup failure has none.
  struct Case {
    std::string program, want;
    int errnum;
  };
  const Case cases[] = {
      {"no-such-program-4711", "cannot start \"no-such-program-4711\": not found on the search path", 0},
      {"", "cannot start \"\": empty program name", 0},
      {dir.path() + "/missing", "cannot start \"" + dir.path() + "/missing\": exec failed: no such file or directory",
       ENOENT},
      {noExec, "cannot start \"" + noExec + "\": exec failed: permission denied", EACCES},
      {dir.path(), "cannot start \"" + dir.path() + "\": exec failed: permission denied", EACCES},
      {badInterp, "cannot start \"" + badInterp + "\": exec failed: no such file or directory", ENOENT},
      {garbage, "cannot start \"" + garbage + "\": exec failed: exec format error", ENOEXEC},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    const auto [o, out, err] = process::Run({.program = c.program, .args = {"x"}});
    EXPECT_FALSE(o.started);
    EXPECT_EQ(o.startError.Text(), c.want);
    EXPECT_EQ(o.Err().Text(), c.want);
    EXPECT_EQ(errors::ErrnoOf(o.startError), c.errnum);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "");
  }
}

// Failures of the plugin's own calls before the child exists are start errors that keep errno.
TEST(ProcessRun, NoDescriptorLeftIsAStartErrorWithItsErrno) {
#if defined(__SANITIZE_ADDRESS__)
  // The undefined-behaviour checks that come with it probe memory through a pipe of their own.
  GTEST_SKIP() << "the sanitizers need descriptors of their own while the limit leaves none";
#endif
  const std::string report = exectest::WithLimit(
      RLIMIT_NOFILE, [] { return rlim_t{0}; },
      [] {
        const process::Outcome o = process::Run({.program = "/bin/true"}).outcome;
        return o.Err().Text() + " (errno " + std::to_string(errors::ErrnoOf(o.startError)) + ")";
      });
  EXPECT_EQ(report, "cannot start \"/bin/true\": open /dev/null: too many open files (errno " + std::to_string(EMFILE) +
                        ")");
}

TEST(ProcessRun, CapturesStreamsSeparately) {
  const auto [o, out, err] = process::Run(Bash("printf 'o1\\n'; printf 'e1\\n' >&2; printf 'o2'; printf 'e2' >&2"));
  ASSERT_FALSE(o.Err()) << o.Err().Text();
  EXPECT_EQ(out, "o1\no2");
  EXPECT_EQ(err, "e1\ne2");
}

TEST(ProcessRun, ArgvStdinAndWorkingFolder) {
  const auto [o, out, err] = process::Run(Bash(
      "tr '\\0' '\\n' < /proc/$$/cmdline; readlink /proc/self/fd/0; cat; echo \"cat=$?\"; pwd", {"arg1", "two words"}));
  ASSERT_FALSE(o.Err()) << o.Err().Text() << err.View();
  std::string script = "tr '\\0' '\\n' < /proc/$$/cmdline; readlink /proc/self/fd/0; cat; echo \"cat=$?\"; pwd";
  EXPECT_EQ(out, "bash\n-c\n" + script + "\narg1\ntwo words\n/dev/null\ncat=0\n" +
                     std::filesystem::current_path().string() + "\n");
  EXPECT_EQ(err, "");
}

TEST(ProcessRun, EnvironmentExactlyAsGivenOrInherited) {
  struct Case {
    const char* name;
    std::vector<std::string> env;
  };
  const Case cases[] = {
      {"five entries",
       {"USER=alice", "HOME=/home/alice", "UID=1000", "PATH=/usr/local/bin:/usr/bin:/bin", "LANG=en_US.UTF-8"}},
      {"blank and odd values", {"A=", "B=two words", "C==x"}},
      {"empty", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [o, out, err] = process::Run({.program = "/usr/bin/env", .args = {"-0"}, .env = c.env});
    ASSERT_FALSE(o.Err()) << o.Err().Text();
    std::string want;
    for (const auto& e : c.env) want += e + '\0';
    EXPECT_EQ(out, want);
  }

  const process::Finished inherited = process::Run({.program = "env", .args = {"-0"}});
  ASSERT_FALSE(inherited.outcome.Err());
  const std::string_view out = inherited.out.View();
  std::multiset<std::string> got, mine;
  for (std::size_t pos = 0; pos < out.size();) {
    std::size_t end = out.find('\0', pos);
    got.insert(std::string(out.substr(pos, end - pos)));
    pos = end + 1;
  }
  for (char** e = environ; *e != nullptr; ++e) mine.insert(*e);
  EXPECT_EQ(got, mine);
}

TEST(ProcessChild, SeesOnlyStandardDescriptors) {
  // A descriptor without close-on-exec, as the plugin could have inherited one.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 3);
  process::Process p({.program = "sleep", .args = {"30"}});
  ASSERT_FALSE(p.Start());
  pid_t pid = p.Pid();
  ASSERT_GT(pid, 0);
  std::string started = StartTime(pid);

  // Right after exec the dynamic loader briefly holds libraries open; once the program sleeps
  // only a leaked descriptor could be left besides the standard ones.
  const std::set<std::string> standard{"0", "1", "2"};
  ASSERT_TRUE(Eventually([&] { return InSleepCall(pid); }));
  EXPECT_EQ(FdsOf(pid), standard);
  std::string fd = "/proc/" + std::to_string(pid) + "/fd/";
  EXPECT_EQ(std::filesystem::read_symlink(fd + "0").string(), "/dev/null");
  std::string out = std::filesystem::read_symlink(fd + "1").string();
  std::string errLink = std::filesystem::read_symlink(fd + "2").string();
  EXPECT_EQ(out.rfind("pipe:", 0), 0u) << out;
  EXPECT_EQ(errLink.rfind("pipe:", 0), 0u) << errLink;
  EXPECT_NE(out, errLink);
  std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
  std::string argv((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  EXPECT_EQ(argv, std::string("sleep\0" "30\0", 9));
  EXPECT_TRUE(std::filesystem::equivalent(p.Path(), "/proc/" + std::to_string(pid) + "/exe")) << p.Path();
  ::close(leaky);

  EXPECT_FALSE(p.Kill());
  process::Outcome o = p.Wait();
  EXPECT_EQ(o.signal, SIGKILL);
  EXPECT_FALSE(o.killedAtDeadline);
  EXPECT_FALSE(o.deadlineExceeded);
  EXPECT_TRUE(Gone(pid, started));
}

TEST(ProcessChild, StartsWithDefaultSignalsAndEmptyMask) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction oldPipe {};
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &oldPipe), 0);
  sigset_t block, oldMask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &oldMask), 0);

  const auto [o, out, err] = process::Run({.program = "cat", .args = {"/proc/self/status"}});

  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ::sigaction(SIGPIPE, &oldPipe, nullptr);
  ASSERT_FALSE(o.Err()) << o.Err().Text();
  EXPECT_EQ(StatusLine(out, "SigBlk"), "SigBlk:\t0000000000000000");
  EXPECT_EQ(StatusLine(out, "SigIgn"), "SigIgn:\t0000000000000000");
}

// The same behaviour must hold whether the child's end is seen through a pidfd or by polling
// waitpid (kernels without pidfd_open).
class ProcessModes : public testing::TestWithParam<bool> {
 protected:
  process::Outcome RunIt(process::Options o, std::string& out, std::string& err,
                         std::optional<process::Deadline> deadline = std::nullopt) {
    process::Process p(std::move(o), deadline, GetParam());
    // A start failure is also the outcome's start error, which the tests look at.
    const errors::Error startErr = p.Start();
    process::Outcome outcome = p.Wait();
    EXPECT_EQ(startErr.Text(), outcome.startError.Text());
    out = p.TakeStdout().ToString();
    err = p.TakeStderr().ToString();
    return outcome;
  }
};

INSTANTIATE_TEST_SUITE_P(ProcessWatch, ProcessModes, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Pidfd" : "PollWaitpid"; });

TEST_P(ProcessModes, LargeOutputsOnBothStreams) {
  constexpr std::size_t kSize = 50'000'000;
  std::string out, err;
  process::Outcome o = RunIt(
      Bash("yes 0123456789abcde | head -c 50000000 & yes ZYXWVUTSRQPONML | head -c 50000000 >&2; wait"), out, err);
  ASSERT_FALSE(o.Err()) << o.Err().Text();
  EXPECT_EQ(out.size(), kSize);
  EXPECT_EQ(err.size(), kSize);
  EXPECT_EQ(out.find_first_not_of("0123456789abcde\n"), std::string::npos);
  EXPECT_EQ(err.find_first_not_of("ZYXWVUTSRQPONML\n"), std::string::npos);
  EXPECT_EQ(out.substr(0, 32), "0123456789abcde\n0123456789abcde\n");
  EXPECT_EQ(err.substr(0, 16), "ZYXWVUTSRQPONML\n");
}

TEST_P(ProcessModes, DeadlineKillsTheInterpreter) {
  auto begin = process::Clock::now();
  process::Process p(Bash("echo before; echo oops >&2; exec sleep 100"), begin + 300ms, GetParam());
  ASSERT_FALSE(p.Start());
  pid_t pid = p.Pid();
  std::string started = StartTime(pid);
  process::Outcome o = p.Wait();
  auto elapsed = process::Clock::now() - begin;
  EXPECT_TRUE(o.deadlineExceeded);
  EXPECT_TRUE(o.killedAtDeadline);
  EXPECT_EQ(o.signal, SIGKILL);
  EXPECT_EQ(o.Err().Text(), "signal: killed");
  EXPECT_EQ(p.TakeStdout(), "before\n");
  EXPECT_EQ(p.TakeStderr(), "oops\n");
  EXPECT_GE(elapsed, 300ms);
  EXPECT_LT(elapsed, 10s) << "the sleep was waited for";
  EXPECT_TRUE(Gone(pid, started));
  EXPECT_EQ(p.Kill().Text(), "process already finished");
}

TEST_P(ProcessModes, DeadlineAlreadyPassedKillsAtOnce) {
  std::string out, err;
  process::Outcome o = RunIt({.program = "sleep", .args = {"100"}}, out, err, process::Clock::now() - 1s);
  EXPECT_TRUE(o.started);
  EXPECT_TRUE(o.deadlineExceeded);
  EXPECT_TRUE(o.killedAtDeadline);
  EXPECT_EQ(o.signal, SIGKILL);
}

TEST_P(ProcessModes, CompleteOnlyWhenBackgroundChildClosesThePipes) {
  std::string out, err;
  process::Outcome o = RunIt(Bash("echo start; (sleep 0.5; echo late; echo late-err >&2) & exit 0"), out, err,
                             process::Clock::now() + 60s);
  EXPECT_FALSE(o.Err()) << o.Err().Text();
  EXPECT_TRUE(o.exited);
  EXPECT_FALSE(o.deadlineExceeded);
  EXPECT_EQ(out, "start\nlate\n");
  EXPECT_EQ(err, "late-err\n");
}

TEST_P(ProcessModes, PipeHolderDoesNotOutlastTheDeadline) {
  struct Case {
    const char* name;
    std::string script;
    bool killed;
  };
  const Case cases[] = {
      {"interpreter exited before the deadline", "sleep 30 & echo $!", false},
      {"interpreter still running at the deadline", "sleep 30 & echo $!; sleep 30", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto begin = process::Clock::now();
    std::string out, err;
    process::Outcome o = RunIt(Bash(c.script), out, err, begin + 500ms);
    auto elapsed = process::Clock::now() - begin;
    KillStray(out);
    EXPECT_TRUE(o.deadlineExceeded);
    EXPECT_EQ(o.killedAtDeadline, c.killed);
    EXPECT_EQ(o.signal, c.killed ? SIGKILL : 0);
    EXPECT_EQ(o.exited, !c.killed);
    EXPECT_GT(std::atoi(out.c_str()), 1) << out;
    EXPECT_LT(elapsed, 10s) << "waited for the background holder";
  }
}

TEST_P(ProcessModes, KillBeforeWaitEndsTheRunAndKeepsWhatWasWritten) {
  process::Process p(Bash("echo hello; echo warn >&2; exec sleep 30"), std::nullopt, GetParam());
  EXPECT_EQ(p.Kill().Text(), "process not started");
  ASSERT_FALSE(p.Start());
  EXPECT_EQ(p.Start().Text(), "cannot start \"bash\": already started");
  // Once the interpreter sleeps, both lines are in the pipes.
  ASSERT_TRUE(Eventually([&] { return InSleepCall(p.Pid()); }));
  EXPECT_FALSE(p.Kill());
  const process::Outcome o = p.Wait();
  EXPECT_EQ(o.signal, SIGKILL);
  EXPECT_FALSE(o.killedAtDeadline);
  EXPECT_FALSE(o.deadlineExceeded);
  EXPECT_EQ(p.Kill().Text(), "process already finished");
  EXPECT_EQ(p.TakeStdout(), "hello\n");
  EXPECT_EQ(p.TakeStderr(), "warn\n");
  EXPECT_EQ(p.Wait().signal, SIGKILL) << "a second Wait gives the same outcome";
}

TEST_P(ProcessModes, KillStopsDrainingAPipeHolder) {
  // The interpreter exits at once; only its background child holds the pipes, with no deadline.
  auto begin = process::Clock::now();
  process::Process p(Bash("sleep 30 & echo $!"), std::nullopt, GetParam());
  ASSERT_FALSE(p.Start());
  const pid_t pid = p.Pid();
  // Only once the interpreter has exited (a zombie: nothing has reaped it yet) does the kill meet
  // nothing but the draining to stop; a kill sent before would end it by SIGKILL.
  ASSERT_TRUE(Eventually([&] { return ProcState(pid) == 'Z'; }));
  EXPECT_FALSE(p.Kill()) << "a zombie not yet reaped is still ours to signal";
  const process::Outcome o = p.Wait();
  auto elapsed = process::Clock::now() - begin;
  const std::string out = p.TakeStdout().ToString();
  KillStray(out);
  EXPECT_LT(elapsed, 10s) << "waited for the background holder";
  EXPECT_TRUE(o.exited);
  EXPECT_EQ(o.exitStatus, 0);
  EXPECT_GT(std::atoi(out.c_str()), 1) << "what the interpreter wrote before it exited is kept: " << out;
}

// A child that its kill does not end (here one that ignores the signal standing in for SIGKILL;
// in the field one stuck in the kernel) holds Wait only a short while, whatever ended the run: the
// outcome says the child is unaccounted for, and the destructor's SIGKILL and reaping end it.
TEST_P(ProcessModes, ChildThatOutlivesItsKillDoesNotHoldWait) {
  for (const bool atDeadline : {true, false}) {
    SCOPED_TRACE(atDeadline ? "killed at the deadline" : "killed by Kill");
    pid_t pid = -1;
    std::string started;
    {
      const auto deadline = atDeadline ? std::optional(process::Clock::now() + 200ms) : std::nullopt;
      process::Process p(Bash("trap '' USR1; echo ready; exec sleep 60"), deadline, GetParam(), SIGUSR1);
      ASSERT_FALSE(p.Start());
      pid = p.Pid();
      started = StartTime(pid);
      ASSERT_TRUE(Eventually([&] { return InSleepCall(pid); }));
      if (!atDeadline) {
        ASSERT_FALSE(p.Kill());
      }
      auto waited = std::async(std::launch::async, [&p] { return p.Wait(); });
      const bool returned = waited.wait_for(20s) == std::future_status::ready;
      if (!returned) ::kill(pid, SIGKILL);  // lets the test go on to fail
      const process::Outcome o = waited.get();
      EXPECT_TRUE(returned) << "Wait waited on for a child its kill did not end";
      EXPECT_EQ(o.deadlineExceeded, atDeadline);
      EXPECT_FALSE(o.exited);
      EXPECT_EQ(o.signal, 0);
      EXPECT_FALSE(o.killedAtDeadline);
      EXPECT_EQ(o.Err().Text(), "wait: the child has not ended after SIGKILL");
      EXPECT_EQ(p.TakeStdout(), "ready\n");
      EXPECT_FALSE(Gone(pid, started)) << "the child was still there when Wait gave up";
    }
    EXPECT_TRUE(Gone(pid, started));
  }
}

TEST(ProcessLifecycle, WaitWithoutStartGivesAStartError) {
  process::Process p({.program = "true"});
  process::Outcome o = p.Wait();
  EXPECT_FALSE(o.started);
  EXPECT_EQ(o.Err().Text(), "cannot start \"true\": Start was not called");
  EXPECT_EQ(p.Pid(), -1);
  EXPECT_FALSE(p.Started());
}

TEST(ProcessLifecycle, NoZombiesAfterManyRunsAndAbandonedProcesses) {
  for (int i = 0; i < 100; ++i) {
    ASSERT_FALSE(process::Run({.program = "/bin/true"}).outcome.Err());
  }
  std::vector<std::pair<pid_t, std::string>> abandoned;
  for (int i = 0; i < 10; ++i) {
    process::Process p({.program = "sleep", .args = {"30"}});
    ASSERT_FALSE(p.Start());
    abandoned.emplace_back(p.Pid(), StartTime(p.Pid()));
  }
  for (int i = 0; i < 10; ++i) {
    auto p = std::make_unique<process::Process>(Bash("exit 0"));
    ASSERT_FALSE(p->Start());
    std::this_thread::sleep_for(1ms);  // exited or not: the destructor reaps either way
  }
  for (const auto& [pid, started] : abandoned) EXPECT_TRUE(Gone(pid, started)) << pid;
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD) << "a child of this process is left over";
}

// ---- identity ------------------------------------------------------------------------------

TEST(ProcessIdentity, RunsWithGivenIdsAndNoSupplementaryGroups) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing to another identity needs root";
  const auto [o, out, err] = process::Run(
      {.program = "cat", .args = {"/proc/self/status"}, .env = std::vector<std::string>{"PATH=/usr/bin:/bin"},
       .identity = process::Identity{54321, 54322}});
  ASSERT_FALSE(o.Err()) << o.Err().Text();
  EXPECT_EQ(StatusLine(out, "Uid"), "Uid:\t54321\t54321\t54321\t54321");
  EXPECT_EQ(StatusLine(out, "Gid"), "Gid:\t54322\t54322\t54322\t54322");
  // The kernel ends the list with a blank; nothing else may follow the tab.
  EXPECT_EQ(StatusLine(out, "Groups").find_first_not_of(" \t", 7), std::string::npos) << StatusLine(out, "Groups");
}

TEST(ProcessIdentity, ChangeRefusedWithoutPrivilegeIsAStartError) {
  const std::string want =
      "cannot start \"/bin/true\": identity uid=0 gid=0 refused at setgroups: operation not permitted"
      " (errno " +
      std::to_string(EPERM) + ")";
  auto attempt = [] {
    const process::Outcome o = process::Run({.program = "/bin/true", .identity = process::Identity{0, 0}}).outcome;
    return o.Err().Text() + " (errno " + std::to_string(errors::ErrnoOf(o.startError)) + ")";
  };
  if (::geteuid() != 0) {
    EXPECT_EQ(attempt(), want);
    return;
  }
  // As root: a forked helper gives up its privileges first and reports what it got.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  pid_t helper = ::fork();
  ASSERT_GE(helper, 0);
  if (helper == 0) {
    ::close(fds[0]);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0) {
      ::_exit(2);
    }
    std::string text = attempt();
    (void)!::write(fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string got;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(helper, &status, 0), helper);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "helper could not drop privileges";
  EXPECT_EQ(got, want);
}

}  // namespace

namespace {

// Field 6 of /proc/<pid>/stat: the session id.
pid_t SessionOf(const std::string& stat) {
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 6; ++i) fields >> field;
  return static_cast<pid_t>(std::atoi(field.c_str()));
}

// A child that reports its own pid and its /proc stat line, then exits.
process::Options ReportsSession() { return Bash("echo $$; cat /proc/$$/stat"); }

}  // namespace

TEST(ProcessSession, OwnSessionOnlyWhenAsked) {
  for (bool own : {false, true}) {
    SCOPED_TRACE(own ? "own session" : "plugin's session");
    process::Options o = ReportsSession();
    o.newSession = own;
    const process::Finished run = process::Run(o);
    ASSERT_FALSE(run.outcome.Err());
    std::istringstream lines(run.out.ToString());
    std::string pidLine, stat;
    std::getline(lines, pidLine);
    std::getline(lines, stat);
    const pid_t pid = static_cast<pid_t>(std::atoi(pidLine.c_str()));
    EXPECT_EQ(SessionOf(stat), own ? pid : ::getsid(0)) << stat;
  }
}

TEST(ProcessSession, OwnSessionBeforeTheIdentityIsDropped) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing to another identity needs root";
  process::Options o = ReportsSession();
  o.env = std::vector<std::string>{"PATH=/usr/bin:/bin"};
  o.identity = process::Identity{54321, 54322};
  o.newSession = true;
  const process::Finished run = process::Run(o);
  ASSERT_FALSE(run.outcome.Err()) << run.err.View();
  std::istringstream lines(run.out.ToString());
  std::string pidLine, stat;
  std::getline(lines, pidLine);
  std::getline(lines, stat);
  EXPECT_EQ(SessionOf(stat), std::atoi(pidLine.c_str()));
}

// The parent-death signal fires when the thread that started the child ends; without it the
// child runs on to the deadline. With an identity the setting must come after the change, which
// would clear it.
TEST(ProcessParentDeath, ChildEndsWithTheThreadThatStartedIt) {
  struct Case {
    const char* name;
    bool killWithParent;
    bool identity;
    bool killed;
  };
  std::vector<Case> cases = {{"asked", true, false, true}, {"not asked", false, false, false}};
  if (::geteuid() == 0) cases.push_back({"asked, other identity", true, true, true});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    process::Options o;
    o.program = "sleep";
    o.args = {"30"};
    o.killWithParent = c.killWithParent;
    if (c.identity) o.identity = process::Identity{54321, 54322};
    process::Process p(o, process::Clock::now() + 1500ms);
    errors::Error startErr;
    std::thread([&] { startErr = p.Start(); }).join();
    ASSERT_FALSE(startErr) << startErr.Text();
    process::Outcome outcome = p.Wait();
    EXPECT_EQ(outcome.signal, SIGKILL);
    EXPECT_EQ(outcome.deadlineExceeded, !c.killed);
  }
}

TEST(ProcessInterrupt, ReadableDescriptorStopsTheRunAndStaysReadable) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  process::Options o = Bash("echo started; exec sleep 30");
  o.interruptFd = fds[0];
  process::Process p(o, process::Clock::now() + 20s);
  ASSERT_FALSE(p.Start());
  const auto began = process::Clock::now();
  process::Outcome outcome = p.Wait();
  EXPECT_LT(process::Clock::now() - began, 5s);
  EXPECT_TRUE(outcome.interrupted);
  EXPECT_EQ(outcome.signal, SIGKILL);
  EXPECT_FALSE(outcome.deadlineExceeded);
  EXPECT_FALSE(outcome.killedAtDeadline);
  // Only watched: the byte is still there for the next wait.
  char byte = 0;
  EXPECT_EQ(::read(fds[0], &byte, 1), 1);
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(ProcessInterrupt, QuietDescriptorChangesNothing) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  process::Options o = Bash("echo out; echo err >&2; exit 3");
  o.interruptFd = fds[0];
  const auto [outcome, out, err] = process::Run(o, process::Clock::now() + 20s);
  EXPECT_FALSE(outcome.interrupted);
  EXPECT_EQ(outcome.exitStatus, 3);
  EXPECT_EQ(out, "out\n");
  EXPECT_EQ(err, "err\n");
  ::close(fds[0]);
  ::close(fds[1]);
}

// A capture that cannot grow (here: no address space left) still reads every byte, so the child is
// never blocked, and the outcome says how much of each stream was dropped.
TEST(ProcessCapture, OutputThatCannotBeKeptIsReadOnAndSaid) {
  constexpr std::size_t kSize = 100'000'000;
  const std::string report = exectest::WithLittleAddressSpace(24 << 20, [] {
    process::Process p(Bash("head -c " + std::to_string(kSize) + " /dev/zero; echo done >&2"),
                       process::Clock::now() + 120s);
    if (p.Start()) return std::string("start failed");
    const process::Outcome o = p.Wait();
    const std::size_t kept = p.TakeStdout().size();
    std::ostringstream out;
    out << "exited=" << o.exited << " status=" << o.exitStatus << " deadline=" << o.deadlineExceeded
        << " keptSome=" << (kept > 0 && kept < kSize) << " stderr=" << p.TakeStderr().View()
        << "lost=" << o.outputLost.Text() << "\nerr=" << o.Err().Text() << "\nexpected="
        << "output could not be kept whole: " << kSize - kept << " bytes of stdout dropped";
    return out.str();
  });
  const std::size_t lost = report.find("lost="), expected = report.find("expected=");
  ASSERT_NE(lost, std::string::npos) << report;
  ASSERT_NE(expected, std::string::npos) << report;
  const std::string want = report.substr(expected + 9);
  EXPECT_EQ(report.substr(0, lost), "exited=1 status=0 deadline=0 keptSome=1 stderr=done\n");
  EXPECT_EQ(report.substr(lost, expected - lost), "lost=" + want + "\nerr=" + want + "\n");
}
