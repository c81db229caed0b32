#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/errors/result.h"
#include "support/format/format.h"
#include "support/timeutil/duration.h"

namespace timeutil {

/// A point in time with nanosecond precision and a fixed offset from UTC (seconds east).
/// The default value is the zero time, 0001-01-01 00:00:00 UTC, which stands for "no time".
class Time {
 public:
  /// Unix seconds of the zero time 0001-01-01T00:00:00Z.
  static constexpr std::int64_t kZeroUnixSeconds = -62135596800LL;

  Time() = default;
  static Time Now();  // current time, offset 0
  static Time FromUnix(std::int64_t unixSeconds, std::int32_t nanos = 0, std::int32_t offsetSeconds = 0);
  static Time FromSystem(std::chrono::system_clock::time_point tp);
  /// From a civil date and time in the given offset; fields out of range are normalised.
  static Time FromCivil(int year, int month, int day, int hour, int minute, int second, std::int32_t nanos = 0,
                        std::int32_t offsetSeconds = 0);

  std::int64_t UnixSeconds() const { return sec_; }
  std::int32_t Nanosecond() const { return nsec_; }
  std::int32_t Offset() const { return offset_; }
  bool IsZero() const { return sec_ == kZeroUnixSeconds && nsec_ == 0; }

  /// The same instant with offset 0.
  Time UTC() const { return FromUnix(sec_, nsec_, 0); }
  Time Add(Duration d) const;
  /// this − other; saturates at the limits of Duration.
  Duration Sub(const Time& other) const;
  bool Before(const Time& other) const;
  bool After(const Time& other) const { return other.Before(*this); }
  /// Same instant, whatever the offsets.
  bool Equal(const Time& other) const { return sec_ == other.sec_ && nsec_ == other.nsec_; }

  /// Civil fields in the time's own offset.
  struct Civil {
    int year, month, day, hour, minute, second;
    int weekday;  // 0 = Sunday
  };
  Civil ToCivil() const;

 private:
  std::int64_t sec_ = kZeroUnixSeconds;  // Unix seconds of the instant
  std::int32_t nsec_ = 0;                // 0..999999999
  std::int32_t offset_ = 0;              // seconds east of UTC
};

/// "2025-03-09 07:56:55.25 +0000 UTC": fraction only when non-zero, trailing zeros dropped; the
/// zone name is "UTC" for offset 0, otherwise the offset again ("+0100 +0100").
std::string FormatText(const Time& t);
/// RFC 3339 with up to nine fraction digits, trailing zeros dropped, "Z" for offset 0.
std::string FormatRFC3339Nano(const Time& t);
/// Reads an RFC 3339 date-time (fraction optional, "Z" or any ±hh:mm offset).
errors::Result<Time> ParseRFC3339(std::string_view text);
/// Reads "Mon, 09 Mar 2026 08:00:35 +0000" (RFC 1123 with a numeric zone).
errors::Result<Time> ParseRFC1123Z(std::string_view text);

}  // namespace timeutil

template <>
struct format::Formatter<timeutil::Time> {
  static constexpr std::string_view kTypeName = "time";
  static void Format(std::string& out, const format::Spec& spec, const timeutil::Time& value);
};
