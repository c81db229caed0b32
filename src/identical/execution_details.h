#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/errors/error.h"
#include "support/errors/result.h"
#include "support/format/format.h"

namespace identical {

/// The identical-output state of one script, keyed by its origin identifier: the digest of the
/// last output seen (32 lower-case hexadecimal digits of MD5 over standard output then standard
/// error) and how many identical outputs are still to be sent, then still to be suppressed.
/// Records are only ever added or updated, never removed.
struct ScriptExecutionDetails {
  std::string OriginID;
  std::string HashOfOutput;
  std::int64_t ActualSendIdenticalCounter = 0;
  std::int64_t ActualSuppressIdenticalCounter = 0;

  bool operator==(const ScriptExecutionDetails&) const = default;

  template <class V>
  void visitFields(V&& v) const {
    v("OriginID", OriginID);
    v("HashOfOutput", HashOfOutput);
    v("ActualSendIdenticalCounter", ActualSendIdenticalCounter);
    v("ActualSuppressIdenticalCounter", ActualSuppressIdenticalCounter);
  }
};

/// Every script's record, in file order.
using ScriptsExecutionDetails = std::vector<ScriptExecutionDetails>;

/// Reads the state file's content: a JSON array of records (JSON null counts as none), keys
/// matched without regard to letter case, unknown keys skipped, integers strict. Empty content
/// is no error and gives no records. The error text is the JSON reader's.
errors::Result<ScriptsExecutionDetails> ParseScriptsExecutionDetails(std::string_view text);

/// The state file's form: an indented JSON array, one record per element, the four keys in
/// field order, two blanks per level, one blank after each colon, no final line break.
std::string FormatScriptsExecutionDetails(const ScriptsExecutionDetails& details);

/// The same text, or nothing when it would be longer than `limit` bytes. It stops as soon as the
/// limit is passed, and a record is measured before it is written whenever it might not fit, so
/// that a text far over the limit (one record of a huge origin identifier) is never made.
std::optional<std::string> FormatScriptsExecutionDetailsWithin(const ScriptsExecutionDetails& details,
                                                               std::size_t limit);

}  // namespace identical
