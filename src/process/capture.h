#pragma once

// Internal to the process package: the growing in-memory buffer behind one captured stream.

#include <cstddef>

#include "support/io/buffer.h"

namespace process::detail {

/// Captured bytes of one output stream, filled by the process's drain loop straight from a
/// non-blocking pipe. Backed by an io::Buffer, whose mapping grows without copying, so that
/// hundreds of megabytes come in at close to pipe speed; the buffer itself is what Take hands
/// over, so the bytes are never copied on their way to the answer. Empty until the first byte arrives; a small output
/// stays on the heap (no mapping at all).
class Capture {
 public:
  Capture() = default;
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  /// Reads once from the non-blocking `fd` into the buffer. Gives read(2)'s result; when the
  /// buffer cannot grow the bytes are read and dropped (counted by Dropped), so the writer is
  /// never blocked. Once the output passes 64 KiB the pipe behind `fd` is enlarged (fewer
  /// wake-ups and writer stalls per megabyte from then on); a small output never pays for that,
  /// nor for a mapping while nothing has arrived.
  long ReadFrom(int fd);

  /// Bytes read but not kept because the buffer could not grow: the capture is not the whole
  /// output when this is not 0.
  std::size_t Dropped() const;

  /// Hands the buffer over (no copy) and leaves the capture empty.
  io::Buffer Take();

 private:
  io::Buffer buffer_;
  bool pipeEnlarged_ = false;
  std::size_t dropped_ = 0;
};

}  // namespace process::detail
