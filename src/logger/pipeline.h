#pragma once

// The JSON pipeline of a logger: severity threshold, sampling and an output that takes each
// encoded record in one write. Also the process-wide standard streams that both record forms
// share, each serialising its writes under a lock of its own.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "support/errors/error.h"
#include "support/io/io.h"
#include "logger/config.h"
#include "logger/records.h"

namespace logger {

/// Severities of JSON records, lowest first.
enum class Severity : int { debug = 0, info = 1, warning = 2, error = 3, critical = 4 };

/// The pipeline threshold for a logger level: OFF and INFO give info, FATAL critical, ERROR
/// error, WARN warning, DEBUG and TRACE debug; any other record info.
Severity ThresholdOf(const LogLevel& level);
/// The severity a record of `level` is emitted with: TRACE and DEBUG debug, INFO info, WARN
/// warning, ERROR error, FATAL critical; any other record (those of events) info.
Severity SeverityOf(const LogLevel& level);

/// Standard output or standard error as an output of records: each write goes to the descriptor
/// under the stream's own lock, so records of every logger written there never interleave. Sync
/// flushes the stream to its file (nothing to flush for pipes and terminals, which is not an
/// error). One object per stream, shared by every logger (StdoutStream, StderrStream).
class StandardStream final : public io::Writer {
 public:
  StandardStream(int fd, std::string_view name) : fd_(fd), name_(name) {}
  errors::Error Write(std::string_view data) override;
  errors::Error Sync();

 private:
  std::mutex mutex_;
  int fd_;
  std::string name_;
};

std::shared_ptr<StandardStream> StdoutStream();
std::shared_ptr<StandardStream> StderrStream();

/// Wraps a writer as a write-and-close stream whose Close does nothing.
class NopCloser final : public io::WriteCloser {
 public:
  explicit NopCloser(std::shared_ptr<io::Writer> inner) : inner_(std::move(inner)) {}
  errors::Error Write(std::string_view data) override { return inner_ ? inner_->Write(data) : errors::Error{}; }
  errors::Error Close() override { return {}; }
  const std::shared_ptr<io::Writer>& Inner() const { return inner_; }

 private:
  std::shared_ptr<io::Writer> inner_;
};

/// A writer that drops everything and never fails.
class DiscardWriter final : public io::Writer {
 public:
  errors::Error Write(std::string_view) override { return {}; }
};

/// Counts records per severity in one-second windows: a window opens with the first record of a
/// severity; in it the first 100 records pass and after them every 100th (the 200th, 300th...).
class Sampler {
 public:
  static constexpr std::int64_t kWindowNanos = 1000000000;
  static constexpr std::uint64_t kFirst = 100;
  static constexpr std::uint64_t kThereafter = 100;

  /// Whether a record of `severity` at time `t` is written.
  bool Allow(Severity severity, Stamp t);

 private:
  struct Window {
    bool open = false;
    std::int64_t startNanos = 0;
    std::uint64_t count = 0;
  };
  std::mutex mutex_;
  std::array<Window, 5> windows_;
};

/// A built JSON pipeline. Without an output records go nowhere (the DISCARD destination).
/// Failures to write are reported on standard error as "<time> write error: <text>"; a record
/// without a caller position is still written, and the missing position reported likewise.
class JSONPipeline {
 public:
  JSONPipeline(Severity threshold, std::shared_ptr<io::Writer> output, std::shared_ptr<StandardStream> syncTarget,
               bool sample, std::shared_ptr<io::Writer> errorOutput);

  bool Enabled(Severity severity) const { return static_cast<int>(severity) >= static_cast<int>(threshold_); }
  /// Writes one encoded record (with its line feed) of `severity` stamped `t`.
  void Write(Severity severity, Stamp t, bool callerKnown, std::string_view record);
  /// Flushes the output; no error when there is nothing to flush.
  errors::Error Sync();

 private:
  Severity threshold_;
  std::shared_ptr<io::Writer> output_;
  std::shared_ptr<StandardStream> syncTarget_;
  std::unique_ptr<Sampler> sampler_;
  std::shared_ptr<io::Writer> errorOutput_;
};

/// "2024-03-05 14:07:09.123456789 +0000 UTC" (fraction only when non-zero, trailing zeros
/// dropped), the time form of the pipeline's own error lines.
std::string PlainTime(Stamp t);

}  // namespace logger
