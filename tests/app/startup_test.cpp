#include "app/startup.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace app {
namespace {

// In a child process: what C stdio buffers reaches the pipe, the status is the one given, and no
// exit handler (the hook static objects are torn down by) runs.
TEST(AppEndProcess, EndsWithTheStatusWithoutExitHandlers) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::fflush(nullptr);  // nothing of the test's own output is buffered twice
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    ::dup2(fds[1], STDOUT_FILENO);
    static int marker = fds[1];
    std::atexit([] { (void)!::write(marker, "[exit handler]", 14); });
    std::fputs("buffered", stdout);  // a pipe: fully buffered, not written yet
    EndProcess(3);
  }
  ::close(fds[1]);
  std::string got;
  char buf[256];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_EQ(got, "buffered");
}

}  // namespace
}  // namespace app
