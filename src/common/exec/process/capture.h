#pragma once

// Internal to the process package: the growing in-memory buffer behind one captured stream.

#include <cstddef>
#include <mutex>
#include <string>

namespace process::detail {

/// Captured bytes of one output stream, filled by one reader thread straight from a non-blocking
/// pipe while any thread may copy what is there so far. Backed by an anonymous mapping that grows with
/// mremap (no copying, no re-faulting of what is already there) and asks for huge pages once it
/// is large, so that hundreds of megabytes come in at close to pipe speed. Empty until the first
/// byte arrives (no mapping at all).
class Capture {
 public:
  Capture() = default;
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  /// Reads once from the non-blocking `fd` into the buffer. Gives read(2)'s result; when the
  /// buffer cannot grow the bytes are read and dropped, so the writer is never blocked. Once
  /// the output passes 64 KiB the pipe behind `fd` is enlarged (fewer wake-ups and writer stalls
  /// per megabyte from then on); a small output never pays for that, nor for a mapping while
  /// nothing has arrived.
  long ReadFrom(int fd);

  /// A copy of the bytes so far.
  std::string Snapshot() const;
  /// Moves the bytes out and empties the buffer.
  std::string Take();

 private:
  bool reserveTail();
  static std::string copyOut(const char* data, std::size_t size);

  mutable std::mutex mu_;  // guards everything below
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  bool pipeEnlarged_ = false;
};

}  // namespace process::detail
