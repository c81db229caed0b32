#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "support/errors/result.h"
#include "support/format/format.h"

namespace timeutil {

/// A signed span of time in nanoseconds.
using Duration = std::chrono::nanoseconds;

/// Reads a duration text: an optional sign, then one or more decimal numbers, each with an
/// optional fraction and a unit out of ns, us (µs with the micro sign or the Greek mu), ms, s, m, h
/// (300ms, 1h30m, -2.5s); "0" alone is zero. The empty text and overflow are errors.
errors::Result<Duration> ParseDuration(std::string_view text);

/// `from` plus `d` on the steady clock, with `d` held within a century either way, so that
/// neither the addition nor a timed wait on the result can overflow ("never" for a one-shot
/// process).
std::chrono::steady_clock::time_point DeadlineAfter(std::chrono::steady_clock::time_point from, Duration d);

/// Writes a duration: 10m0s, 1h0m0s, 2.5s, 1.5ms, 300µs, 100ns, 0s, -1m30s.
std::string FormatDuration(Duration d);

}  // namespace timeutil

/// %v, %s and %+v print the duration text; %d and %x print the count of nanoseconds.
template <>
struct format::Formatter<std::chrono::nanoseconds> {
  static constexpr std::string_view kTypeName = "duration";
  static void Format(std::string& out, const format::Spec& spec, const std::chrono::nanoseconds& value);
};

/// Durations of other units print as the same span in nanoseconds (saturated at its limits).
template <class Rep, class Period>
struct format::Formatter<std::chrono::duration<Rep, Period>> {
  static constexpr std::string_view kTypeName = "duration";
  static void Format(std::string& out, const format::Spec& spec, const std::chrono::duration<Rep, Period>& value) {
    using Nanos = std::chrono::nanoseconds;
    using Wide = std::chrono::duration<long double, std::nano>;
    const long double wide = std::chrono::duration_cast<Wide>(value).count();
    Nanos ns;
    if (wide >= static_cast<long double>(Nanos::max().count())) ns = Nanos::max();
    else if (wide <= static_cast<long double>(Nanos::min().count())) ns = Nanos::min();
    else ns = std::chrono::duration_cast<Nanos>(value);
    format::Formatter<Nanos>::Format(out, spec, ns);
  }
};
