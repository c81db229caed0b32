#pragma once

// The logging library every module logs through. Typical use:
//
//   auto log = logger::Get();
//   log->Info(transactionID, "cache warmed in %d ms", ms);
//   log->Error(transactionID, "ErrDiskFull", "free: %d", freeBytes);
//
// A call below the logger's level returns after one comparison, before anything is formatted.
// No logging call ever throws or fails its caller; a record that cannot be written is lost.

#include <array>
#include <memory>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/errors/error.h"
#include "support/errors/result.h"
#include "support/format/format.h"
#include "support/io/io.h"
#include "logger/config.h"
#include "logger/entity.h"

namespace logger {

/// A format text together with the position of the call it was written in. Built implicitly from
/// the format argument of a logging call, so the default argument captures the caller's position.
struct FormatAt {
  std::string_view text;
  std::source_location loc;

  FormatAt(const char* t, std::source_location l = std::source_location::current()) : text(t), loc(l) {}
  FormatAt(std::string_view t, std::source_location l = std::source_location::current()) : text(t), loc(l) {}
  FormatAt(const std::string& t, std::source_location l = std::source_location::current()) : text(t), loc(l) {}
};

class LoggerImpl;

/// Changes a logger derived by `Log::With` before it is handed out.
class Option {
 public:
  virtual ~Option() = default;
  virtual void apply(LoggerImpl& logger) const = 0;
};

/// What a level operation passes to the implementation besides the format and its values.
struct CallInfo {
  const logger::LogLevel* level = nullptr;
  std::string_view transactionID;
  std::string_view code;               // error code, joined before the format when hasCode
  bool hasCode = false;
  const logger::Resource* ids = nullptr;  // the C operations' identifiers; else the attached ones
  int depth = 0;                       // extra call depth of the WithLevel operations
};

/// A named logger: six levels, each plain (transaction identifier), with the request's identifiers
/// (C) and with an extra call depth (WithLevel); Error and Fatal take an error code that is joined
/// in front of the format ("<code> <format>"). Fatal only writes a record; it never ends the
/// process.
/// Loggers are shared (`LogPtr`) and live to the end of the process once registered.
class Log {
 public:
  virtual ~Log() = default;

#define LOGGER_FRONT_END_(NAME, LEVEL)                                                              \
  template <class... A>                                                                           \
  [[gnu::always_inline]] inline void NAME(std::string_view tid, FormatAt f, const A&... a) {      \
    if ((LEVEL).order > enabledOrder_) return;                                                    \
    emit_(CallInfo{&(LEVEL), tid, {}, false, nullptr, 0}, f, a...);                               \
  }                                                                                               \
  template <class... A>                                                                           \
  [[gnu::always_inline]] inline void NAME##C(const logger::Resource& ids, FormatAt f, const A&... a) { \
    if ((LEVEL).order > enabledOrder_) return;                                                    \
    emit_(CallInfo{&(LEVEL), {}, {}, false, &ids, 0}, f, a...);                                   \
  }                                                                                               \
  template <class... A>                                                                           \
  [[gnu::always_inline]] inline void NAME##WithLevel(std::string_view tid, int depth, FormatAt f, const A&... a) { \
    if ((LEVEL).order > enabledOrder_) return;                                                    \
    emit_(CallInfo{&(LEVEL), tid, {}, false, nullptr, depth}, f, a...);                           \
  }

#define LOGGER_CODED_FRONT_END_(NAME, LEVEL)                                                        \
  template <class... A>                                                                           \
  [[gnu::always_inline]] inline void NAME(std::string_view tid, std::string_view code, FormatAt f, const A&... a) { \
    if ((LEVEL).order > enabledOrder_) return;                                                    \
    emit_(CallInfo{&(LEVEL), tid, code, true, nullptr, 0}, f, a...);                              \
  }                                                                                               \
  template <class... A>                                                                           \
  [[gnu::always_inline]] inline void NAME##C(const logger::Resource& ids, std::string_view code, FormatAt f, \
                                             const A&... a) {                                     \
    if ((LEVEL).order > enabledOrder_) return;                                                    \
    emit_(CallInfo{&(LEVEL), {}, code, true, &ids, 0}, f, a...);                                  \
  }                                                                                               \
  template <class... A>                                                                           \
  [[gnu::always_inline]] inline void NAME##WithLevel(std::string_view tid, int depth, std::string_view code, \
                                                     FormatAt f, const A&... a) {                 \
    if ((LEVEL).order > enabledOrder_) return;                                                    \
    emit_(CallInfo{&(LEVEL), tid, code, true, nullptr, depth}, f, a...);                          \
  }

  LOGGER_FRONT_END_(Trace, TRACE)
  LOGGER_FRONT_END_(Debug, DEBUG)
  LOGGER_FRONT_END_(Info, INFO)
  LOGGER_FRONT_END_(Warn, WARN)
  LOGGER_CODED_FRONT_END_(Error, ERROR)
  LOGGER_CODED_FRONT_END_(Fatal, FATAL)

