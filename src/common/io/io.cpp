/*
 * Reads and writes byte streams over strings and file descriptors. A Read that returns 0 without
 * an error marks the end, which is what ReadAll loops for.
 */
#include "common/io/io.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace io {

errors::Error ReadAll(Reader& reader, std::string& out) {
  char buf[65536];
  for (;;) {
    errors::Error err;
    std::size_t n = reader.Read(buf, sizeof buf, err);
    // Bytes are kept before the error is checked, so a failed read still leaves the earlier data
    // in out.
    if (n > 0) out.append(buf, n);
    if (err) return err;
    if (n == 0) return {};
  }
}

std::size_t StringReader::Read(char* buf, std::size_t n, errors::Error&) {
  // pos_ never passes the size, so this cannot wrap.
  std::size_t left = data_.size() - pos_;
  if (n > left) n = left;
  std::memcpy(buf, data_.data() + pos_, n);
  pos_ += n;
  return n;
}

std::size_t FdReader::Read(char* buf, std::size_t n, errors::Error& err) {
  for (;;) {
    ssize_t r = ::read(fd_, buf, n);
    if (r >= 0) return static_cast<std::size_t>(r);
    if (errno == EINTR) continue;
    err = SysError("read", errno);
    return 0;
  }
}

errors::Error FdWriter::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t r = ::write(fd_, data.data(), data.size());
    if (r < 0) {
      if (errno == EINTR) continue;
      return SysError("write", errno);
    }
    // write may accept only part of the data; the loop sends the rest.
    data.remove_prefix(static_cast<std::size_t>(r));
  }
  return {};
}

errors::Error SysError(std::string_view what, int errnum) { return errors::SysError(std::string(what), errnum); }

}  // namespace io
