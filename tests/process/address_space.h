#pragma once

// Runs a piece of a test in a forked child under a resource limit (an address space that is nearly
// full, no descriptor left), to show what code does when an allocation or an open fails. The
// body's result comes back as text over a pipe; the child ends after the body, so nothing it did
// survives into the test process.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <fstream>
#include <functional>
#include <string>

namespace exectest {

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
  std::string report;
  char chunk[4096];
  for (ssize_t n; (n = ::read(fds[0], chunk, sizeof chunk)) > 0;) report.append(chunk, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return report;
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
