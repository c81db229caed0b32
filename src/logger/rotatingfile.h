#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "support/errors/error.h"
#include "support/io/io.h"
#include "support/timeutil/time.h"

namespace logger {

/// Settings of a RotatingFile. Zero or negative numbers stand for the defaults: 20 MiB per file,
/// 5 backups, 30 days.
struct RotatingFileOptions {
  std::string filename;
  int maxSizeMB = 0;
  int maxBackups = 0;
  int maxAgeDays = 0;
  bool compress = true;                 // gzip backups in the clean-up
  std::function<timeutil::Time()> now;  // empty: timeutil::Time::Now(); called from any thread
};

/// A log file that is moved aside to a time-stamped backup ("app-2024-03-05T14-07-09.123.log",
/// UTC) before a write would take it past its size limit, with a background clean-up that removes
/// backups beyond the configured count or age and gzips the rest. It is not a buffered stream: each
/// Write goes straight to the file. The file is opened lazily by the first Write; Close only closes
/// the file (the next Write opens it again), the destructor also stops the clean-up thread.
/// Thread-safe.
class RotatingFile final : public io::WriteCloser {
 public:
  explicit RotatingFile(RotatingFileOptions options);
  ~RotatingFile() override;
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  /// Appends `data` in one piece, rotating first when it would not fit. Data longer than the
  /// limit is refused and nothing is written.
  errors::Error Write(std::string_view data) override;
  errors::Error Close() override;
  /// Moves the current file to its backup name now and starts a new empty one.
  errors::Error Rotate();
  /// Returns when no clean-up run is pending or running (for tests and orderly shutdown).
  void WaitForCleanup();

  /// The size limit in bytes.
  std::int64_t Limit() const { return limit_; }
  const std::string& Filename() const { return options_.filename; }

 private:
  std::int64_t nowMillis() const;  // Unix milliseconds
  errors::Error openExistingOrNew(std::size_t writeLen);
  errors::Error openNew();
  errors::Error rotateLocked();
  void closeLocked();
  void triggerCleanup();
  void cleanupLoop();
  void cleanupOnce();

  RotatingFileOptions options_;
  std::int64_t limit_;

  std::mutex mu_;  // guards fd_ and size_
  int fd_ = -1;
  std::int64_t size_ = 0;

  std::mutex cleanupMu_;  // guards the fields below
  std::condition_variable cleanupCv_;
  bool cleanupPending_ = false;
  bool cleanupRunning_ = false;
  bool stopping_ = false;
  std::thread cleanupThread_;
};

/// The backup name of `filename` for the instant `t`, in UTC: same folder, the base name without
/// its last extension, "-", YYYY-MM-DDTHH-MM-SS.mmm, then the extension.
std::string BackupName(std::string_view filename, const timeutil::Time& t);

/// Reads the time part of a backup file name: `name` must be `prefix`, a time in the backup form
/// and `ext`, optionally followed by ".gz". Gives the instant in Unix milliseconds and whether the
/// name is the compressed form, or nothing when the name does not have that form or the time is
/// not a real date.
struct BackupNameParts {
  std::int64_t unixMillis = 0;
  bool compressed = false;
};
std::optional<BackupNameParts> ParseBackupName(std::string_view name, std::string_view prefix, std::string_view ext);

}  // namespace logger
