#include "process/spawn.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

// ThreadSanitizer intercepts clone and treats every child as a forked process, resetting its own
// record of the threads, clocks and locks in the child. A CLONE_VM child shares that record with
// the parent, so the reset lands in the parent's and the sanitizer goes on to report races that
// never happened. libc's own name of the same entry point is not intercepted.
#if defined(__SANITIZE_THREAD__)
#define PLUGIN_SPAWN_UNINTERCEPTED_CLONE 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PLUGIN_SPAWN_UNINTERCEPTED_CLONE 1
#endif
#endif
#if PLUGIN_SPAWN_UNINTERCEPTED_CLONE
extern "C" int __clone(int (*fn)(void*), void* stack, int flags, void* arg, ...);
#endif

namespace process::detail {

std::string ErrnoText(int errnum) {
  const char* desc = ::strerrordesc_np(errnum);
  if (desc == nullptr) return "errno " + std::to_string(errnum);
  std::string text(desc);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

std::string ProcessSysError::Text() const {
  if (What().empty()) return ErrnoText(Errno());
  return What() + ": " + ErrnoText(Errno());
}

errors::Error SysError(std::string what, int errnum) {
  return errors::Error(std::make_shared<ProcessSysError>(std::move(what), errnum));
}

namespace {

// Where the child stopped, sent to the parent together with errno.
enum Stage : int {
  kStageRedirect = 1,
  kStageSetgroups,
  kStageSetgid,
  kStageSetuid,
  kStageExec,
  kStageSession,
  kStageParentDeath,
};

struct Report {
  int stage;
  int errnum;
};

struct ChildArgs {
  const char* path;
  char* const* argv;
  char* const* envp;
  int devNull;
  int stdoutWrite;
  int stderrWrite;
  int reportWrite;
  bool setIdentity;
  std::uint32_t uid;
  std::uint32_t gid;
  bool newSession;
  bool killWithParent;
  pid_t parentPid;
};

// The kernel's sigaction record with SIG_DFL, no flags and an empty mask: all zero, whatever the
// field order of the architecture.
constexpr unsigned long kDefaultAction[4] = {};
constexpr std::uint64_t kEmptyMask = 0;
constexpr std::uint64_t kFullMask = ~std::uint64_t{0};
constexpr int kKernelSigsetSize = 8;
constexpr int kLastSignal = 64;

#if defined(SYS_setgroups32)
constexpr long kSysSetgroups = SYS_setgroups32;
constexpr long kSysSetgid = SYS_setgid32;
constexpr long kSysSetuid = SYS_setuid32;
#else
constexpr long kSysSetgroups = SYS_setgroups;
constexpr long kSysSetgid = SYS_setgid;
constexpr long kSysSetuid = SYS_setuid;
#endif

[[noreturn]] __attribute__((no_sanitize("address", "undefined", "thread"))) void childFail(const ChildArgs* a,
                                                                                  int stage) {
  Report report{stage, errno};
  ::syscall(SYS_write, a->reportWrite, &report, sizeof report);
  ::syscall(SYS_exit_group, 127);
  __builtin_unreachable();
}

// Runs in the child, on its own stack, sharing the parent's memory while the parent is suspended.
// Only raw system calls: no allocation, no locks, no libc wrappers that touch shared state (the
// libc set*id wrappers would signal every thread of the parent to change its ids too).
__attribute__((no_sanitize("address", "undefined", "thread"))) int childMain(void* arg) {
  const auto* a = static_cast<const ChildArgs*>(arg);

  // The parent's handlers must not run here (they would run on the parent's memory), and a
  // script must not inherit ignored signals such as SIGPIPE: everything back to default, then
  // the mask the parent blocked across the spawn is lifted.
  for (int sig = 1; sig <= kLastSignal; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    ::syscall(SYS_rt_sigaction, sig, kDefaultAction, nullptr, kKernelSigsetSize);
  }
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &kEmptyMask, nullptr, kKernelSigsetSize);

  // A session of its own leaves the plugin's controlling terminal behind; it is made while the
  // child still has the plugin's identity.
  if (a->newSession && ::syscall(SYS_setsid) < 0) childFail(a, kStageSession);

  // All three sources are at 3 or above (see liftFd), so no dup3 overwrites a later source.
  if (::syscall(SYS_dup3, a->devNull, 0, 0) < 0) childFail(a, kStageRedirect);
  if (::syscall(SYS_dup3, a->stdoutWrite, 1, 0) < 0) childFail(a, kStageRedirect);
  if (::syscall(SYS_dup3, a->stderrWrite, 2, 0) < 0) childFail(a, kStageRedirect);
  // Descriptors the plugin inherited without close-on-exec must not reach the script either.
  // Kernels before 5.11 refuse this; what the plugin opens itself is close-on-exec anyway.
  ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);

  if (a->setIdentity) {
    if (::syscall(kSysSetgroups, 0, nullptr) < 0) childFail(a, kStageSetgroups);
    if (::syscall(kSysSetgid, a->gid) < 0) childFail(a, kStageSetgid);
    if (::syscall(kSysSetuid, a->uid) < 0) childFail(a, kStageSetuid);
  }

  // After the identity change, which clears the setting. A parent that ended before the setting
  // took effect is noticed by the re-parenting: the child then ends instead of running on.
  if (a->killWithParent) {
    if (::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) < 0) childFail(a, kStageParentDeath);
    if (::syscall(SYS_getppid) != a->parentPid) ::syscall(SYS_exit_group, 127);
  }

