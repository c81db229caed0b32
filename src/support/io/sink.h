#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>

#include "support/errors/error.h"
#include "support/io/io.h"

namespace io {

/// A bounded buffer in front of a writer (standard output, for the answer): writes are gathered
/// into one buffer of fixed size, which goes out whenever it is full, so that a text of any size
/// passes through in steps of that size and never exists whole. Writes larger than the buffer go
/// straight through once what is gathered has gone out. The first failure of the writer sticks:
/// later writes are dropped and Flush gives it back. Nothing is written by the destructor; the
/// owner calls Flush at the end. Not thread-safe.
class Sink {
 public:
  // Below the allocator's mapping threshold, so that a small answer costs no mapping of its own.
  static constexpr std::size_t kDefaultCapacity = 64 * 1024;

  explicit Sink(Writer& out, std::size_t capacity = kDefaultCapacity);
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  void Write(std::string_view data) {
    if (data.size() <= capacity_ - used_) {
      std::memcpy(buf_.get() + used_, data.data(), data.size());
      used_ += data.size();
      return;
    }
    writeSlow(data);
  }
  void Put(char c) {
    if (used_ == capacity_) drain();
    buf_[used_++] = c;
  }
  /// Writes out what is gathered; gives the first failure so far.
  errors::Error Flush();
  /// The first failure so far (empty while there is none).
  const errors::Error& Err() const { return err_; }
  /// Bytes given to the sink so far, whether or not they have gone out.
  std::size_t Count() const { return passed_ + used_; }

 private:
  void writeSlow(std::string_view data);
  // Writes out what is gathered (dropping it after a failure), leaving the buffer empty.
  void drain();

  Writer& out_;
  std::unique_ptr<char[]> buf_;
  std::size_t capacity_;
  std::size_t used_ = 0;
  std::size_t passed_ = 0;  // bytes that have left the buffer (or were dropped after a failure)
  errors::Error err_;
};

}  // namespace io
