#pragma once

// The identical-output state file store: the per-script records of model/executionDetails kept in
// one JSON file that outlives the process, read, decided on and rewritten under a lock.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/errors/error.h"
#include "common/errors/result.h"
#include "model/executionDetails.h"

namespace model {

/// The state file's name inside the base folder of script folders.
inline constexpr std::string_view kStateFileName = "scripts_execution_details.json";
/// Suffix of the lock file beside the state file. Writers hold an exclusive lock on it across
/// read, decision and rewrite; it is a file of its own because the state file is replaced by a
/// rename, which would drop a lock held on the replaced file.
inline constexpr std::string_view kStateLockSuffix = ".lock";

/// What the identical-output rule needs of a task: the script's key and its two counters.
struct IdenticalOutputTask {
  std::string_view originID;
  std::int64_t sendCounter = 0;
  std::int64_t suppressCounter = 0;
};

/// Ten seconds from now: how long a caller that names no deadline waits for the state lock.
std::chrono::steady_clock::time_point DefaultLockDeadline();

/// The rule on records in memory: finds the task's record by exact origin identifier, updates or
/// appends it for `digest`, and gives true to send, false to suppress.
bool ApplyIdenticalOutputRule(ScriptsExecutionDetails& records, std::string_view digest,
                              const IdenticalOutputTask& task);

/// The rule over the state file at `statePath`: its folder is made (0700, parents included) when
/// missing, the lock taken, the file created empty when missing (0666 less the creation mask),
/// read, decided on and rewritten atomically. A state that cannot be kept never holds the output
/// back: every failure is an error (for the log) and the caller sends. Content that is not a JSON
/// array of records, or more than 64 MiB of it, is replaced by a fresh file holding the current
/// record, and still reported. Nothing here can hang: when running as root the folder must be one
/// that only root controls (see fsas::OpenTrustedFolder), the lock file and the state file are
/// opened without following a link and without blocking (regular files only), and the lock is
/// waited for until `lockDeadline` or until `interruptFd` (when not -1) becomes readable.
errors::Result<bool> DecideIdenticalOutput(const std::string& statePath, std::string_view digest,
                                           const IdenticalOutputTask& task,
                                           std::chrono::steady_clock::time_point lockDeadline = DefaultLockDeadline(),
                                           int interruptFd = -1);

/// Replaces the content of `path` by the records' indented JSON form, atomically: a temporary
/// file beside it is written, flushed to disk and renamed over the old one, so a reader or a
/// crash sees either the old or the new content. The file keeps its owner and permissions (0666
/// less the creation mask when new). Writers of the same path must not overlap
/// (DecideIdenticalOutput holds the lock around it): they share the temporary file's name, so that
/// a temporary left by a killed writer is reused instead of piling up.
errors::Error WriteStateFile(const ScriptsExecutionDetails& records, const std::string& path);

}  // namespace model
