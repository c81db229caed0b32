#include "process/termination.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace {

// Runs `body` in a forked child (the take-over changes the process's signal mask, and other
// tests' threads would not block the signals) and gives its wait status. The child's exit status
// is the number of the first failed check, 0 when all held.
int InChild(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return status;
}

bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

TEST(Termination, SignalIsTakenAsDataUntilReleased) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    const int status = InChild([sig] {
      if (termination::Fd() != -1 || termination::Pending() != 0) return 1;
      if (termination::Install()) return 2;
      if (termination::Fd() < 0 || Readable(termination::Fd()) || termination::Pending() != 0) return 3;
      ::kill(::getpid(), sig);
      // Still here: the signal waits, seen by every look and consumed by none.
      if (termination::Pending() != sig || !Readable(termination::Fd()) || termination::Pending() != sig) return 4;
      termination::Release();
      return 5;  // not reached: the pending signal ends the process on release
    });
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
  }
}

// Held again after a release, a request to end waits as data once more, and the next release
// lets it end the process; Hold says whether there was a release to undo.
TEST(Termination, HeldAgainAfterReleaseUntilTheNextRelease) {
  const int status = InChild([] {
    if (termination::Hold()) return 1;  // not installed: nothing to hold
    if (termination::Install()) return 2;
    if (termination::Hold()) return 3;  // taken over already
    termination::Release();
    if (!termination::Hold()) return 4;
    ::kill(::getpid(), SIGTERM);
    if (termination::Pending() != SIGTERM || !Readable(termination::Fd())) return 5;
    if (termination::Hold()) return 6;
    termination::Release();
    return 7;  // not reached
  });
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
}

TEST(Termination, IgnoredSignalStaysIgnored) {
  const int status = InChild([] {
    ::signal(SIGHUP, SIG_IGN);
    if (termination::Install()) return 1;
    ::kill(::getpid(), SIGHUP);
    if (termination::Pending() != 0 || Readable(termination::Fd())) return 2;
    ::kill(::getpid(), SIGTERM);
    if (termination::Pending() != SIGTERM) return 3;
    return 0;
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(Termination, ErrorTexts) {
  EXPECT_EQ(termination::PendingError(SIGTERM).Text(), "terminated by signal SIGTERM");
  EXPECT_EQ(termination::PendingError(SIGHUP).Text(), "terminated by signal SIGHUP");
  EXPECT_EQ(termination::PendingError(SIGINT).Text(), "terminated by signal SIGINT");
}

}  // namespace
