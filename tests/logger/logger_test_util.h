#pragma once

// Helpers shared by the logger tests: a failing writer, a fixed clock, per-test logger names (the
// registry is process-wide) and a text logger writing into a capture of support/log_capture.h.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/io/io.h"
#include "logger/logger.h"
#include "logger/loggerimpl.h"
#include "support/log_capture.h"

namespace loggertest {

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

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

/// A text logger at `level` writing into a capture, with a fixed clock and host name.
struct TextLogger {
  logger::LogPtr log;
  std::shared_ptr<testsupport::LogCapture> out = std::make_shared<testsupport::LogCapture>();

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
