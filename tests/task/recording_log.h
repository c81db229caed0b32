#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "logger/logger.h"

namespace testsupport {

/// A logger that keeps every line it is given (all levels) in memory, formatted, for tests that
/// check what a step logged.
class RecordingLog final : public logger::Log {
 public:
  struct Line {
    std::string level;  // "DEBUG", "WARN", ...
    std::string transactionID;
    std::string code;
    std::string text;
  };

  RecordingLog() { setEnabledOrder(logger::TRACE.order); }

  std::vector<Line> Lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  /// The texts of the lines at `level`, in order.
  std::vector<std::string> Texts(const std::string& level) const {
    std::vector<std::string> out;
    for (const Line& line : Lines()) {
      if (line.level == level) out.push_back(line.text);
    }
    return out;
  }

  logger::LogLevel LogLevel() const override { return logger::TRACE; }
  void SetWriter(std::shared_ptr<io::Writer>) override {}
  std::shared_ptr<io::WriteCloser> GetWriter() const override { return nullptr; }
  errors::Error Sync() override { return {}; }
  std::shared_ptr<Log> With(const std::vector<std::shared_ptr<logger::Option>>&) override { return nullptr; }

 protected:
  void write(const logger::CallInfo& call, const logger::FormatAt& format,
             std::span<const format::Arg> args) noexcept override {
    std::string level(call.level->name);
    while (!level.empty() && level.back() == ' ') level.pop_back();
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back(Line{level, std::string(call.transactionID), std::string(call.code),
                          format::Vsprintf(format.text, args)});
  }
  void logEvent(const logger::Resource&, const logger::Event&, const std::source_location&) noexcept override {}

 private:
  mutable std::mutex mu_;
  std::vector<Line> lines_;
};

}  // namespace testsupport
