/*
 * Opens, reads and locks files within limits, so that an unsuitable file, an oversized one or a
 * lock held elsewhere ends in an answer instead of an endless wait. The functions share no state
 * and work on descriptors; `shown` serves only the error texts.
 */
#include "safefs/safefile.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "safefs/tree.h"
#include "support/io/io.h"

namespace safefs {

errors::Result<io::UniqueFd> OpenRegularFile(int dir, const std::string& name, const std::string& shown, int flags,
                                             mode_t mode) {
  io::UniqueFd fd(::openat(dir, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
  if (!fd) return MakePathError("open", shown, errno);
  // The type is taken from the open descriptor, not the name, so replacing the name afterwards
  // cannot change what was checked.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return MakePathError("stat", shown, errno);
  if (!S_ISREG(st.st_mode)) return errors::New("open " + shown + ": not a regular file");
  return fd;
}

errors::Result<std::optional<std::string>> ReadAtMost(int fd, const std::string& shown, std::size_t limit) {
  auto content = io::ReadToEnd(fd, limit);
  if (!content) return MakePathError("read", shown, errors::ErrnoOf(content.Err()));
  return std::move(*content);
}

errors::Error LockBefore(int fd, const std::string& shown, std::chrono::steady_clock::time_point deadline,
                         int interruptFd, bool shared) {
  using Clock = std::chrono::steady_clock;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (::flock(fd, (shared ? LOCK_SH : LOCK_EX) | LOCK_NB) == 0) return {};
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return MakePathError("lock", shown, errno);
    const auto now = Clock::now();
    // Checked after the attempt, so a deadline already past still allows one try at the lock.
    if (now >= deadline) {
      return errors::New("lock " + shown + ": still held by another process at the deadline");
    }
    // Rounded up because poll takes whole milliseconds: 0.4 ms left becomes 1, where cutting it to
    // 0 would make the loop spin until the deadline.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(std::min<Clock::duration>(pause, deadline - now));
    pollfd watch{interruptFd, POLLIN, 0};
    // A negative descriptor is ignored by poll, which then only sleeps.
    if (::poll(&watch, 1, static_cast<int>(wait.count())) > 0 && (watch.revents & POLLIN) != 0) {
      return errors::New("lock " + shown + ": waiting stopped, the plugin is ending");
    }
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

}  // namespace safefs
