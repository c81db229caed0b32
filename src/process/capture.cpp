#include "process/capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace process::detail {

namespace {

// Free room needed before a read; also the size of the reads into a buffer that cannot grow.
constexpr std::size_t kMinRead = 64 * 1024;
// The first read goes to the stack: a stream that ends without output keeps nothing, and a small
// output stays a small heap text without a mapping.
constexpr std::size_t kFirstRead = 4 * 1024;
// Output past this much is large: the pipe is enlarged for the rest of it.
constexpr std::size_t kEnlargePipeAt = 64 * 1024;
constexpr int kLargePipe = 1 << 20;
constexpr std::size_t kMaxRead = 1 << 20;

}  // namespace

long Capture::ReadFrom(int fd) {
  if (buffer_.empty()) {
    char first[kFirstRead];
    ssize_t n = ::read(fd, first, sizeof first);
    if (n <= 0) return static_cast<long>(n);
    int readErrno = errno;
    if (!buffer_.Append(std::string_view(first, static_cast<std::size_t>(n)))) dropped_ += static_cast<std::size_t>(n);
    errno = readErrno;
    return static_cast<long>(n);
  }
  std::size_t room = 0;
  char* tail = buffer_.Tail(kMinRead, room);
  if (tail == nullptr) {
    // Bytes that cannot be kept are dropped, so that the writer is never blocked; the count
    // makes the run's outcome say that its output is not whole.
    char sink[kMinRead];
    ssize_t n = ::read(fd, sink, sizeof sink);
    if (n > 0) dropped_ += static_cast<std::size_t>(n);
    return static_cast<long>(n);
  }
  ssize_t n = ::read(fd, tail, std::min(room, kMaxRead));
  int readErrno = errno;
  if (n > 0) buffer_.Commit(static_cast<std::size_t>(n));
  if (buffer_.size() >= kEnlargePipeAt && !pipeEnlarged_) {
    pipeEnlarged_ = true;
    // Refused sizes (over the system's limit) keep the pipe as it is.
    (void)::fcntl(fd, F_SETPIPE_SZ, kLargePipe);
  }
  errno = readErrno;  // the caller tells EAGAIN from end of file and errors by it
  return static_cast<long>(n);
}

std::size_t Capture::Dropped() const { return dropped_; }

io::Buffer Capture::Take() { return std::move(buffer_); }

}  // namespace process::detail
