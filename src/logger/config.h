#pragma once

#include <string>
#include <string_view>

#include "support/errors/error.h"
#include "support/errors/result.h"

namespace logger {

/// A logger's verbosity threshold: `order` (higher is more verbose), `name` (the level word padded
/// with blanks to six characters, as the text form prints it) and `value` (the level word as a JSON
/// string, quotes included). The seven fixed records are OFF, FATAL, ERROR, WARN, INFO, DEBUG and
/// TRACE below. Two records are equal only when all three fields are; the empty record (order 0,
/// empty name and value) is no level and counts as INFO wherever a level is consulted.
struct LogLevel {
  int order = 0;
  std::string_view name;
  std::string_view value;

  constexpr bool operator==(const LogLevel& other) const = default;
};

inline constexpr LogLevel OFF{0, "OFF   ", "\"OFF\""};
inline constexpr LogLevel FATAL{10, "FATAL ", "\"FATAL\""};
inline constexpr LogLevel ERROR{20, "ERROR ", "\"ERROR\""};
inline constexpr LogLevel WARN{30, "WARN  ", "\"WARN\""};
inline constexpr LogLevel INFO{40, "INFO  ", "\"INFO\""};
inline constexpr LogLevel DEBUG{50, "DEBUG ", "\"DEBUG\""};
inline constexpr LogLevel TRACE{60, "TRACE ", "\"TRACE\""};

/// Where a logger's records go: `order` and `value` (the destination word as a JSON string,
/// quotes included). Fixed records FILE, STDOUT, STDERR, DISCARD and MEMORY; MEMORY shares order 2
/// with STDOUT, so destinations are always compared on both fields. A record whose order is
/// outside 1..4 (the empty one included) is replaced by FILE when an output is chosen.
struct Destination {
  int order = 0;
  std::string_view value;

  constexpr bool operator==(const Destination& other) const = default;
};

inline constexpr Destination FILE{1, "\"FILE\""};
inline constexpr Destination STDOUT{2, "\"STDOUT\""};
inline constexpr Destination STDERR{3, "\"STDERR\""};
inline constexpr Destination DISCARD{4, "\"DISCARD\""};
inline constexpr Destination MEMORY{2, "\"MEMORY\""};

/// The record form of a logger: exactly "JSON" gives JSON records, anything else text lines.
using LogFormat = std::string;
inline constexpr std::string_view JSONFormat = "JSON";
inline constexpr std::string_view TextFormat = "Text";

/// Reads a level from the raw JSON text of a value: trimmed, upper-cased and compared with each
/// fixed record's `value`; anything else gives INFO. Never fails.
LogLevel LogLevelFromJSON(std::string_view rawJSON);
/// Reads a destination likewise; only FILE, STDOUT, STDERR and DISCARD are recognised, anything
/// else (MEMORY included) gives FILE. Never fails.
Destination DestinationFromJSON(std::string_view rawJSON);

/// The configuration of one logger, passed by value (the registry keeps its own copy). Empty or
/// non-positive fields stand for defaults that the lower-case accessors apply lazily; all of them
/// but `logLevel` write the default back into this copy.
struct Config {
  std::string Name;                // "name"; empty: the program name
  std::string FileName;            // "filename"; empty: derived by fileName()
  int MaxSize = 0;                 // "maxsize", MiB; <= 0: 20
  int MaxAge = 0;                  // "maxage", days; <= 0: 30
  int MaxBackups = 0;              // "maxbackups"; <= 0: 5
  std::string ServiceName;         // "servicename"; empty: the program name
  std::string ServiceVersion;      // "serviceversion"
  std::string ServiceOwner;        // "serviceowner"
  std::string CommitSHA;           // "commitid"
  std::string BuildNumber;         // "buildnumber"
  std::string BuildVersion;        // "buildversion"
  std::string CurrentEnvironment;  // "environment"
  std::string Filler;              // "filler"; host name when the system one cannot be read
  logger::LogLevel LogLevel;       // "logLevel"; empty: INFO
  logger::Destination Destination; // "destination"; invalid: FILE
  logger::LogFormat LogFormat;     // "format"
  int RelativeCallDepth = 0;       // "RelativeCallDepth"; extra frames skipped when > 0

  Config Clone() const { return *this; }

  const std::string& name();
  const std::string& fileName();
  int maxSize();
  int maxAge();
  int maxBackups();
  const std::string& serviceName();
  const std::string& filler();
  logger::LogLevel logLevel() const;
  int calldepth() const { return RelativeCallDepth; }
};

/// The log file name for a logger `name` of the program `programName` started from
/// `programDirectory`: "<program>.log" when the name is empty or the program name, otherwise
/// "<program>-<name without blanks>.log", joined to the directory with the path cleaned.
std::string DeriveLogFileName(std::string_view name, std::string_view programName, std::string_view programDirectory);

/// The system host name, the host of every record. When it cannot be read, `fallback` is returned
/// and nothing is kept, so a later call tries again; a name once read is kept for the life of the
/// process.
std::string SystemHostName(std::string_view fallback);

/// Reads a configuration from a JSON object, keys as noted on the fields (matched as the json
/// module's readers match keys). "logLevel" and "destination" never fail (see LogLevelFromJSON and
/// DestinationFromJSON; a JSON null there gives INFO and FILE); a wrong type elsewhere fails with
/// the reader's error text. The fields of `base` whose keys the text does not hold stay as they are.
errors::Result<Config> ReadConfigFromJSON(std::string_view text, Config base = {});

}  // namespace logger
