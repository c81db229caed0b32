/*
 * Turns requests to end into data: the signals are blocked in the calling thread and announced
 * through a signalfd that nothing here reads, so a request stays pending while the block lasts.
 * One static record holds the set taken and the descriptor. The query, release and hold calls work
 * from that record and act as if idle until the take-over has succeeded; release and hold change
 * only the mask, and the descriptor stays open.
 */
#include "process/termination.h"

#include <signal.h>
#include <string.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "support/errors/error.h"

namespace process {

namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

struct Taken {
  bool installed = false;
  int fd = -1;
  sigset_t set;
};

// The one process-wide take-over; see the header for why it is not an object.
Taken& taken() {
  static Taken t;
  return t;
}

}  // namespace

errors::Error TakeTerminationSignals() {
  Taken& t = taken();
  if (t.installed) return {};
  sigemptyset(&t.set);
  for (int sig : kSignals) {
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    sigaddset(&t.set, sig);
  }
  sigset_t old;
  if (const int e = ::pthread_sigmask(SIG_BLOCK, &t.set, &old); e != 0)
    return errors::SysError("block termination signals", e);
  const int fd = ::signalfd(-1, &t.set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (fd < 0) {
    // Saved before later calls can change errno. Restoring the old mask, rather than unblocking
    // the set, keeps blocked whatever the caller had blocked before.
    const int e = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return errors::SysError("signalfd", e);
  }
  t.fd = fd;
  t.installed = true;
  return {};
}

int TerminationFd() { return taken().installed ? taken().fd : -1; }

int TerminationPending() {
  const Taken& t = taken();
  if (!t.installed) return 0;
  sigset_t pending;
  if (::sigpending(&pending) != 0) return 0;
  // Other blocked signals may be pending too, so only those in the taken set count. With SIGINT
  // (2) and SIGTERM (15) both pending, the answer is 2.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sigismember(&t.set, sig) == 1 && sigismember(&pending, sig) == 1) return sig;
  }
  return 0;
}

errors::Error TerminationError(int signal) {
  const char* abbrev = ::sigabbrev_np(signal);
  return errors::New(std::string("terminated by signal ") +
                     (abbrev != nullptr ? "SIG" + std::string(abbrev) : std::to_string(signal)));
}

void ReleaseTerminationSignals() {
  Taken& t = taken();
  if (!t.installed) return;
  ::pthread_sigmask(SIG_UNBLOCK, &t.set, nullptr);
}

bool HoldTerminationSignals() {
  Taken& t = taken();
  if (!t.installed) return false;
  sigset_t old;
  if (::pthread_sigmask(SIG_BLOCK, &t.set, &old) != 0) return false;
  // One taken signal missing from the previous mask is enough to show a release; a second call in
  // a row finds them all blocked and gives false.
  for (int sig : kSignals) {
    if (sigismember(&t.set, sig) == 1 && sigismember(&old, sig) == 0) return true;
  }
  return false;
}

}  // namespace process
