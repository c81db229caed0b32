#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/errors/error.h"
#include "support/errors/result.h"

namespace io {

/// Text of the end-of-stream error, for callers that report a stream ending too early.
inline constexpr std::string_view kEOF = "EOF";

/// A readable byte stream, read once from front to back.
class Reader {
 public:
  virtual ~Reader() = default;
  /// Reads up to `n` bytes into `buf` and gives how many were read. 0 with no error set means
  /// the end of the stream; on failure `err` is set.
  virtual std::size_t Read(char* buf, std::size_t n, errors::Error& err) = 0;
};

/// A writable byte stream.
class Writer {
 public:
  virtual ~Writer() = default;
  /// Writes all of `data` (retrying short writes); gives the first failure.
  virtual errors::Error Write(std::string_view data) = 0;
};

/// A writer that can be closed.
class WriteCloser : public Writer {
 public:
  virtual errors::Error Close() = 0;
};

/// Reads a stream to its end, appending to `out`.
errors::Error ReadAll(Reader& reader, std::string& out);

/// Reads from a string it owns.
class StringReader final : public Reader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  std::size_t Read(char* buf, std::size_t n, errors::Error& err) override;

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

/// Appends everything written to a string it owns.
class StringWriter final : public Writer {
 public:
  errors::Error Write(std::string_view data) override {
    data_.append(data);
    return {};
  }
  const std::string& Data() const { return data_; }

 private:
  std::string data_;
};

/// Reads a file descriptor directly (no buffering); does not own the descriptor.
class FdReader final : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  std::size_t Read(char* buf, std::size_t n, errors::Error& err) override;
  int Fd() const { return fd_; }

 private:
  int fd_;
};

/// Writes a file descriptor directly (no buffering); does not own the descriptor.
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  errors::Error Write(std::string_view data) override;
  int Fd() const { return fd_; }

 private:
  int fd_;
};

/// Writes all of `data` to `fd`, retrying short and interrupted writes; adds what was written to
/// `*written` when given. Gives 0, or the errno of the failing write.
int WriteAll(int fd, std::string_view data, std::int64_t* written = nullptr);

/// The content of `fd` from its current offset to its end, at most `limit` bytes, or no content
/// (nullopt) when there is more: a regular file whose size is past the limit is refused before
/// any read, and anything else (a device without an end, a pipe) as soon as one byte past the
/// limit has come. Interrupted reads are retried. Errors: "read: <system text>", keeping the
/// errno of the failed read.
errors::Result<std::optional<std::string>> ReadToEnd(int fd, std::size_t limit);

/// Reads the whole file at `path`. Errors: "open <path>: <system text>", "read <path>: <system
/// text>", each keeping its errno; more than `limit` bytes is the read error EFBIG.
errors::Result<std::string> ReadFile(const std::string& path, std::size_t limit);

}  // namespace io
