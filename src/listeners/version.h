#pragma once

// The interpreter version check: a probe script run through the task's own interpreter and
// arguments, whose output up to its first '.' is the installed major version.

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/errors/error.h"
#include "common/users/passwd.h"
#include "listeners/command.h"
#include "model/executorsList.h"
#include "resourceModel/tasking/messages.h"

namespace listeners {

/// The error of a probe whose output holds no readable major version.
inline constexpr std::string_view kVersionUnreadable = "could not fetch version while script execution";

/// versionComparison for a task whose script folder lies in `user`'s home (preparation handed
/// the user on): the probe file is written with the user's file-system identity and the probe
/// runs with the user's identity and the user's fixed environment, since the user can replace
/// the file between the write and the start. Without a user it is versionComparison.
VersionCheck versionComparison(const model::Executor& executor, const tasking::ScriptPluginInputMessage& task,
                               const std::optional<users::User>& user);
/// oldVersionComparison with the same rule for `user`.
VersionCheck oldVersionComparison(const model::Executor& executor, const tasking::ScriptPluginInputMessage& task,
                                  const std::optional<users::User>& user);

/// Reads the major version from a probe's output: the text before the first '.' (all of it when
/// there is none) as a decimal integer with an optional sign and nothing else, not even a line
/// feed. Gives false when it does not read (or does not fit 64 bits).
bool parseMajorVersion(std::string_view probeOutput, std::int64_t& out);

}  // namespace listeners
