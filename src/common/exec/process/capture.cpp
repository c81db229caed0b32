#include "common/exec/process/capture.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace process::detail {

namespace {

// Free room needed before a read; also the size of the reads into a buffer that cannot grow.
constexpr std::size_t kMinRead = 64 * 1024;
constexpr std::size_t kMaxRead = 1 << 20;

}  // namespace

long Capture::ReadFrom(int fd) {
  // The descriptor is non-blocking, so holding the lock across the read costs a snapshot at
  // most one copy of a megabyte, and a Take can never unmap what a read is writing into.
  std::lock_guard lock(mu_);
  std::size_t room = 0;
  char* tail = buffer_.Tail(kMinRead, room);
  if (tail == nullptr) {
    char sink[kMinRead];
    return static_cast<long>(::read(fd, sink, sizeof sink));
  }
  ssize_t n = ::read(fd, tail, std::min(room, kMaxRead));
  int readErrno = errno;
  if (n > 0) buffer_.Commit(static_cast<std::size_t>(n));
  errno = readErrno;  // the caller tells EAGAIN from end of file and errors by it
  return static_cast<long>(n);
}

std::string Capture::Snapshot() const {
  std::lock_guard lock(mu_);
  return buffer_.ToString();
}

io::Buffer Capture::Take() {
  std::lock_guard lock(mu_);
  return std::move(buffer_);
}

}  // namespace process::detail
