#pragma once

// The identical-output state file store: the per-script records of model/executionDetails kept in
// one JSON file that outlives the process, read, decided on and rewritten under a lock.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/errors/error.h"
#include "support/errors/result.h"
#include "identical/execution_details.h"

namespace identical {

/// The state file's name inside the base folder of script folders.
inline constexpr std::string_view kStateFileName = "scripts_execution_details.json";
/// Suffix of the lock file beside the state file. Writers hold an exclusive lock on it across
/// read, decision and rewrite; it is a file of its own because the state file is replaced by a
/// rename, which would drop a lock held on the replaced file. It holds the count of rewrites
/// (twenty decimal digits), so that a writer can tell whether anybody has written since it did.
inline constexpr std::string_view kStateLockSuffix = ".lock";

/// What the identical-output rule needs of a task: the script's key and its two counters.
struct IdenticalOutputTask {
  std::string_view originID;
  std::int64_t sendCounter = 0;
  std::int64_t suppressCounter = 0;
};

/// The most a state file may hold. A reader takes a larger file as unreadable content; no writer
/// makes one: a change that would take the file past it is not written.
inline constexpr std::size_t kMaxStateFileBytes = std::size_t{64} << 20;

/// Ten seconds from now: how long a caller that names no deadline waits for the state lock.
std::chrono::steady_clock::time_point DefaultLockDeadline();

/// How a call works on the state file: it waits for the lock until `lockDeadline`, or until
/// `interruptFd` (when not -1) becomes readable, and neither reads nor writes a file of more than
/// `maxBytes` (lowered by tests).
struct StateAccess {
  std::chrono::steady_clock::time_point lockDeadline = DefaultLockDeadline();
  int interruptFd = -1;
  std::size_t maxBytes = kMaxStateFileBytes;
};

/// What a decision to send wrote, kept until the answer is known to have gone out whole: the
/// task's record as written, as it was before (none: the decision appended it), and the count of
/// rewrites of the state file that this one made (kept in the lock file).
struct SentOutput {
  ScriptExecutionDetails written;
  std::optional<ScriptExecutionDetails> before;
  std::uint64_t generation = 0;
};

/// The rule on records in memory: finds the task's record by exact origin identifier, updates or
/// appends it for `digest`, and gives true to send, false to suppress.
bool ApplyIdenticalOutputRule(ScriptsExecutionDetails& records, std::string_view digest,
                              const IdenticalOutputTask& task);

/// The rule over the state file at `statePath`: its folder is made (0700, parents included) when
/// missing, the lock taken, the file created empty when missing (0666 less the creation mask),
/// read, decided on and rewritten atomically. A state that cannot be kept never holds the output
/// back: every failure is an error (for the log) and the caller sends. Content that is not a JSON
/// array of records, or more than `access.maxBytes` of it, is replaced by a fresh file holding the
/// current record, and still reported. A decision whose file would hold more than
/// `access.maxBytes` is not written (an error; the records already there stay). Nothing here can
/// hang: when running as root the folder must be one that only root controls (see
/// safefs::OpenTrustedFolder), the lock file and the state file are opened without following a
/// link and without blocking (regular files only), and the lock is waited for as `access` says.
///
/// The decision counts at once, so that tasks of the same script running side by side see each
/// other's outputs; the lock is not held beyond this call. When the file now counts this output
/// as sent, `sent` (when given) receives what was written, for TakeBackSentOutput should the
/// answer not reach the broker whole; otherwise it is left empty.
errors::Result<bool> DecideIdenticalOutput(const std::string& statePath, std::string_view digest,
                                           const IdenticalOutputTask& task, const StateAccess& access = {},
                                           std::optional<SentOutput>* sent = nullptr);

/// Undoes a decision to send whose answer did not reach the broker whole, so that the next
/// identical output is sent, without undoing what other tasks decided since. Under the lock: when
/// nobody has rewritten the file since, the record is put back as it was before (removed when it
/// was appended); otherwise a record that still holds this output gets one more output to send
/// (other tasks may have counted on this one as sent: they suppressed, or sent the next of a
/// cycle), and a record that now holds another output, or none, is left alone (that output is not
/// held back anyway). Unreadable content is left as it is. Errors are for the log.
errors::Error TakeBackSentOutput(const std::string& statePath, const SentOutput& sent, const StateAccess& access);

/// Replaces the content of `path` by the records' indented JSON form, atomically: a temporary
/// file beside it is written, flushed to disk and renamed over the old one, so a reader or a
/// crash sees either the old or the new content. The file keeps its owner and permissions (0666
/// less the creation mask when new); no cap is applied, and the rewrite is not counted in the lock
/// file (for tests and repairs, not beside running tasks). Writers of the same path must not
/// overlap (DecideIdenticalOutput and TakeBackSentOutput hold the lock around it): they share the
/// temporary file's name, so that a temporary left by a killed writer is reused instead of piling
/// up.
errors::Error WriteStateFile(const ScriptsExecutionDetails& records, const std::string& path);

}  // namespace identical
