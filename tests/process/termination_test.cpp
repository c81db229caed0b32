#include "process/termination.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "process/address_space.h"

namespace {

// Runs `body` in a forked child (the take-over changes the process's signal mask, and other
// tests' threads would not block the signals) and gives its wait status. The child's exit status
// is the number of the first failed check, 0 when all held.
int InChild(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;  // no child: a status no check accepts
  if (pid == 0) ::_exit(body());
  return exectest::AwaitChild(pid);
}

bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

TEST(Termination, SignalIsTakenAsDataUntilReleased) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    const int status = InChild([sig] {
      if (process::TerminationFd() != -1 || process::TerminationPending() != 0) return 1;
      if (process::TakeTerminationSignals()) return 2;
      if (process::TerminationFd() < 0 || Readable(process::TerminationFd()) || process::TerminationPending() != 0)
        return 3;
      ::kill(::getpid(), sig);
      // Still here: the signal waits, seen by every look and consumed by none.
      if (process::TerminationPending() != sig || !Readable(process::TerminationFd()) ||
          process::TerminationPending() != sig)
        return 4;
      process::ReleaseTerminationSignals();
      return 5;  // not reached: the pending signal ends the process on release
    });
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
  }
}

// Held again after a release, a request to end waits as data once more, and the next release
// lets it end the process; Hold says whether there was a release to undo.
TEST(Termination, HeldAgainAfterReleaseUntilTheNextRelease) {
  const int status = InChild([] {
    if (process::HoldTerminationSignals()) return 1;  // not installed: nothing to hold
    if (process::TakeTerminationSignals()) return 2;
    if (process::HoldTerminationSignals()) return 3;  // taken over already
    process::ReleaseTerminationSignals();
    if (!process::HoldTerminationSignals()) return 4;
    ::kill(::getpid(), SIGTERM);
    if (process::TerminationPending() != SIGTERM || !Readable(process::TerminationFd())) return 5;
    if (process::HoldTerminationSignals()) return 6;
    process::ReleaseTerminationSignals();
    return 7;  // not reached
  });
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
}

TEST(Termination, IgnoredSignalStaysIgnored) {
  const int status = InChild([] {
    ::signal(SIGHUP, SIG_IGN);
    if (process::TakeTerminationSignals()) return 1;
    ::kill(::getpid(), SIGHUP);
    if (process::TerminationPending() != 0 || Readable(process::TerminationFd())) return 2;
    ::kill(::getpid(), SIGTERM);
    if (process::TerminationPending() != SIGTERM) return 3;
    return 0;
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(Termination, ErrorTexts) {
  EXPECT_EQ(process::TerminationError(SIGTERM).Text(), "terminated by signal SIGTERM");
  EXPECT_EQ(process::TerminationError(SIGHUP).Text(), "terminated by signal SIGHUP");
  EXPECT_EQ(process::TerminationError(SIGINT).Text(), "terminated by signal SIGINT");
}

}  // namespace
