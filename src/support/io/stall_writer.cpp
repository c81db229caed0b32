#include "support/io/stall_writer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <string>

#include "process/termination.h"

namespace io {

StallBoundWriter::StallBoundWriter(int fd, std::chrono::milliseconds stall) : fd_(fd), stall_(stall) {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return;  // the writes report what is wrong with the descriptor
  if (S_ISSOCK(st.st_mode)) {
    kind_ = Kind::Socket;
  } else if (S_ISFIFO(st.st_mode)) {
    // Setting O_NONBLOCK on the descriptor itself would change the description the broker (or a
    // shell) shares with us, and leave it changed after the plugin has gone. Opening the pipe
    // anew through /proc gives a description of our own on the same pipe.
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    pipe_.reset(::open(self.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    if (pipe_) kind_ = Kind::Pipe;
  }
}

errors::Error StallBoundWriter::StallError(std::chrono::milliseconds stall) {
  const std::string bound =
      stall.count() % 1000 == 0 ? std::to_string(stall.count() / 1000) + "s" : std::to_string(stall.count()) + "ms";
  return errors::New("write: the broker took no part of the answer for " + bound);
}

bool StallBoundWriter::StopOnTermination(bool on) {
  stopFd_ = on && kind_ != Kind::Plain ? process::TerminationFd() : -1;
  return !on || stopFd_ >= 0;
}

errors::Error StallBoundWriter::Write(std::string_view data) {
  if (kind_ == Kind::Plain) {
    if (int e = WriteAll(fd_, data)) return errors::SysError("write", e);
    return {};
  }
  using Clock = std::chrono::steady_clock;
  const int fd = kind_ == Kind::Pipe ? pipe_.get() : fd_;
  auto stalledAt = Clock::now() + stall_;
  // The termination descriptor is looked at before every step: a reader that keeps taking the
  // answer would otherwise never let the wait below see it.
  auto stopped = [this] {
    pollfd stop{stopFd_, POLLIN, 0};
    return stopFd_ >= 0 && ::poll(&stop, 1, 0) > 0 && (stop.revents & POLLIN) != 0;
  };
  while (!data.empty()) {
    if (stopped()) return process::TerminationError(process::TerminationPending());
    // MSG_NOSIGNAL: a socket whose reader has gone gives EPIPE, as a pipe does with SIGPIPE
    // ignored (the plugin ignores it from the start).
    const ssize_t r = kind_ == Kind::Socket ? ::send(fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL)
                                            : ::write(fd, data.data(), data.size());
    if (r > 0) {
      data.remove_prefix(static_cast<std::size_t>(r));
      stalledAt = Clock::now() + stall_;
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return errors::SysError("write", errno);
    // Full: wait for room. Unless StopOnTermination is on, a request to end the plugin (SIGTERM,
    // SIGINT, SIGHUP) has its default action back by the time the answer is written, so it ends
    // the process in this wait just as in a blocking write; while one is pending instead (its own
    // answer is being written), the wait must not return for it, or that answer could never go
    // out.
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(stalledAt - Clock::now());
      if (left.count() <= 0) return StallError(stall_);
      pollfd watch[2] = {{fd, POLLOUT, 0}, {stopFd_, POLLIN, 0}};
      const int waitMs = static_cast<int>(std::min<std::int64_t>(left.count(), INT_MAX));
      const int ready = ::poll(watch, stopFd_ >= 0 ? 2 : 1, waitMs);
      // Room, a reader that has gone or a broken descriptor: the next write says which; a request
      // to end is seen before it.
      if (ready > 0) break;
      if (ready < 0 && errno != EINTR) return errors::SysError("poll", errno);
    }
  }
  return {};
}

}  // namespace io
