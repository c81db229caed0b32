#include "common/exec/process/capture.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace process::detail {

namespace {

// Free room needed before a read; also the size of the reads into a buffer that cannot grow.
constexpr std::size_t kMinRead = 64 * 1024;
// Twice the free room a read needs: a first small output does not make the mapping grow at once.
constexpr std::size_t kFirstMapping = 2 * kMinRead;
// The first read goes to the stack: a stream that ends without output never maps anything.
constexpr std::size_t kFirstRead = 4 * 1024;
// Output past this much is large: the pipe is enlarged for the rest of it.
constexpr std::size_t kEnlargePipeAt = 64 * 1024;
constexpr int kLargePipe = 1 << 20;
constexpr std::size_t kMaxRead = 1 << 20;
constexpr std::size_t kHugePage = 2 << 20;

// Asks for huge pages on the whole 2 MiB blocks inside [p, p+n): a hundred megabytes otherwise
// cost tens of thousands of page faults. Advice only; refused advice changes nothing.
void adviseHuge(void* p, std::size_t n) {
  auto begin = (reinterpret_cast<std::uintptr_t>(p) + kHugePage - 1) & ~std::uintptr_t{kHugePage - 1};
  auto end = (reinterpret_cast<std::uintptr_t>(p) + n) & ~std::uintptr_t{kHugePage - 1};
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace

Capture::~Capture() {
  if (data_ != nullptr) ::munmap(data_, capacity_);
}

bool Capture::reserveTail() {
  if (capacity_ - size_ >= kMinRead) return true;
  if (data_ == nullptr) {
    void* p = ::mmap(nullptr, kFirstMapping, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return false;
    data_ = static_cast<char*>(p);
    capacity_ = kFirstMapping;
    return true;
  }
  std::size_t grown = capacity_ * 2;
  void* p = ::mremap(data_, capacity_, grown, MREMAP_MAYMOVE);
  if (p == MAP_FAILED) return false;
  data_ = static_cast<char*>(p);
  capacity_ = grown;
  if (grown >= 2 * kHugePage) adviseHuge(data_, capacity_);
  return true;
}

long Capture::ReadFrom(int fd) {
  // The descriptor is non-blocking, so holding the lock across the read costs a snapshot at
  // most one copy of a megabyte, and a Take can never unmap what a read is writing into.
  std::lock_guard lock(mu_);
  if (data_ == nullptr) {
    char first[kFirstRead];
    ssize_t n = ::read(fd, first, sizeof first);
    if (n <= 0) return static_cast<long>(n);
    int readErrno = errno;
    // Bytes that cannot be kept are dropped, as below.
    if (reserveTail()) {
      std::memcpy(data_, first, static_cast<std::size_t>(n));
      size_ = static_cast<std::size_t>(n);
    }
    errno = readErrno;
    return static_cast<long>(n);
  }
  if (!reserveTail()) {
    char sink[kMinRead];
    return static_cast<long>(::read(fd, sink, sizeof sink));
  }
  ssize_t n = ::read(fd, data_ + size_, std::min(capacity_ - size_, kMaxRead));
  int readErrno = errno;
  if (n > 0) size_ += static_cast<std::size_t>(n);
  if (size_ >= kEnlargePipeAt && !pipeEnlarged_) {
    pipeEnlarged_ = true;
    // Refused sizes (over the system's limit) keep the pipe as it is.
    (void)::fcntl(fd, F_SETPIPE_SZ, kLargePipe);
  }
  errno = readErrno;  // the caller tells EAGAIN from end of file and errors by it
  return static_cast<long>(n);
}

std::string Capture::copyOut(const char* data, std::size_t size) {
  std::string out;
  if (size == 0) return out;
  out.reserve(size);
  if (size >= 2 * kHugePage) adviseHuge(out.data(), size);
  out.append(data, size);
  return out;
}

std::string Capture::Snapshot() const {
  std::lock_guard lock(mu_);
  return copyOut(data_, size_);
}

std::string Capture::Take() {
  std::lock_guard lock(mu_);
  std::string out = copyOut(data_, size_);
  if (data_ != nullptr) ::munmap(data_, capacity_);
  data_ = nullptr;
  size_ = capacity_ = 0;
  return out;
}

}  // namespace process::detail
