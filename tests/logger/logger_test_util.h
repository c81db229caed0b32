#pragma once

// Helpers shared by the logger tests: capturing writers, a fixed clock, standard error captured
// into a file, temporary folders and per-test logger names (the registry is process-wide).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "support/io/io.h"
#include "logger/logger.h"
#include "logger/loggerimpl.h"

namespace loggertest {

/// Collects everything written; safe for concurrent writers.
class CaptureWriter final : public io::Writer {
 public:
  errors::Error Write(std::string_view data) override {
    std::lock_guard<std::mutex> lock(mutex_);
    data_.append(data);
    ++writes_;
    return {};
  }
  std::string Text() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return data_;
  }
  int Writes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return writes_;
  }
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::istringstream in(Text());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  mutable std::mutex mutex_;
  std::string data_;
  int writes_ = 0;
};

/// A writer whose every write fails with `text`.
class FailingWriter final : public io::Writer {
 public:
  explicit FailingWriter(std::string text) : text_(std::move(text)) {}
  errors::Error Write(std::string_view) override { return errors::New(text_); }

 private:
  std::string text_;
};

inline logger::LoggerImpl& Impl(const logger::LogPtr& log) { return dynamic_cast<logger::LoggerImpl&>(*log); }

/// 2024-03-05T14:07:09 UTC plus `nanos`.
inline std::chrono::system_clock::time_point FixedTime(std::int64_t nanos = 123456789, std::int64_t unix = 1709647629) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(unix) +
                                                                      std::chrono::nanoseconds(nanos)));
}

inline logger::LoggerImpl::Clock FixedClock(std::int64_t nanos = 123456789) {
  return [nanos] { return FixedTime(nanos); };
}

/// A registry name unique to the running test and to this call (the registry is process-wide
/// and loggers are never removed).
inline std::string UniqueName(std::string_view suffix = "") {
  static std::atomic<int> counter{0};
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "." + info->name();
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  name += suffix;
  name += "#" + std::to_string(++counter);
  return name;
}

/// A fresh folder, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "loggertest-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

/// Redirects a standard stream descriptor into a file of a temporary folder while it lives.
class FdCapture {
 public:
  explicit FdCapture(int fd = STDERR_FILENO) : fd_(fd), file_(dir_.Path() / "captured") {
    saved_ = ::fcntl(fd_, F_DUPFD_CLOEXEC, 10);
    int out = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(out, fd_);
    ::close(out);
  }
  ~FdCapture() { Restore(); }
  void Restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
  }
  std::string Text() const { return ReadFile(file_); }
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::istringstream in(Text());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  int fd_;
  TempDir dir_;
  std::filesystem::path file_;
  int saved_ = -1;
};

/// A text logger at `level` writing into a capture, with a fixed clock and host name.
struct TextLogger {
  logger::LogPtr log;
  std::shared_ptr<CaptureWriter> out = std::make_shared<CaptureWriter>();

  explicit TextLogger(logger::LogLevel level, std::string suffix = "") {
    logger::Config config;
    config.Name = UniqueName(suffix);
    config.ServiceName = "svc";
    config.LogLevel = level;
    config.Destination = logger::DISCARD;
    log = logger::Create(config).Value();
    Impl(log).SetClock(FixedClock());
    Impl(log).SetHostName("host");
    log->SetWriter(out);
  }
};

}  // namespace loggertest
