#include "support/io/io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "support/io/fd.h"

namespace io {

errors::Error ReadAll(Reader& reader, std::string& out) {
  char buf[65536];
  for (;;) {
    errors::Error err;
    std::size_t n = reader.Read(buf, sizeof buf, err);
    if (n > 0) out.append(buf, n);
    if (err) return err;
    if (n == 0) return {};
  }
}

std::size_t StringReader::Read(char* buf, std::size_t n, errors::Error&) {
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
    err = errors::SysError("read", errno);
    return 0;
  }
}

errors::Error FdWriter::Write(std::string_view data) {
  if (int e = WriteAll(fd_, data)) return errors::SysError("write", e);
  return {};
}

int WriteAll(int fd, std::string_view data, std::int64_t* written) {
  while (!data.empty()) {
    const ssize_t r = ::write(fd, data.data(), data.size());
    if (r < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (written != nullptr) *written += r;
    data.remove_prefix(static_cast<std::size_t>(r));
  }
  return 0;
}

errors::Result<std::optional<std::string>> ReadToEnd(int fd, std::size_t limit) {
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    // Only a regular file's size is its content's; a folder's, say, is not, and its read fails.
    if (static_cast<std::size_t>(st.st_size) > limit) {
      if (S_ISREG(st.st_mode)) return std::optional<std::string>();
    } else {
      out.reserve(static_cast<std::size_t>(st.st_size));
    }
  }
  char buf[16384];
  for (;;) {
    // One byte past the limit tells a file that grew while it was read, or one without an end,
    // which must fail instead of exhausting memory.
    const std::size_t room = std::min(sizeof buf, limit + 1 - out.size());
    const ssize_t n = ::read(fd, buf, room);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      if (out.size() > limit) return std::optional<std::string>();
    } else if (n == 0) {
      return std::optional<std::string>(std::move(out));
    } else if (errno != EINTR) {
      return errors::SysError("read", errno);
    }
  }
}

errors::Result<std::string> ReadFile(const std::string& path, std::size_t limit) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return errors::SysError("open " + path, errno);
  auto content = ReadToEnd(fd.get(), limit);
  if (!content) return errors::SysError("read " + path, errors::ErrnoOf(content.Err()));
  if (!*content) return errors::SysError("read " + path, EFBIG);
  return std::move(**content);
}

}  // namespace io
