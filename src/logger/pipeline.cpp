/*
 * Carries finished JSON records to their output and maps log levels to the severities used for
 * filtering. A record passes the threshold, then the optional sampler, and then goes to the
 * output; unknown callers and failed writes are reported on a separate error output instead of to
 * the caller. The standard streams exist once per process, so loggers that share one also share
 * its lock.
 */
#include "logger/pipeline.h"

#include <unistd.h>

#include <cerrno>

namespace logger {

errors::Error StandardStream::Write(std::string_view data) {
  // Held for the whole write, so records from different loggers do not mix within the stream.
  std::lock_guard<std::mutex> lock(mutex_);
  return io::FdWriter(fd_).Write(data);
}

errors::Error StandardStream::Sync() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (::fsync(fd_) == 0) return {};
  // Pipes, terminals and character devices cannot be synced; nothing is buffered here, so there
  // is nothing left to flush for them.
  if (errno == EINVAL || errno == EROFS || errno == ENOTSUP) return {};
  return errors::SysError("sync " + name_, errno);
}

// Function-local statics: loggers are created during static initialisation (the start-up
// logger), before any namespace-scope object of this file could be relied upon.
std::shared_ptr<StandardStream> StdoutStream() {
  static const auto stream = std::make_shared<StandardStream>(STDOUT_FILENO, "/dev/stdout");
  return stream;
}

std::shared_ptr<StandardStream> StderrStream() {
  static const auto stream = std::make_shared<StandardStream>(STDERR_FILENO, "/dev/stderr");
  return stream;
}

Severity ThresholdOf(const LogLevel& level) {
  if (level == FATAL) return Severity::critical;
  if (level == ERROR) return Severity::error;
  if (level == WARN) return Severity::warning;
  if (level == DEBUG || level == TRACE) return Severity::debug;
  return Severity::info;
}

// Agrees with ThresholdOf level by level, so a record at the logger's own level passes the
// threshold.
Severity SeverityOf(const LogLevel& level) {
  if (level == TRACE || level == DEBUG) return Severity::debug;
  if (level == WARN) return Severity::warning;
  if (level == ERROR) return Severity::error;
  if (level == FATAL) return Severity::critical;
  return Severity::info;
}

// Counts records per severity, whatever their text. If kFirst were 3 and kThereafter 2, records 1,
// 2, 3, 5 and 7 of a window would pass, while 4 and 6 would not.
bool Sampler::Allow(Severity severity, Stamp t) {
  const std::int64_t now = t.seconds * 1000000000 + t.nanos;
  std::lock_guard<std::mutex> lock(mutex_);
  Window& w = windows_[static_cast<std::size_t>(severity)];
  // A clock that has gone backwards also starts a new window; otherwise the old one would stay
  // open until time caught up.
  if (!w.open || now - w.startNanos >= kWindowNanos || now < w.startNanos) {
    w.open = true;
    w.startNanos = now;
    w.count = 0;
  }
  const std::uint64_t n = ++w.count;
  return n <= kFirst || (n - kFirst) % kThereafter == 0;
}

JSONPipeline::JSONPipeline(Severity threshold, std::shared_ptr<io::Writer> output,
                           std::shared_ptr<StandardStream> syncTarget, bool sample,
                           std::shared_ptr<io::Writer> errorOutput)
    : threshold_(threshold),
      output_(std::move(output)),
      syncTarget_(std::move(syncTarget)),
      sampler_(sample ? std::make_unique<Sampler>() : nullptr),
      errorOutput_(std::move(errorOutput)) {}

void JSONPipeline::Write(Severity severity, Stamp t, bool callerKnown, std::string_view record) {
  // Repeated here so that records below the threshold do not use up the sampler's count.
  if (!Enabled(severity)) return;
  if (sampler_ && !sampler_->Allow(severity, t)) return;
  if (!callerKnown && errorOutput_) {
    (void)errorOutput_->Write(PlainTime(t) + " Logger.check error: failed to get caller\n");
  }
  if (!output_) return;
  if (errors::Error err = output_->Write(record); err && errorOutput_) {
    (void)errorOutput_->Write(PlainTime(t) + " write error: " + err.Text() + "\n");
  }
}

errors::Error JSONPipeline::Sync() {
  if (!syncTarget_) return {};
  return syncTarget_->Sync();
}

std::string PlainTime(Stamp stamp) {
  std::string out;
  AppendRFC3339UTC(out, stamp);
  // "YYYY-MM-DDTHH:MM:SS[.fff]Z" → "YYYY-MM-DD HH:MM:SS[.fff] +0000 UTC"
  if (std::size_t t = out.find('T'); t != std::string::npos) out[t] = ' ';
  // Removes the trailing "Z", which the written-out zone replaces.
  out.pop_back();
  out += " +0000 UTC";
  return out;
}

}  // namespace logger
