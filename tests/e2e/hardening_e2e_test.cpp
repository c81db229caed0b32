// The plugin as a hostile machine would try it: a terminal it was started from, a base folder
// someone else controls, signals and kills during a run, a state file that is not a file, a home
// tree an earlier plugin left as root, and a home its user pointed at the plugin's own folders.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "safefs/user_fixture.h"
#include "e2e/support.h"

extern char** environ;

namespace e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The plugin started beside the test: the test can signal it mid-run. Standard input gets the
// request and is closed; both outputs are collected by Finish. With `withTerminal` the plugin is
// started in a session of its own whose controlling terminal is a fresh pseudo-terminal (as when
// an operator runs it by hand); its standard streams are still the pipes.
class LivePlugin {
 public:
  LivePlugin(const Sandbox& box, const Config& config, const std::string& request, const std::string& path,
             bool withTerminal = false, bool keepInputOpen = false) {
    const std::string cfg = box.writeWorkFile("cfg.json", config.text());
    std::string ptyName;
    if (withTerminal) {
      master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) throw std::runtime_error("pty");
      ptyName = ::ptsname(master_);
    }
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe");
    }
    std::vector<std::string> envText;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "PATH=", 5) != 0) envText.emplace_back(*e);
    }
    envText.push_back("PATH=" + path);
    std::vector<char*> envp;
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = PluginBinary();
    std::vector<char*> argv = {program.data(), const_cast<char*>(cfg.c_str()), nullptr};
    const std::string cwd = box.work();

    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      if (withTerminal) {
        ::setsid();
        const int tty = ::open(ptyName.c_str(), O_RDWR);  // the session leader's first terminal
        if (tty < 0) ::_exit(120);
        ::close(tty);
      }
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      if (::chdir(cwd.c_str()) != 0) ::_exit(121);
      ::signal(SIGPIPE, SIG_DFL);
      ::execve(program.c_str(), argv.data(), envp.data());
      ::_exit(122);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
    ::signal(SIGPIPE, SIG_IGN);
    const char* p = request.data();
    std::size_t left = request.size();
    while (left > 0) {
      const ssize_t n = ::write(in[1], p, left);
      if (n <= 0) break;
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    if (keepInputOpen) {
      in_ = in[1];
    } else {
      ::close(in[1]);
    }
  }

  ~LivePlugin() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    for (int fd : {in_, out_, err_, master_}) {
      if (fd >= 0) ::close(fd);
    }
  }

  pid_t pid() const { return pid_; }
  void Signal(int sig) const { ::kill(pid_, sig); }

  // Waits (bounded) until standard output holds `bytes` the test has not read, and says whether
  // it came to that.
  bool AwaitUnreadOutput(int bytes, std::chrono::milliseconds limit) const {
    const auto deadline = Clock::now() + limit;
    int queued = 0;
    while (Clock::now() < deadline) {
      if (::ioctl(out_, FIONREAD, &queued) == 0 && queued >= bytes) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  // Reads standard output until `bytes` of it have come (bounded by `limit`), and says whether they
  // did. What is read here still counts as output for Finish.
  bool ReadOutput(std::size_t bytes, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    char buf[65536];
    while (read_.size() < bytes && out_ >= 0 && Clock::now() < deadline) {
      pollfd watch{out_, POLLIN, 0};
      if (::poll(&watch, 1, 100) <= 0) continue;
      const ssize_t r = ::read(out_, buf, std::min(sizeof buf, bytes - read_.size()));
      if (r <= 0) break;
      read_.append(buf, static_cast<std::size_t>(r));
    }
    return read_.size() >= bytes;
  }

  // Closes the test's end of standard output: the plugin's next write there fails (broken pipe).
  void CloseOutput() {
    ::close(out_);
    out_ = -1;
  }

  // Reaps the plugin without reading its outputs, killing it at `limit`.
  Outcome Reaped(std::chrono::milliseconds limit) {
    Outcome o;
    Reap(pid_, Clock::now() + limit, o);
    reaped_ = true;
    return o;
  }

  // Collects both outputs until the plugin has closed them and reaps it, killing it at `limit`.
  Outcome Finish(std::chrono::milliseconds limit) {
    Outcome o;
    o.out = std::move(read_);
    const auto deadline = Clock::now() + limit;
    char buf[65536];
    while (out_ >= 0 || err_ >= 0) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (ms <= 0) {
        ::kill(pid_, SIGKILL);
        o.killedAtDeadline = true;
        break;
      }
      pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
      if (::poll(fds, 2, static_cast<int>(std::min<long long>(ms, 200))) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        int& fd = i == 0 ? out_ : err_;
        if (fd < 0 || fds[i].revents == 0) continue;
        const ssize_t r = ::read(fd, buf, sizeof buf);
        if (r > 0) {
          (i == 0 ? o.out : o.err).append(buf, static_cast<std::size_t>(r));
        } else {
          ::close(fd);
          fd = -1;
        }
      }
    }
    Reap(pid_, deadline, o);
    reaped_ = true;
    return o;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  int master_ = -1;
  std::string read_;  // standard output taken by ReadOutput
};

// Waits (bounded) until `path` holds a line, and gives it.
std::string awaitLine(const std::string& path, std::chrono::milliseconds limit = 10s) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    std::ifstream in(path);
    std::string line;
    if (std::getline(in, line) && !line.empty() && in.good()) return line;
    std::this_thread::sleep_for(10ms);
  }
  return "";
}