  ::syscall(SYS_execve, a->path, a->argv, a->envp);
  childFail(a, kStageExec);
}

// Moves a descriptor to 3 or above, keeping close-on-exec, so that the child's dup3 onto 0, 1
// and 2 never lands on a descriptor it still has to copy (possible when the plugin was started
// with a standard stream closed).
errors::Error liftFd(UniqueFd& fd, const char* what) {
  if (fd.get() >= 3) return {};
  int lifted = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (lifted < 0) return SysError(what, errno);
  fd.reset(lifted);
  return {};
}

errors::Error makePipe(UniqueFd& readEnd, UniqueFd& writeEnd, bool forOutput) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return SysError("pipe", errno);
  readEnd.reset(fds[0]);
  writeEnd.reset(fds[1]);
  if (auto err = liftFd(readEnd, "pipe")) return err;
  if (auto err = liftFd(writeEnd, "pipe")) return err;
  if (forOutput) {
    // Only the parent's end is non-blocking; the child writes with ordinary blocking semantics.
    // A new pipe's read end has no other status flag to keep.
    if (::fcntl(readEnd.get(), F_SETFL, O_NONBLOCK) < 0) {
      return SysError("pipe", errno);
    }
    // The pipe is enlarged by its reader once output turns out to be large (Capture).
  }
  return {};
}

constexpr std::size_t kChildStackSize = 64 * 1024;

// The child's stack; unmapped once the child has exec'd or exited (CLONE_VFORK).
class ChildStack {
 public:
  ChildStack() {
    void* p = ::mmap(nullptr, kChildStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK,
                     -1, 0);
    base_ = p == MAP_FAILED ? nullptr : p;
  }
  ~ChildStack() {
    if (base_ != nullptr) ::munmap(base_, kChildStackSize);
  }
  ChildStack(const ChildStack&) = delete;
  ChildStack& operator=(const ChildStack&) = delete;
  void* Top() const { return static_cast<char*>(base_) + kChildStackSize; }
  bool Valid() const { return base_ != nullptr; }

 private:
  void* base_ = nullptr;
};

errors::Error stageError(const Report& report, const Identity* identity) {
  switch (report.stage) {
    case kStageRedirect:
      return SysError("standard streams", report.errnum);
    case kStageSetgroups:
    case kStageSetgid:
    case kStageSetuid: {
      const char* call = report.stage == kStageSetgroups ? "setgroups"
                         : report.stage == kStageSetgid  ? "setgid"
                                                         : "setuid";
      std::string ids =
          identity ? "uid=" + std::to_string(identity->uid) + " gid=" + std::to_string(identity->gid) : "";
      return SysError("identity " + ids + " refused at " + call, report.errnum);
    }
    case kStageExec:
      return SysError("exec failed", report.errnum);
    case kStageSession:
      return SysError("setsid", report.errnum);
    case kStageParentDeath:
      return SysError("parent-death signal", report.errnum);
    default:
      return SysError("child failed at stage " + std::to_string(report.stage), report.errnum);
  }
}

}  // namespace

errors::Result<Spawned> Spawn(const SpawnRequest& request) {
  UniqueFd devNull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!devNull.valid()) return SysError("open /dev/null", errno);
  if (auto err = liftFd(devNull, "open /dev/null")) return err;

  UniqueFd stdoutRead, stdoutWrite, stderrRead, stderrWrite, reportRead, reportWrite;
  if (auto err = makePipe(stdoutRead, stdoutWrite, true)) return err;
  if (auto err = makePipe(stderrRead, stderrWrite, true)) return err;
  if (auto err = makePipe(reportRead, reportWrite, false)) return err;

  ChildStack stack;
  if (!stack.Valid()) return SysError("child stack", errno);

  ChildArgs args{request.path,
                 request.argv,
                 request.envp,
                 devNull.get(),
                 stdoutWrite.get(),
                 stderrWrite.get(),
                 reportWrite.get(),
                 request.identity != nullptr,
                 request.identity ? request.identity->uid : 0,
                 request.identity ? request.identity->gid : 0,
                 request.newSession,
                 request.killWithParent,
                 ::getpid()};

  // Every signal, libc's internal ones included, stays blocked in this thread from before the
  // child exists until it has exec'd, so no handler can run in the child on shared memory.
  std::uint64_t savedMask = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &kFullMask, &savedMask, kKernelSigsetSize);
#if PLUGIN_SPAWN_UNINTERCEPTED_CLONE
  pid_t pid = ::__clone(childMain, stack.Top(), CLONE_VM | CLONE_VFORK | SIGCHLD, &args);
#else
  pid_t pid = ::clone(childMain, stack.Top(), CLONE_VM | CLONE_VFORK | SIGCHLD, &args);
#endif
  int cloneErrno = errno;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &savedMask, nullptr, kKernelSigsetSize);
  if (pid < 0) return SysError("clone", cloneErrno);

  // The child has exec'd or exited by now; the parent's copies of its ends are not needed.
  devNull.reset();
  stdoutWrite.reset();
  stderrWrite.reset();
  reportWrite.reset();

  Report report{};
  ssize_t n;
  do {
    n = ::read(reportRead.get(), &report, sizeof report);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof report)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return stageError(report, request.identity);
  }

  Spawned child;
  child.pid = pid;
  child.stdoutRead = std::move(stdoutRead);
  child.stderrRead = std::move(stderrRead);
  return child;
}

}  // namespace process::detail
