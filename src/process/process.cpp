#include "process/process.h"

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <utility>

#include "process/capture.h"
#include "process/spawn.h"

extern char** environ;

namespace process {

namespace {

using detail::UniqueFd;

// Reads per stream and wake-up, so that one busy stream cannot starve the other.
constexpr int kReadsPerWake = 8;
// After a kill, what is already in a pipe is still read, up to this many reads per stream; a
// grandchild that keeps writing cannot hold the run.
constexpr int kFinalReads = 64;
// Without a pidfd the child's end is noticed by polling waitpid, backing off up to this.
constexpr std::chrono::microseconds kFirstReapTick{50};
constexpr std::chrono::milliseconds kLastReapTick{20};
// How long Wait waits for a child it has killed: far longer than even a large process takes to
// end, short beside a run's time limit. One that has not ended by then is stuck in the kernel (on
// a device that does not answer, say).
constexpr std::chrono::seconds kKilledWait{2};
// How long a destructor waits for a killed child before a detached thread reaps it instead.
constexpr std::chrono::milliseconds kAbandonWait{500};

// The outcome's text for captures that could not keep every byte; none when both are whole.
errors::Error lostOutput(std::size_t stdoutDropped, std::size_t stderrDropped) {
  if (stdoutDropped == 0 && stderrDropped == 0) return {};
  std::string text = "output could not be kept whole: ";
  if (stdoutDropped != 0) text += std::to_string(stdoutDropped) + " bytes of stdout";
  if (stdoutDropped != 0 && stderrDropped != 0) text += ", ";
  if (stderrDropped != 0) text += std::to_string(stderrDropped) + " bytes of stderr";
  return errors::New(text + " dropped");
}

}  // namespace

struct Process::State {
  Options options;
  std::optional<Deadline> deadline;
  bool usePidfd = true;
  int killSignal = SIGKILL;  // what Wait and Kill send (the destructor always sends SIGKILL)
  std::string path;
  errors::Error lookupError;
  std::vector<std::string> argv;

  // Reaping sets reaped, and nothing signals the pid once it is set: a pid that may have been
  // reused by the system is never signalled.
  pid_t pid = -1;
  bool started = false;
  bool reaped = false;
  int status = 0;
  int waitErrno = 0;

  bool stopRequested = false;  // Kill was called: Wait stops draining once the child is reaped
  bool startAttempted = false;
  bool waited = false;
  Outcome outcome;

  UniqueFd stdoutRead;
  UniqueFd stderrRead;
  UniqueFd pidFd;

  detail::Capture stdoutCapture;
  detail::Capture stderrCapture;

  std::string startFailure(std::string_view why) const {
    return "cannot start \"" + options.program + "\": " + std::string(why);
  }

  // Collects the child if it has ended; never blocks.
  void tryReap() {
    if (reaped) return;
    int st = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &st, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid) {
      reaped = true;
      status = st;
    } else if (r < 0) {
      // Someone else collected it (SIGCHLD ignored, or a stray wait): nothing left to wait for.
      reaped = true;
      waitErrno = errno;
    }
  }

  // SIGKILL unless reaped; true when the signal was sent.
  bool killUnlessReaped() {
    if (reaped) return false;
    return ::kill(pid, killSignal) == 0;
  }

  void fillOutcome() {
    if (!reaped) {
      outcome.waitError = errors::New("wait: the child has not ended after SIGKILL");
    } else if (waitErrno != 0) {
      outcome.waitError = detail::SysError("wait", waitErrno);
    } else if (WIFEXITED(status)) {
      outcome.exited = true;
      outcome.exitStatus = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      outcome.signal = WTERMSIG(status);
      outcome.coreDumped = WCOREDUMP(status);
    }
  }

  // Reads what a stream has ready; closes it at end of file or on a read error.
  static void drain(UniqueFd& fd, detail::Capture& capture, int maxReads) {
    for (int i = 0; i < maxReads && fd.valid(); ++i) {
      long n = capture.ReadFrom(fd.get());
      if (n > 0) continue;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      fd.reset();
    }
  }

  // Waits until the child has ended, for at most `limit`; true when it has been reaped.
  bool awaitReap(std::chrono::nanoseconds limit) {
    auto until = Clock::now() + limit;
    auto tick = std::chrono::nanoseconds(kFirstReapTick);
    while (true) {
      tryReap();
      if (reaped) return true;
      auto now = Clock::now();
      if (now >= until) return false;
      std::chrono::nanoseconds wait = until - now;
      if (!pidFd.valid()) wait = std::min(wait, tick);
      struct timespec ts {
        static_cast<time_t>(wait.count() / 1000000000), static_cast<long>(wait.count() % 1000000000)
      };
      if (pidFd.valid()) {
        struct pollfd p {
          pidFd.get(), POLLIN, 0
        };
        ::ppoll(&p, 1, &ts, nullptr);
      } else {
        ::nanosleep(&ts, nullptr);
        tick = std::min<std::chrono::nanoseconds>(tick * 2, kLastReapTick);
      }
    }
  }
};