bool alive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return false;
  const std::size_t close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

// Waits (bounded) until `pid` runs the plugin binary and its main thread blocks SIGTERM (the
// "SigBlk" mask in its status). The mask alone is not enough: between fork and exec the pid is
// still a copy of this test, and a sanitizer's fork handling blocks every signal in that copy for
// a moment; a signal sent on seeing that mask would reach the plugin before it has taken the
// signals over, and end it by the default action. After the exec, a blocked SIGTERM is either
// still the copy's mask (the signal then waits, pending, for the take-over) or the plugin's own.
bool blocksTermination(pid_t pid) {
  const auto deadline = Clock::now() + 10s;
  std::error_code ec;
  const std::filesystem::path plugin = std::filesystem::canonical(PluginBinary(), ec);
  while (Clock::now() < deadline) {
    const std::string proc = "/proc/" + std::to_string(pid);
    if (std::filesystem::read_symlink(proc + "/exe", ec) == plugin && !ec) {
      std::ifstream in(proc + "/status");
      std::string line;
      while (std::getline(in, line)) {
        if (line.rfind("SigBlk:", 0) != 0) continue;
        const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
        if ((mask >> (SIGTERM - 1)) & 1) return true;
      }
    }
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// A folder of fake programs put first on the plugin's search path.
class FakeBin {
 public:
  explicit FakeBin(const Sandbox& box) : dir_(box.root() + "/bin") { std::filesystem::create_directories(dir_); }
  void Add(const std::string& name, const std::string& script) const {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << script;
    ::chmod(path.c_str(), 0755);
  }
  std::string Path() const { return dir_ + ":/usr/local/bin:/usr/bin:/bin"; }

 private:
  std::string dir_;
};

Response parsed(const Outcome& o) {
  Response r;
  std::string why;
  EXPECT_TRUE(ParseResponse(o.out, r, why)) << why << "\n" << o.out << "\n" << o.err;
  return r;
}


const std::string kTerminated =
    "HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\nContent-Type: text/plain\r\n"
    "Quillaris-Plugin-Broker-Path: /errors\r\nQuillaris-Plugin-Error-Code: ErrScriptingTerminated\r\n";

nlohmann::json messageOf(const Outcome& o) {
  const Response r = parsed(o);
  EXPECT_EQ(r.status, 200) << o.out << "\n" << o.err;
  return nlohmann::json::parse(r.body, nullptr, false);
}

std::string whoListing(const std::string& name) { return "echo '" + name + "   pts/0        2026-12-21 00:00'\n"; }

TEST(E2eHardening, LoggedInUsersScriptHasNoControllingTerminal) {
  if (::geteuid() != 0) GTEST_SKIP() << "running as another user needs root";
  testsupport::ThrowawayUser user;
  ASSERT_TRUE(user.ok()) << "useradd failed";
  Sandbox box;
  FakeBin bin(box);
  bin.Add("who", whoListing(user.name()));
  // The plugin's own account shares the plugin's session, and so its terminal: the fixture works.
  for (const auto& [context, want] : {std::pair<std::string, std::string>{"System", "tty\n"},
                                      std::pair<std::string, std::string>{"Current Logged In User", "no-tty\n"}}) {
    SCOPED_TRACE(context);
    Task task;
    task.executionContext = context;
    task.body = "if (exec 3</dev/tty) 2>/dev/null; then echo tty; else echo no-tty; fi";
    LivePlugin plugin(box, Config{}, TaskRequest(task), bin.Path(), true);
    const Outcome o = plugin.Finish(30s);
    const nlohmann::json m = messageOf(o);
    EXPECT_EQ(m.value("stdout", ""), want) << o.out;
    EXPECT_EQ(m.value("status", ""), "Success") << o.out;
  }
}

TEST(E2eHardening, BaseFolderSomeoneElseControlsIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "the base folder is checked for root only";
  struct Case {
    std::string name;
    void (*layout)(const std::string& root);
    std::string folder;  // relative to the sandbox root
    std::string why;
  };
  const std::vector<Case> cases = {
      {"an ancestor owned by another user",
       [](const std::string& r) { ASSERT_EQ(::chown((r + "/tmp").c_str(), 54321, 54321), 0); }, "/tmp",
       "is owned by uid 54321, not root"},
      {"an ancestor writable by its group",
       [](const std::string& r) { ASSERT_EQ(::chmod((r + "/tmp").c_str(), 0770), 0); }, "/tmp",
       "is writable by group or others"},
      {"the base folder owned by another user",
       [](const std::string& r) {
         ASSERT_EQ(::mkdir((r + "/tmp/scripting").c_str(), 0755), 0);
         ASSERT_EQ(::chown((r + "/tmp/scripting").c_str(), 54321, 54321), 0);
       },
       "/tmp/scripting", "is owned by uid 54321, not root"},
      {"the base folder a link another user made",
       [](const std::string& r) {
         ASSERT_EQ(::mkdir((r + "/elsewhere").c_str(), 0700), 0);
         ASSERT_EQ(::chmod((r + "/tmp").c_str(), 01777), 0);
         ASSERT_EQ(::symlink((r + "/elsewhere").c_str(), (r + "/tmp/scripting").c_str()), 0);
         ASSERT_EQ(::lchown((r + "/tmp/scripting").c_str(), 54321, 54321), 0);
       },
       "/tmp/scripting", "is a symbolic link owned by uid 54321, not root"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    ASSERT_EQ(::mkdir((box.root() + "/tmp").c_str(), 0755), 0);
    c.layout(box.root());
    Task task;
    task.body = "touch " + box.root() + "/ran";
    const Outcome o = RunPlugin(box, Config{}, Stdin::Data, TaskRequest(task), 20s);
    const std::string error =
        "../tmp/scripting refused: " + box.root() + c.folder + " " + c.why + " ; error while creating folder";
    EXPECT_EQ(o.out, "HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\nContent-Type: text/plain\r\n"
                     "Quillaris-Plugin-Broker-Path: /errors\r\nQuillaris-Plugin-Error-Code: " +
                         error + "\r\nX-Request-Id: \r\n\r\n" + error);
    EXPECT_FALSE(Exists(box.root() + "/ran"));
    EXPECT_TRUE(box.leftoverScriptFolders().empty());
    EXPECT_TRUE(!Exists(box.root() + "/elsewhere") || std::filesystem::is_empty(box.root() + "/elsewhere"));
  }
}

// A script that reports its interpreter's pid and then waits in a builtin (no child of its own
// that could outlive the test).
Task waitingTask(const Sandbox& box) {
  ::mkfifo((box.root() + "/fifo").c_str(), 0600);
  Task task;
  task.body = "echo $$ > " + box.root() + "/pid; read -t 30 x <> " + box.root() + "/fifo; echo late";
  return task;
}

TEST(E2eHardening, SignalDuringARunEndsItCleanly) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    Sandbox box;
    LivePlugin plugin(box, Config{}, TaskRequest(waitingTask(box)), "/usr/local/bin:/usr/bin:/bin");
    const std::string pidLine = awaitLine(box.root() + "/pid");
    ASSERT_FALSE(pidLine.empty());
    const pid_t interpreter = std::atoi(pidLine.c_str());
    plugin.Signal(sig);
    const Outcome o = plugin.Finish(10s);
    EXPECT_FALSE(o.killedAtDeadline);
    EXPECT_EQ(o.out.substr(0, kTerminated.size()), kTerminated) << o.out;
    EXPECT_EQ(CountStatusLines(o.out), 1);
    const std::string name = std::string("SIG") + ::sigabbrev_np(sig);
    EXPECT_NE(o.out.find("terminated by signal " + name), std::string::npos) << o.out;
    EXPECT_FALSE(alive(interpreter));
    if (alive(interpreter)) ::kill(interpreter, SIGKILL);
    EXPECT_TRUE(box.leftoverScriptFolders().empty());
  }
}

TEST(E2eHardening, SignalWhileWaitingForTheRequestIsAnswered) {
  Sandbox box;
  LivePlugin plugin(box, Config{}, "", "/usr/local/bin:/usr/bin:/bin", false, true);
  // Signalled once it has taken the signals over (a signal before that ends it by default).
  ASSERT_TRUE(blocksTermination(plugin.pid()));
  std::this_thread::sleep_for(50ms);
  plugin.Signal(SIGTERM);
  const Outcome o = plugin.Finish(10s);
  EXPECT_FALSE(o.killedAtDeadline);
  EXPECT_EQ(o.out.substr(0, kTerminated.size()), kTerminated) << o.out << o.err;
  EXPECT_EQ(CountStatusLines(o.out), 1);
}

// Makes a folder look left long ago, so that a sweep takes it once its lock is free.
void ageFolder(const std::string& folder) {
  const std::time_t then = std::time(nullptr) - 60;
  const timespec times[2] = {{then, 0}, {then, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, folder.c_str(), times, 0), 0) << folder;
}

// A broker that stops reading a large answer: the plugin waits on it in the write, with its
// interpreter gone, and a request to end still ends it at once by the signal's default action, as
// a blocking write did. The task's folder goes only after the answer, so a plugin ended there
// leaves it to the next plugin's sweep.
TEST(E2eHardening, SignalWhileTheAnswerWaitsOnTheBrokerEndsThePlugin) {
  Sandbox box;
  Task task;
  task.body = "head -c 4000000 /dev/zero | tr '\\0' x";
  LivePlugin plugin(box, Config{}, TaskRequest(task), "/usr/local/bin:/usr/bin:/bin");
  // A full pipe: the answer is being written.
  ASSERT_TRUE(plugin.AwaitUnreadOutput(65536, 20s));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(box.leftoverScriptFolders().size(), 1u);
  plugin.Signal(SIGTERM);
  const Outcome o = plugin.Reaped(10s);
  EXPECT_FALSE(o.killedAtDeadline);
  EXPECT_EQ(o.signal, SIGTERM);
  const std::vector<std::string> left = box.leftoverScriptFolders();
  ASSERT_EQ(left.size(), 1u);
  ageFolder(box.scriptingDir() + "/" + left.front());
  EXPECT_EQ(parsed(RunPlugin(box, Config{}, Stdin::Data, TaskRequest(Task{}), 30s)).status, 200);
  EXPECT_TRUE(box.leftoverScriptFolders().empty());
}

TEST(E2eHardening, KilledPluginTakesItsInterpreterAlongAndItsFolderIsSweptLater) {
  Sandbox box;
  // Orphans come to this process, so the interpreter's end can be seen and reaped here.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  pid_t interpreter = -1;
  {
    LivePlugin plugin(box, Config{}, TaskRequest(waitingTask(box)), "/usr/local/bin:/usr/bin:/bin");
    const std::string pidLine = awaitLine(box.root() + "/pid");
    if (!pidLine.empty()) {
      interpreter = std::atoi(pidLine.c_str());
      plugin.Signal(SIGKILL);
      plugin.Finish(10s);
    }
  }
  int status = 0;
  bool reaped = false;
  if (interpreter > 0) {
    for (auto until = Clock::now() + 1s; Clock::now() < until && !reaped;) {
      reaped = ::waitpid(interpreter, &status, WNOHANG) == interpreter;
      if (!reaped) std::this_thread::sleep_for(5ms);
    }
    if (!reaped) {
      ::kill(interpreter, SIGKILL);
      ::waitpid(interpreter, &status, 0);
    }
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  ASSERT_GT(interpreter, 0);
  EXPECT_TRUE(reaped) << "the interpreter outlived its plugin";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

  // The folder stays until a later plugin finds its lock free (and the folder a few seconds old).
  const std::vector<std::string> left = box.leftoverScriptFolders();
  ASSERT_EQ(left.size(), 1u);
  ageFolder(box.scriptingDir() + "/" + left.front());
  const Outcome later = RunPlugin(box, Config{}, Stdin::Data, TaskRequest(Task{}), 30s);
  EXPECT_EQ(parsed(later).status, 200);
  EXPECT_TRUE(box.leftoverScriptFolders().empty());
}

TEST(E2eHardening, StateFileThatIsNotAFileDoesNotHoldTheAnswer) {
  struct Case {
    std::string name;
    void (*plant)(const std::string& stateFile);
  };
  const std::vector<Case> cases = {
      {"a FIFO as the state file", [](const std::string& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }},
      {"a FIFO as its lock", [](const std::string& f) { ASSERT_EQ(::mkfifo((f + ".lock").c_str(), 0600), 0); }},
      {"a link to /dev/zero as the state file",
       [](const std::string& f) { ASSERT_EQ(::symlink("/dev/zero", f.c_str()), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    std::filesystem::create_directories(box.scriptingDir());
    c.plant(box.stateFile());
    Task task;
    task.send = 1;
    task.suppress = 1;
    const Outcome o =
        RunPlugin(box, Config{}, Stdin::Data, TaskRequest(task, "r", {"Plugin-Execution-Timeout: 2"}), 20s);
    EXPECT_FALSE(o.killedAtDeadline);
    const nlohmann::json m = messageOf(o);
    EXPECT_EQ(m.value("stdout", ""), "hello\n") << o.out;
  }

  // A lock another process holds for good: the answer comes by the task's deadline.
  Sandbox box;
  std::filesystem::create_directories(box.scriptingDir());
  const int holder = ::open((box.stateFile() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  Task task;
  task.send = 1;
  task.suppress = 1;
  const Outcome o = RunPlugin(box, Config{}, Stdin::Data, TaskRequest(task, "r", {"Plugin-Execution-Timeout: 2"}), 20s);
  ::close(holder);
  EXPECT_FALSE(o.killedAtDeadline);
  EXPECT_EQ(messageOf(o).value("stdout", ""), "hello\n") << o.out;
  EXPECT_NE(o.err.find("still held by another process"), std::string::npos) << o.err;
}

// A task of one script whose output is what the sandbox's file "out" holds at the time it runs.
Task outputTask(const Sandbox& box, std::int64_t send, std::int64_t suppress) {
  Task task;
  task.originID = "script-9";
  task.body = "cat " + box.root() + "/out";
  task.send = send;
  task.suppress = suppress;
  return task;
}

void setOutput(const Sandbox& box, const std::string& text) { std::ofstream(box.root() + "/out") << text; }

// An output counts as sent only once its answer went out whole: an answer cut short mid-body
// (by a request to end, or a broker that went away) or never written leaves the state as it was,
// so that the same output is sent by the next run instead of being suppressed.
TEST(E2eHardening, AnswerCutShortLeavesItsOutputUncounted) {
  struct Case {
    std::string name;
    std::size_t readFirst;  // bytes of the answer the broker takes before it cuts it short
    bool signal;            // SIGTERM, or else the broker closes its end
  };
  const std::vector<Case> cases = {
      {"request to end mid-body", 1 << 20, true},
      {"broker gone mid-body", 1 << 20, false},
      {"broker gone before the answer", 0, false},
  };
  const std::string large(4'000'000, 'y');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    setOutput(box, "small\n");
    const Outcome first = RunPlugin(box, Config{}, Stdin::Data, TaskRequest(outputTask(box, 1, 5)), 30s);
    ASSERT_EQ(messageOf(first).value("stdout", ""), "small\n");
    const std::string counted = ReadFile(box.stateFile());

    // A changed output, whose answer does not arrive whole.
    setOutput(box, large);
    LivePlugin plugin(box, Config{}, TaskRequest(outputTask(box, 1, 5)), "/usr/local/bin:/usr/bin:/bin");
    if (c.readFirst == 0) {
      plugin.CloseOutput();
    } else {
      // The answer is under way: the decision has been made and written.
      ASSERT_TRUE(plugin.ReadOutput(c.readFirst, 20s));
      if (c.signal) {
        plugin.Signal(SIGTERM);
      } else {
        plugin.CloseOutput();
      }
    }
    const Outcome cut = plugin.Finish(20s);
    EXPECT_FALSE(cut.killedAtDeadline);
    if (c.signal) {
      EXPECT_EQ(cut.signal, SIGTERM);
      EXPECT_LT(cut.out.size(), large.size());
    } else {
      EXPECT_EQ(cut.exitStatus, 0) << cut.err;
      EXPECT_NE(cut.err.find("failed to send responce"), std::string::npos) << cut.err;
    }
    EXPECT_NE(cut.err.find("its output is not counted as sent"), std::string::npos) << cut.err;
    EXPECT_EQ(ReadFile(box.stateFile()), counted);

    // The next run of the same output is the one the broker gets.
    const Outcome next = RunPlugin(box, Config{}, Stdin::Data, TaskRequest(outputTask(box, 1, 5)), 30s);
    EXPECT_EQ(messageOf(next).value("stdout", "") == large, true);
  }
}

// Tasks of one script side by side: each decision counts at once, so of 100 identical outputs run
// four at a time exactly the first is sent and the counter is exact, and the first one's answer,
// held by a broker that does not read it, holds none of the others up.
TEST(E2eHardening, IdenticalOutputsSideBySideKeepExactCounts) {
  Sandbox box;
  const std::string large(4'000'000, 'z');
  setOutput(box, large);
  constexpr int kSuppress = 1000;
  constexpr int kOthers = 99;
  LivePlugin held(box, Config{}, TaskRequest(outputTask(box, 1, kSuppress)), "/usr/local/bin:/usr/bin:/bin");
  ASSERT_TRUE(held.ReadOutput(1 << 20, 20s));
  // One configuration file for all: runs side by side must not rewrite it under each other.
  Launch run;
  run.args = {box.writeWorkFile("cfg.json", Config{}.text())};
  run.cwd = box.work();
  run.input = TaskRequest(outputTask(box, 1, kSuppress));

  std::atomic<int> next{0}, suppressed{0}, failed{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&] {
      while (next.fetch_add(1) < kOthers) {
        const Outcome o = Start(run);
        Response r;
        std::string why;
        const bool ok = !o.killedAtDeadline && ParseResponse(o.out, r, why) && r.status == 200;
        const nlohmann::json m = nlohmann::json::parse(r.body, nullptr, false);
        if (ok && m.is_object() && m.value("stdout", "x").empty() && m.value("status", "") == "Success") {
          ++suppressed;
        } else {
          ++failed;
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(suppressed.load(), kOthers);
  EXPECT_EQ(failed.load(), 0);

  const Outcome first = held.Finish(30s);
  EXPECT_EQ(first.exitStatus, 0);
  EXPECT_TRUE(messageOf(first).value("stdout", "") == large);
  EXPECT_EQ(first.err.find("not counted as sent"), std::string::npos) << first.err;
  const nlohmann::json state = nlohmann::json::parse(ReadFile(box.stateFile()), nullptr, false);
  ASSERT_TRUE(state.is_array() && state.size() == 1u) << state;
  EXPECT_EQ(state[0]["HashOfOutput"], MD5Hex(large));
  EXPECT_EQ(state[0]["ActualSendIdenticalCounter"], 0);
  EXPECT_EQ(state[0]["ActualSuppressIdenticalCounter"], kSuppress - kOthers);
}

// With the real cap: a task whose record alone would take the state file past 64 MiB (an origin
// identifier of 11.2 million '<', six bytes each once escaped) is answered with its output, and the
// file keeps the records it had, so the next run of a known script is still decided on its record.
TEST(E2eHardening, StateFileIsNeverWrittenPastItsCap) {
  Sandbox box;
  std::filesystem::create_directories(box.scriptingDir());
  const std::string known =
      "[\n  {\n    \"OriginID\": \"known\",\n    \"HashOfOutput\": \"" + MD5Hex("hello\n") +
      "\",\n    \"ActualSendIdenticalCounter\": 0,\n    \"ActualSuppressIdenticalCounter\": 5\n  }\n]";
  { std::ofstream(box.stateFile(), std::ios::binary) << known; }

  Task huge;
  huge.originID = "placeholder";
  huge.send = 1;
  huge.suppress = 5;
  // Written into the task as they are ('<' needs no escape in JSON), so that the request stays far
  // below the head limit.
  std::string text = huge.json();
  text.replace(text.find("placeholder"), 11, std::string(11'200'000, '<'));
  const Outcome o =
      RunPlugin(box, Config{}, Stdin::Data, RawRequest("/scripting/command", Base64(text), "req-1"), 60s);
  // The answer echoes the identifier (67 MB escaped): its head and its output are looked at.
  EXPECT_EQ(o.out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << o.out.substr(0, 200);
  EXPECT_NE(o.out.find(R"("stdout":"hello\n")"), std::string::npos);
  const std::string logged = "would hold more than 67108864 bytes: not written, its records stay as they were";
  EXPECT_NE(o.err.find(logged), std::string::npos) << o.err.substr(0, 2000);
  EXPECT_EQ(o.err.find("ErrorvalidateIdenticalOutputs"), o.err.rfind("ErrorvalidateIdenticalOutputs"));
  EXPECT_EQ(ReadFile(box.stateFile()), known);

  Task again;
  again.originID = "known";
  again.send = 1;
  again.suppress = 5;
  const Outcome later = RunPlugin(box, Config{}, Stdin::Data, TaskRequest(again), 60s);
  EXPECT_EQ(messageOf(later).value("stdout", "x"), "");
}

TEST(E2eHardening, HomeTreeLeftByAnEarlierPluginAsRootStillRunsTheUsersTask) {
  if (::geteuid() != 0) GTEST_SKIP() << "running as another user needs root";
  testsupport::ThrowawayUser user;
  ASSERT_TRUE(user.ok()) << "useradd failed";
  const std::string base = user.home() + "/tmp/scripting";
  ASSERT_EQ(::mkdir((user.home() + "/tmp").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(base.c_str(), 0755), 0);
  Sandbox box;
  FakeBin bin(box);
  bin.Add("who", whoListing(user.name()));
  Task task;
  task.executionContext = "Current Logged In User";
  task.body = "stat -c %U \"$(dirname \"$0\")\" \"$0\"";
  LivePlugin plugin(box, Config{}, TaskRequest(task), bin.Path());
  const Outcome o = plugin.Finish(30s);
  const nlohmann::json m = messageOf(o);
  EXPECT_EQ(m.value("status", ""), "Success") << o.out;
  EXPECT_EQ(m.value("stdout", ""), user.name() + "\n" + user.name() + "\n") << o.out;
  EXPECT_EQ(m.value("executedBy", ""), user.name());
  EXPECT_TRUE(std::filesystem::is_empty(base));
}

TEST(E2eHardening, HomeItsUserLinkedToThePluginsFoldersIsNotUsed) {
  if (::geteuid() != 0) GTEST_SKIP() << "running as another user needs root";
  testsupport::ThrowawayUser user;
  ASSERT_TRUE(user.ok()) << "useradd failed";
  // The plugin's folders as the package lays them out (root's, open to all for reading), and a
  // home that the password file puts in a sticky folder open to all, not made yet: its user
  // makes it a link to the plugin's folders.
  Sandbox box;
  ASSERT_EQ(::chmod(box.root().c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((box.root() + "/tmp").c_str(), 0755), 0);
  const testsupport::LinkedHome linked(user, box.root());
  ASSERT_TRUE(linked.ok()) << "usermod or the layout failed";
  const std::string& home = linked.home();
  FakeBin bin(box);
  bin.Add("who", whoListing(user.name()));

  Task task;
  task.executionContext = "Current Logged In User";
  task.body = "touch " + linked.folder() + "/sticky/ran";
  const Outcome refused = LivePlugin(box, Config{}, TaskRequest(task), bin.Path()).Finish(30s);
  const std::string error = home + " refused: " + home + " is a symbolic link owned by uid " +
                            std::to_string(user.uid()) + ", not root ; error while creating folder";
  EXPECT_EQ(refused.out, "HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\nContent-Type: text/plain\r\n"
                         "Quillaris-Plugin-Broker-Path: /errors\r\nQuillaris-Plugin-Error-Code: " +
                             error + "\r\nX-Request-Id: \r\n\r\n" + error);
  EXPECT_FALSE(Exists(linked.folder() + "/sticky/ran"));
  EXPECT_FALSE(Exists(box.scriptingDir()));

  // The plugin's own tasks go on as before.
  const Outcome system = LivePlugin(box, Config{}, TaskRequest(Task{}), bin.Path()).Finish(30s);
  EXPECT_EQ(messageOf(system).value("stdout", ""), "hello\n") << system.out;
  struct stat st {};
  ASSERT_EQ(::lstat(box.scriptingDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
}

// ---- what a task's folder and those of killed plugins become ----------------------------------

std::size_t entriesIn(const std::string& folder) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    ++n;
  }
  return n;
}

std::size_t linesWith(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

TEST(E2eHardening, TaskFolderGoesWholeWithWhatTheScriptLeftAfterTheAnswer) {
  Sandbox box;
  // Left by a killed plugin: present while the task runs (the sweep waits for the answer), gone
  // when the plugin has ended.
  const std::string stale = box.scriptingDir() + "/scripts77";
  std::filesystem::create_directories(stale);
  for (int i = 0; i < 2000; ++i) std::ofstream(stale + "/f" + std::to_string(i)) << i;
  ageFolder(stale);
  Task task;
  task.body = "cd \"$(dirname \"$0\")\" && echo x > left.txt && mkdir -p d/e && touch d/e/f && "
              "test -d " + stale + " && echo stale-present";
  const Outcome o = RunPlugin(box, Config{}, Stdin::Data, TaskRequest(task), 30s);
  EXPECT_EQ(messageOf(o).value("stdout", ""), "stale-present\n") << o.out;
  EXPECT_TRUE(box.leftoverScriptFolders().empty()) << o.err;
  EXPECT_NE(o.err.find("removed 1 script folders left by ended plugins"), std::string::npos) << o.err;
}

// A request to end while the sweep after the answer works on a stale folder ends the plugin by
// that signal, with the sweep stopped between two entries: the folder keeps the age it was found
// with, so the very next start goes on with it instead of taking it for a fresh one.
TEST(E2eHardening, SignalDuringTheSweepEndsThePluginAndTheNextStartGoesOn) {
  Sandbox box;
  const std::string stale = box.scriptingDir() + "/scripts78";
  std::filesystem::create_directories(stale);
  for (int i = 0; i < 20000; ++i) {
    const int fd = ::open((stale + "/f" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  ageFolder(stale);
  struct stat aged {};
  ASSERT_EQ(::stat(stale.c_str(), &aged), 0);
  LivePlugin plugin(box, Config{}, TaskRequest(Task{}), "/usr/local/bin:/usr/bin:/bin");
  // Removing in it makes the folder look changed: the sweep has begun.
  bool begun = false;
  for (auto until = Clock::now() + 20s; Clock::now() < until && !begun;) {
    struct stat now {};
    begun = ::stat(stale.c_str(), &now) == 0 && (now.st_mtim.tv_sec != aged.st_mtim.tv_sec ||
                                                  now.st_mtim.tv_nsec != aged.st_mtim.tv_nsec);
    if (!begun) std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(begun);
  plugin.Signal(SIGTERM);
  const Outcome o = plugin.Finish(10s);
  EXPECT_FALSE(o.killedAtDeadline);
  EXPECT_EQ(o.signal, SIGTERM);
  EXPECT_EQ(messageOf(o).value("stdout", ""), "hello\n") << o.out;
  const std::size_t left = entriesIn(stale);
  ASSERT_GT(left, 0u) << "the sweep ended before the signal came";

  const Outcome next = RunPlugin(box, Config{}, Stdin::Data, TaskRequest(Task{}), 30s);
  EXPECT_EQ(messageOf(next).value("stdout", ""), "hello\n");
  EXPECT_LT(entriesIn(stale), left) << next.err;
}

// Undoes a mount made by a test's script when the test ends, before the sandbox that holds it is
// removed (that removal would go through it): declared after the sandbox.
class MountGuard {
 public:
  explicit MountGuard(std::string recordFile) : recordFile_(std::move(recordFile)) {}
  ~MountGuard() {
    const std::string folder = mountPoint();
    if (!folder.empty()) ::umount2(folder.c_str(), MNT_DETACH);
  }
  // The mount point the script wrote down, empty before that.
  std::string mountPoint() const {
    std::ifstream in(recordFile_);
    std::string line;
    std::getline(in, line);
    return line;
  }

 private:
  std::string recordFile_;
};

bool canBindMount(const std::string& scratch) {
  const std::string a = scratch + "/probe-a", b = scratch + "/probe-b";
  std::filesystem::create_directories(a);
  std::filesystem::create_directories(b);
  const bool ok = ::mount(a.c_str(), b.c_str(), nullptr, MS_BIND, nullptr) == 0;
  if (ok) ::umount2(b.c_str(), MNT_DETACH);
  std::filesystem::remove(a);
  std::filesystem::remove(b);
  return ok;
}

TEST(E2eHardening, MountLeftInTheTaskFolderIsNeverEmptied) {
  Sandbox box;
  if (::geteuid() != 0 || !canBindMount(box.root())) GTEST_SKIP() << "a bind mount cannot be made here";
  MountGuard guard(box.root() + "/mounted-at");
  const std::string source = box.root() + "/precious";
  std::filesystem::create_directories(source);
  for (int i = 0; i < 5; ++i) std::ofstream(source + "/f" + std::to_string(i)) << i;
  // Killed at its time limit before it could unmount.
  Task task;
  task.body = "m=\"$(cd \"$(dirname \"$0\")\" && pwd -P)/m\" && mkdir \"$m\" && echo \"$m\" > " + box.root() +
              "/mounted-at && mount --bind " + source + " \"$m\" && exec sleep 30";
  const Outcome o =
      RunPlugin(box, Config{}, Stdin::Data, TaskRequest(task, "r", {"Plugin-Execution-Timeout: 1"}), 30s);
  EXPECT_EQ(messageOf(o).value("errorCategory", ""), "Endpoint_Execution_Timeout") << o.out;
  const std::string point = guard.mountPoint();
  ASSERT_FALSE(point.empty());
  const std::string folder = point.substr(0, point.rfind('/'));
  // As the plugin names it: by its path from the plugin's working folder.
  const std::string shown = "../tmp/scripting/" + folder.substr(folder.rfind('/') + 1) + "/m";
  EXPECT_EQ(entriesIn(source), 5u);
  EXPECT_EQ(linesWith(o.err, "left the mount point " + shown + " in place"), 1u) << o.err;

  // The next plugins' sweeps leave it too, until it is unmounted.
  ageFolder(folder);
  const Outcome next = RunPlugin(box, Config{}, Stdin::Data, TaskRequest(Task{}), 30s);
  EXPECT_EQ(messageOf(next).value("stdout", ""), "hello\n");
  EXPECT_EQ(entriesIn(source), 5u);
  EXPECT_EQ(linesWith(next.err, "left the mount point " + shown + " in place"), 1u) << next.err;
  EXPECT_EQ(linesWith(next.err, "not removed"), 0u) << next.err;
  ASSERT_EQ(::umount2(point.c_str(), 0), 0);
  ageFolder(folder);
  (void)RunPlugin(box, Config{}, Stdin::Data, TaskRequest(Task{}), 30s);
  EXPECT_TRUE(box.leftoverScriptFolders().empty());
  EXPECT_EQ(entriesIn(source), 5u);
}

TEST(E2eHardening, StuckFolderIsLoggedOnceWithWhatWasLeft) {
  Sandbox box;
  std::string deep = box.scriptingDir() + "/scripts5";
  for (int i = 0; i < 70; ++i) deep += "/d";
  std::filesystem::create_directories(deep);
  ageFolder(box.scriptingDir() + "/scripts5");
  const Outcome o = RunPlugin(box, Config{}, Stdin::Data, TaskRequest(Task{}), 30s);
  EXPECT_EQ(messageOf(o).value("stdout", ""), "hello\n");
  EXPECT_EQ(linesWith(o.err, "script folder ../tmp/scripting/scripts5 left by an ended plugin not removed: 66 "
                             "entries left, first error: remove "),
            1u)
      << o.err;
  EXPECT_EQ(linesWith(o.err, "not removed"), 1u) << o.err;
}

TEST(E2eHardening, FoldersKilledPluginsLeftInAHomeGoWithTheUsersNextTask) {
  if (::geteuid() != 0) GTEST_SKIP() << "running as another user needs root";
  testsupport::ThrowawayUser user;
  ASSERT_TRUE(user.ok()) << "useradd failed";
  const std::string base = user.home() + "/tmp/scripting";
  Sandbox box;
  FakeBin bin(box);
  bin.Add("who", whoListing(user.name()));
  Task task;
  task.executionContext = "Current Logged In User";
  task.body = "touch \"$(dirname \"$0\")/left-by-the-script\"";
  // A first task leaves its folder as a killed plugin would: the lock is given up with the process.
  {
    Task waiting = task;
    waiting.body = "echo $$ > " + user.home() + "/pid; exec sleep 30";
    LivePlugin plugin(box, Config{}, TaskRequest(waiting), bin.Path());
    const std::string pid = awaitLine(user.home() + "/pid");
    ASSERT_FALSE(pid.empty());
    plugin.Signal(SIGKILL);
    plugin.Finish(10s);
    ::kill(std::atoi(pid.c_str()), SIGKILL);
  }
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(base)) left.push_back(e.path().string());
  ASSERT_EQ(left.size(), 1u);
  ageFolder(left.front());
  // Another account's folder under the same prefix is not the user's to sweep.
  const std::string foreign = base + "/scripts999";
  ASSERT_EQ(::mkdir(foreign.c_str(), 0700), 0);
  ageFolder(foreign);

  LivePlugin plugin(box, Config{}, TaskRequest(task), bin.Path());
  const Outcome o = plugin.Finish(30s);
  EXPECT_EQ(messageOf(o).value("status", ""), "Success") << o.out;
  EXPECT_NE(o.err.find("removed 1 script folders left by ended plugins"), std::string::npos) << o.err;
  EXPECT_FALSE(Exists(left.front()));
  EXPECT_TRUE(Exists(foreign));
  EXPECT_EQ(entriesIn(base), 1u) << "the task's own folder went too";
}

}  // namespace
}  // namespace e2e
