#pragma once

// The two forms of a log record: the text line and the JSON record, plus the general JSON form
// of a record's content. Pure functions over their inputs (the time is passed in), so every byte
// can be checked without a clock or a host.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "logger/entity.h"

namespace logger {

/// A point in time as the records print it: Unix seconds and nanoseconds, always shown in UTC.
struct Stamp {
  std::int64_t seconds = 0;
  std::int32_t nanos = 0;  // 0..999999999

  static Stamp From(std::chrono::system_clock::time_point tp);
};

/// The calling source position of a record; `known` is false when it could not be determined.
struct Position {
  std::string file;
  unsigned line = 0;
  bool known = false;
};

/// The path shown for a source file: the text after its second-to-last '/' (a '/' in the first
/// position does not count); a path with fewer separators stays whole.
std::string_view ShortSourcePath(std::string_view path);
/// The path shown as a JSON record's "Caller": the text after the second-to-last '/', a '/' in
/// the first position counting like any other; a path with fewer separators stays whole.
std::string_view ShortCallerPath(std::string_view path);

/// "2024/03/05 14:07:09.123456" in UTC, microseconds truncated.
void AppendTextTime(std::string& out, Stamp t);
/// RFC 3339 in UTC with "Z" and up to nine fraction digits, trailing zeros and an all-zero
/// fraction left out.
void AppendRFC3339UTC(std::string& out, Stamp t);
/// Likewise for a time with its own offset from UTC (seconds east): "Z" for 0, else "+hh:mm".
void AppendRFC3339(std::string& out, std::int64_t unixSeconds, std::int32_t nanos, std::int32_t offsetSeconds);

/// One text line: time, host, service, transaction identifier, "<file>:<line>:" (or "????:0:"),
/// the level field, each followed by a blank, then the message and a line feed unless the message
/// already ends with one.
std::string TextLine(Stamp t, std::string_view hostName, std::string_view serviceName, std::string_view transactionID,
                     const Position& pos, std::string_view levelField, std::string_view message);

/// Appends `text` as a JSON string for a JSON record: '"' and '\\' escaped, \n \r \t, other bytes
/// below 0x20 as \u00XX (lower-case hex), bytes that are not valid UTF-8 as \ufffd; everything else
/// (including '<', '>' and '&') as it is.
void AppendRecordString(std::string& out, std::string_view text);

/// One JSON record with its line feed. The event's Date and Type are written from `t` and
/// `levelWord` (trimmed); the "Caller" key is left out when the position is unknown.
std::string JSONRecord(const Position& pos, Stamp t, std::string_view levelWord, const LogContent& content,
                       const Host& host, const Service& service);

/// The general JSON form of a record's content (keys in field order, empty ones left out except
/// Date, Event and Resource; Data keys sorted; '<' '>' '&' escaped). When the content cannot be
/// written as JSON (a Date outside years 0..9999, a value that cannot be encoded) the result is its
/// plain text form "{Event:{Date:... Source:...} Resource:{...}}".
std::string GeneralJSON(const LogContent& content);

}  // namespace logger
