#pragma once

// Runs a piece of a test in a forked child under a resource limit (an address space that is nearly
// full, no descriptor left), to show what code does when an allocation or an open fails. The
// body's result comes back as text over a pipe; the child ends after the body, so nothing it did
// survives into the test process. A child that has not ended within a generous deadline is
// killed, so that a hanging body fails its test instead of hanging the run; AwaitChild is that
// bounded wait for any child a test forks.

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

namespace exectest {

// Waits for the forked child `pid` and gives its wait status. A child still there after `limit`
// fails the test and is killed (its status then says SIGKILL), so that a hanging child cannot
// hang the run.
inline int AwaitChild(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    const pid_t ended = ::waitpid(pid, &status, WNOHANG);
    if (ended == pid) return status;
    if (ended < 0 && errno != EINTR) {
      ADD_FAILURE() << "waitpid: " << std::strerror(errno);
      return status;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ADD_FAILURE() << "the child did not end in time";
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return status;
    }
    ::usleep(1000);
  }
}

// Runs `body` in a forked child whose limit of `resource` has been set to what `limit` gives
// (worked out in the child), and gives what the body returned (the child ends after the body).
inline std::string WithLimit(int resource, const std::function<rlim_t()>& limit,
                             const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const rlim_t value = limit();
    const rlimit rl{value, value};
    std::string report = ::setrlimit(resource, &rl) == 0 ? body() : "setrlimit failed";
    for (std::size_t done = 0; done < report.size();) {
      ssize_t n = ::write(fds[1], report.data() + done, report.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    return "fork failed";
  }
  using std::chrono::steady_clock;
  const auto deadline = steady_clock::now() + std::chrono::seconds(300);
  std::string report;
  bool late = false;
  for (char chunk[4096];;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now());
    pollfd p{fds[0], POLLIN, 0};
    const int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      late = true;
      break;
    }
    const ssize_t n = ready < 0 ? -1 : ::read(fds[0], chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    report.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  // The pipe is closed when the child ends; a child still there at the deadline is killed.
  if (late) ::kill(pid, SIGKILL);
  AwaitChild(pid);
  return late ? "the child did not end in time" : report;
}

// Runs `body` in a forked child whose address space may grow by only `room` bytes more than it
// holds now.
inline std::string WithLittleAddressSpace(std::size_t room, const std::function<std::string()>& body) {
  return WithLimit(
      RLIMIT_AS,
      [room] {
        std::ifstream statm("/proc/self/statm");
        std::size_t pages = 0;
        statm >> pages;
        return static_cast<rlim_t>(pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) + room);
      },
      body);
}

}  // namespace exectest