Process::Process(Options options, std::optional<Deadline> deadline) : Process(std::move(options), deadline, true) {}

Process::Process(Options options, std::optional<Deadline> deadline, bool watchExitWithPidfd, int killSignal)
    : s_(std::make_unique<State>()) {
  State& s = *s_;
  s.options = std::move(options);
  s.deadline = deadline;
  s.usePidfd = watchExitWithPidfd;
  s.killSignal = killSignal;
  errors::Result<std::string> path = LookPath(s.options.program, SearchPath());
  if (path) {
    s.path = std::move(*path);
  } else {
    s.lookupError = path.Err();
    s.path = s.options.program;
  }
  s.argv.reserve(s.options.args.size() + 1);
  s.argv.push_back(s.options.program);
  s.argv.insert(s.argv.end(), s.options.args.begin(), s.options.args.end());
}

Process::~Process() {
  State& s = *s_;
  const bool pending = s.started && !s.reaped;
  if (pending) ::kill(s.pid, SIGKILL);
  if (!pending || s.awaitReap(kAbandonWait)) return;
  // Still not gone (stuck in the kernel): a detached thread reaps it whenever it ends, so the
  // plugin neither hangs here nor leaves a zombie behind while it lives. The thread holds no
  // state of this object and does not keep the process from exiting.
  pid_t pid = s.pid;
  std::thread([pid] {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

errors::Error Process::Start() {
  State& s = *s_;
  if (s.startAttempted) return errors::New(s.startFailure("already started"));
  s.startAttempted = true;
  if (s.lookupError) {
    s.outcome.startError = s.lookupError;
    return s.lookupError;
  }

  // Everything the child reads is built here: it may not allocate.
  std::vector<char*> argv;
  argv.reserve(s.argv.size() + 1);
  for (auto& a : s.argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (s.options.env) {
    envp.reserve(s.options.env->size() + 1);
    for (auto& e : *s.options.env) envp.push_back(e.data());
    envp.push_back(nullptr);
  }

  detail::SpawnRequest request;
  request.path = s.path.c_str();
  request.argv = argv.data();
  request.envp = s.options.env ? envp.data() : environ;
  request.identity = s.options.identity ? &*s.options.identity : nullptr;
  request.newSession = s.options.newSession;
  request.killWithParent = s.options.killWithParent;

  errors::Result<detail::Spawned> spawned = detail::Spawn(request);
  if (!spawned) {
    // The cause keeps its errno under the "cannot start" text.
    const errors::Error& cause = spawned.Err();
    const auto sys = cause.As<errors::SystemError>();
    s.outcome.startError = sys ? detail::SysError(s.startFailure(sys->What()), sys->Errno())
                               : errors::New(s.startFailure(cause.Text()));
    return s.outcome.startError;
  }
  detail::Spawned& child = *spawned;
  s.stdoutRead = std::move(child.stdoutRead);
  s.stderrRead = std::move(child.stderrRead);
  if (s.usePidfd) {
    // Our own unreaped child: the pid cannot have been reused. Kernels before 5.3 lack the call;
    // Wait then notices the end by polling waitpid.
    s.pidFd.reset(static_cast<int>(::syscall(SYS_pidfd_open, child.pid, 0)));
  }
  s.pid = child.pid;
  s.started = true;
  s.outcome.started = true;
  return {};
}

Outcome Process::Wait() {
  State& s = *s_;
  if (s.waited) return s.outcome;
  s.waited = true;
  if (!s.outcome.started) {
    if (!s.outcome.startError) s.outcome.startError = errors::New(s.startFailure("Start was not called"));
    return s.outcome;
  }

  bool deadlineHandled = false;
  bool killSent = false;
  bool interrupted = false;
  bool deadlineKill = false;
  std::optional<Deadline> reapBy;  // once killed, how long the child is waited for
  auto tick = std::chrono::nanoseconds(kFirstReapTick);
  while (true) {
    bool reaped = s.reaped;
    bool streamsOpen = s.stdoutRead.valid() || s.stderrRead.valid();
    bool stop = s.stopRequested || killSent;
    if (reaped && (!streamsOpen || stop)) break;

    auto now = Clock::now();
    if (stop && !reaped) {
      // A child that a kill does not end at once is stuck in the kernel; waiting on for it would
      // hold the run's answer for as long. The destructor takes it over.
      if (!reapBy) reapBy = now + kKilledWait;
      else if (now >= *reapBy) break;
    }
    if (s.deadline && !deadlineHandled && now >= *s.deadline) {
      deadlineHandled = true;
      s.outcome.deadlineExceeded = true;
      // An interpreter that has exited already is not killed; what still holds its pipes is
      // not ours to kill either, so draining ends here.
      s.tryReap();
      if (s.reaped) break;
      killSent = s.killUnlessReaped();
      deadlineKill = killSent;
      continue;
    }

    struct pollfd fds[4];
    int nfds = 0;
    int outIdx = -1, errIdx = -1, pidIdx = -1, stopIdx = -1;
    if (s.stdoutRead.valid()) {
      outIdx = nfds;
      fds[nfds++] = {s.stdoutRead.get(), POLLIN, 0};
    }
    if (s.stderrRead.valid()) {
      errIdx = nfds;
      fds[nfds++] = {s.stderrRead.get(), POLLIN, 0};
    }
    if (!reaped && s.pidFd.valid()) {
      pidIdx = nfds;
      fds[nfds++] = {s.pidFd.get(), POLLIN, 0};
    }
    if (!interrupted && s.options.interruptFd >= 0) {
      stopIdx = nfds;
      fds[nfds++] = {s.options.interruptFd, POLLIN, 0};
    }

    std::optional<std::chrono::nanoseconds> timeout;
    if (s.deadline && !deadlineHandled) timeout = std::max<std::chrono::nanoseconds>(*s.deadline - now, {});
    if (reapBy) {
      const auto left = std::max<std::chrono::nanoseconds>(*reapBy - now, {});
      timeout = timeout ? std::min(*timeout, left) : left;
    }
    bool pollReap = !reaped && !s.pidFd.valid() && (!streamsOpen || stop);
    if (pollReap) {
      timeout = timeout ? std::min(*timeout, tick) : tick;
      tick = std::min<std::chrono::nanoseconds>(tick * 2, kLastReapTick);
    }
    struct timespec ts {};
    if (timeout) {
      ts.tv_sec = static_cast<time_t>(timeout->count() / 1000000000);
      ts.tv_nsec = static_cast<long>(timeout->count() % 1000000000);
    }
    int r = ::ppoll(fds, static_cast<nfds_t>(nfds), timeout ? &ts : nullptr, nullptr);
    if (r < 0) {
      if (errno == EINTR) continue;
      // Out of kernel memory for the poll table: try again shortly rather than spin.
      struct timespec pause {0, 1000000};
      ::nanosleep(&pause, nullptr);
      continue;
    }
    if (outIdx >= 0 && fds[outIdx].revents != 0) s.drain(s.stdoutRead, s.stdoutCapture, kReadsPerWake);
    if (errIdx >= 0 && fds[errIdx].revents != 0) s.drain(s.stderrRead, s.stderrCapture, kReadsPerWake);
    if ((pidIdx >= 0 && fds[pidIdx].revents != 0) || pollReap) s.tryReap();
    if (stopIdx >= 0 && fds[stopIdx].revents != 0) {
      // Stopped from outside (the plugin is asked to end): ended like a kill, whatever the
      // deadline; an interpreter that has exited already is not killed.
      interrupted = true;
      s.outcome.interrupted = true;
      s.tryReap();
      (void)s.killUnlessReaped();
      killSent = true;
    }
  }

  // Whatever the interpreter wrote before it ended is taken; a holder of the pipes is cut off.
  s.drain(s.stdoutRead, s.stdoutCapture, kFinalReads);
  s.drain(s.stderrRead, s.stderrCapture, kFinalReads);
  s.stdoutRead.reset();
  s.stderrRead.reset();
  s.pidFd.reset();
  s.fillOutcome();
  s.outcome.outputLost = lostOutput(s.stdoutCapture.Dropped(), s.stderrCapture.Dropped());
  // A child that ended on its own just before the signal reached it was not killed by us.
  s.outcome.killedAtDeadline = deadlineKill && s.outcome.signal == SIGKILL;
  return s.outcome;
}

errors::Error Process::Kill() {
  State& s = *s_;
  if (!s.started) return errors::New("process not started");
  s.stopRequested = true;
  if (s.reaped) return errors::New("process already finished");
  if (::kill(s.pid, s.killSignal) != 0) return detail::SysError("kill", errno);
  return {};
}

bool Process::Started() const { return s_->started; }

pid_t Process::Pid() const { return s_->pid; }

io::Buffer Process::TakeStdout() { return s_->stdoutCapture.Take(); }

io::Buffer Process::TakeStderr() { return s_->stderrCapture.Take(); }

const std::string& Process::Path() const { return s_->path; }

const std::vector<std::string>& Process::Argv() const { return s_->argv; }

std::string Process::String() const {
  std::string text = s_->path;
  for (const auto& a : s_->options.args) {
    text += ' ';
    text += a;
  }
  return text;
}

Finished Run(const Options& options, std::optional<Deadline> deadline) {
  Process p(options, deadline);
  // A start failure is the outcome's start error: Wait gives it at once and nothing ran.
  (void)p.Start();
  Finished finished{.outcome = p.Wait()};
  finished.out = p.TakeStdout();
  finished.err = p.TakeStderr();
  return finished;
}

}  // namespace process
