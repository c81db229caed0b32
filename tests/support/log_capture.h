#pragma once

// Catching what the code under test logs: a writer that keeps every write a logger makes, a text
// logger registered for the running test that writes into one, and a standard stream sent into a
// file while a test looks at what a logger really writes there.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "logger/logger.h"
#include "support/io/io.h"

namespace testsupport {

/// The lines of `text`, without their line ends.
inline std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

/// Keeps every write it is given, in order. Safe for concurrent writers: some tests log from
/// several threads at once or from a handler they bound with a second thread.
class LogCapture final : public io::Writer {
 public:
  /// One record of the text form taken apart:
  ///   "<date> <time> <host> <service> <transactionID> <file:line:> <LEVEL > <text>\n"
  /// A write that does not have that shape (a level other than the fixed ones included) gives an
  /// empty level and the whole write as its text.
  struct Record {
    std::string level;  // "DEBUG", "WARN", ... (the padded field, trimmed)
    std::string transactionID;
    std::string text;  // the message, without the line end the logger adds

    bool operator==(const Record&) const = default;
  };

  errors::Error Write(std::string_view data) override {
    std::lock_guard<std::mutex> lock(mutex_);
    writes_.emplace_back(data);
    return {};
  }

  /// Everything written, joined.
  std::string Text() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string text;
    for (const std::string& write : writes_) text += write;
    return text;
  }
  /// How many writes were made (a text logger makes one per record).
  int Writes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(writes_.size());
  }
  std::vector<std::string> Lines() const { return SplitLines(Text()); }
  bool Has(std::string_view needle) const { return Text().find(needle) != std::string::npos; }
  /// The first line holding `needle` ("" when none does).
  std::string Line(std::string_view needle) const {
    for (const std::string& line : Lines()) {
      if (line.find(needle) != std::string::npos) return line;
    }
    return std::string();
  }
  /// How many lines hold `needle`.
  int Count(std::string_view needle) const {
    int count = 0;
    for (const std::string& line : Lines()) {
      if (line.find(needle) != std::string::npos) ++count;
    }
    return count;
  }

  /// Every write of a text logger as a record (a message of several lines stays one record).
  std::vector<Record> Records() const {
    std::vector<std::string> writes;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      writes = writes_;
    }
    std::vector<Record> records;
    records.reserve(writes.size());
    for (const std::string& write : writes) records.push_back(ParseRecord(write));
    return records;
  }
  /// The texts of the records at `level`, in order.
  std::vector<std::string> Texts(std::string_view level) const {
    std::vector<std::string> texts;
    for (Record& record : Records()) {
      if (record.level == level) texts.push_back(std::move(record.text));
    }
    return texts;
  }

  static Record ParseRecord(std::string_view write) {
    const Record unparsed{"", "", std::string(write)};
    // Date, time, host and service hold no blank; each is ended by one.
    std::string_view rest = write;
    for (int field = 0; field < 4; ++field) {
      const std::size_t blank = rest.find(' ');
      if (blank == std::string_view::npos) return unparsed;
      rest.remove_prefix(blank + 1);
    }
    // Then the transaction identifier (empty or with blanks), the position ended by ':', the level
    // padded to six characters, a blank and the message: the first known level after a ':' ends
    // the position.
    std::size_t at = std::string_view::npos;
    std::string_view level;
    for (const logger::LogLevel& known :
         {logger::FATAL, logger::ERROR, logger::WARN, logger::INFO, logger::DEBUG, logger::TRACE}) {
      const std::string marker = ": " + std::string(known.name) + " ";
      const std::size_t found = rest.find(marker);
      if (found < at) {
        at = found;
        level = known.name;
      }
    }
    if (at == std::string_view::npos) return unparsed;
    const std::size_t positionStart = rest.rfind(' ', at);
    if (positionStart == std::string_view::npos) return unparsed;
    std::string_view text = rest.substr(at + 2 + level.size() + 1);
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    while (!level.empty() && level.back() == ' ') level.remove_suffix(1);
    return Record{std::string(level), std::string(rest.substr(0, positionStart)), std::string(text)};
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> writes_;
};

/// A text logger at `level` registered under a name unique to the running test (the registry is
/// process-wide and keeps every logger), writing into a fresh capture.
inline std::pair<logger::LogPtr, std::shared_ptr<LogCapture>> CapturingLogger(logger::LogLevel level = logger::DEBUG) {
  static std::atomic<int> serial{0};
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  logger::Config config;
  config.Name = std::string("testsupport.") + (info ? info->test_suite_name() : "") + "." +
                (info ? info->name() : "") + "." + std::to_string(serial++);
  config.LogLevel = level;
  config.Destination = logger::DISCARD;
  auto created = logger::Create(config);
  if (!created) ADD_FAILURE() << "logger " << config.Name << ": " << created.Err().Text();
  logger::LogPtr log = created ? *created : nullptr;
  auto capture = std::make_shared<LogCapture>();
  if (log) log->SetWriter(capture);
  return {log, capture};
}

/// Sends a descriptor (standard error by default) into a nameless temporary file while it lives,
/// or until Restore.
class FdCapture {
 public:
  explicit FdCapture(int fd = STDERR_FILENO) : fd_(fd) {
    std::string pattern = (std::filesystem::temp_directory_path() / "captured-XXXXXX").string();
    file_ = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (file_ < 0) {
      ADD_FAILURE() << "mkostemp: " << std::strerror(errno);
      return;
    }
    ::unlink(pattern.c_str());
    std::fflush(nullptr);
    saved_ = ::fcntl(fd_, F_DUPFD_CLOEXEC, 10);
    if (saved_ < 0 || ::dup2(file_, fd_) < 0) ADD_FAILURE() << "redirecting " << fd_ << ": " << std::strerror(errno);
  }
  ~FdCapture() {
    Restore();
    if (file_ >= 0) ::close(file_);
  }
  FdCapture(const FdCapture&) = delete;
  FdCapture& operator=(const FdCapture&) = delete;

  /// Puts the descriptor back; what was caught stays readable.
  void Restore() {
    if (saved_ < 0) return;
    std::fflush(nullptr);
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
  }
  /// Everything written to the descriptor so far.
  std::string Text() const {
    std::string text;
    char buffer[65536];
    for (off_t at = 0; file_ >= 0;) {
      const ssize_t n = ::pread(file_, buffer, sizeof buffer, at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
      at += n;
    }
    return text;
  }
  std::vector<std::string> Lines() const { return SplitLines(Text()); }

 private:
  int fd_;
  int file_ = -1;
  int saved_ = -1;
};

}  // namespace testsupport
