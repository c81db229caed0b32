#include "support/io/sink.h"

namespace io {

Sink::Sink(Writer& out, std::size_t capacity)
    : out_(out), buf_(new char[capacity > 0 ? capacity : 1]), capacity_(capacity > 0 ? capacity : 1) {}

void Sink::drain() {
  if (used_ > 0 && !err_) err_ = out_.Write(std::string_view(buf_.get(), used_));
  passed_ += used_;
  used_ = 0;
}

void Sink::writeSlow(std::string_view data) {
  // Fill the buffer first, so that the writer is always given whole buffers while a large text
  // streams through in small writes.
  const std::size_t fill = capacity_ - used_;
  std::memcpy(buf_.get() + used_, data.data(), fill);
  used_ += fill;
  data.remove_prefix(fill);
  drain();
  if (data.size() >= capacity_) {
    if (!err_) err_ = out_.Write(data);
    passed_ += data.size();
    return;
  }
  std::memcpy(buf_.get(), data.data(), data.size());
  used_ = data.size();
}

errors::Error Sink::Flush() {
  drain();
  return err_;
}

}  // namespace io