#undef LOGGER_FRONT_END_
#undef LOGGER_CODED_FRONT_END_

  /// Writes `event` whatever the logger's level (a JSON logger still applies its pipeline's
  /// threshold, at which the event counts as info).
  [[gnu::always_inline]] inline void LogEvent(const logger::Resource& ids, const logger::Event& event,
                                              std::source_location loc = std::source_location::current()) {
    logEvent(ids, event, loc);
  }

  /// The effective level: the configured one, INFO when that is the empty record.
  virtual logger::LogLevel LogLevel() const = 0;
  /// Closes the current text output and makes `writer` (wrapped so that closing it later does
  /// nothing) the text output; JSON records keep their output.
  virtual void SetWriter(std::shared_ptr<io::Writer> writer) = 0;
  /// The current text output.
  virtual std::shared_ptr<io::WriteCloser> GetWriter() const = 0;
  /// Flushes the JSON output.
  virtual errors::Error Sync() = 0;
  /// A new, unregistered logger with a copy of this one's configuration that shares its outputs,
  /// host, service and attached values; each option is applied to it in order.
  virtual std::shared_ptr<Log> With(const std::vector<std::shared_ptr<Option>>& options) = 0;

 protected:
  Log() = default;
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  /// One record of a level operation that passed the level check. Never throws.
  virtual void write(const CallInfo& call, const FormatAt& format, std::span<const format::Arg> args) noexcept = 0;
  virtual void logEvent(const logger::Resource& ids, const logger::Event& event,
                        const std::source_location& loc) noexcept = 0;

  void setEnabledOrder(int order) { enabledOrder_ = order; }
  int enabledOrder() const { return enabledOrder_; }

 private:
  template <class... A>
  [[gnu::always_inline]] inline void emit_(const CallInfo& call, const FormatAt& f, const A&... a) {
    if constexpr (sizeof...(A) == 0) {
      write(call, f, {});
    } else {
      const std::array<format::Arg, sizeof...(A)> list{format::Arg(a)...};
      write(call, f, std::span<const format::Arg>(list.data(), list.size()));
    }
  }

  // The order of the effective level, compared by every level operation before anything else.
  int enabledOrder_ = INFO.order;
};

using LogPtr = std::shared_ptr<Log>;

/// Registers a new logger under `config.Name` (the program name when empty). A name already
/// registered fails with "LoggerAlreadyInitialized for name :: <name> and File :: <file>" and
/// leaves the registered logger unchanged (GetViaName gives it).
errors::Result<LogPtr> Create(Config config);
/// Replaces the configuration of the logger registered under the name in place (every holder sees
/// it from its next call on); an unregistered name is created as by Create, which cannot then
/// fail.
errors::Result<LogPtr> Update(Config config);
/// The logger registered under `name` (the program name when empty). An unregistered program name
/// creates the default logger; any other unregistered name throws std::runtime_error with
/// "logger with Name: <name> does not exist".
LogPtr GetViaName(std::string_view name);
/// The logger named after the program; never throws.
LogPtr Get();
/// Whether a logger is registered under `name` (the program name when empty).
bool IsRegistered(std::string_view name);

/// Options for `Log::With`: an attached data value (one entry of the record's "Data") and the
/// attached request identifiers (the "Resource" of the non-C operations, whose transaction
/// identifier fills its CorrelationID when that is empty).
std::shared_ptr<Option> WithData(std::string key, nlohmann::json value);
std::shared_ptr<Option> WithResource(Resource ids);

}  // namespace logger
