#pragma once

// File steps that cannot hang on whatever was put in place of a file: a FIFO (an open that blocks
// until a writer comes), a link to a device such as /dev/zero (a read without end), or a lock that
// another process holds for good.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "support/errors/error.h"
#include "support/errors/result.h"
#include "support/io/fd.h"

namespace safefs {

/// Opens `name` in the folder `dir` (AT_FDCWD: relative to the working folder) with `flags`
/// (O_RDONLY, O_RDWR, O_CREAT, ...; `mode` for a new file) and never blocks: O_NOFOLLOW and
/// O_NONBLOCK are added, and only a regular file is kept. Errors: "open <shown>: <system text>"
/// (a link: "Too many levels of symbolic links"), or "open <shown>: not a regular file".
errors::Result<io::UniqueFd> OpenRegularFile(int dir, const std::string& name, const std::string& shown, int flags,
                                             mode_t mode);

/// The content of `fd` from its current offset to its end, at most `limit` bytes; no content
/// (nullopt) for a file that holds more (the caller treats it as unreadable content). Errors:
/// "read <shown>: <system text>".
errors::Result<std::optional<std::string>> ReadAtMost(int fd, const std::string& shown, std::size_t limit);

/// Takes an exclusive flock on `fd` (a shared one with `shared`), trying without blocking with a
/// short backoff (1 ms doubling up to 50 ms) until `deadline`, or until `interruptFd` (when not
/// -1) becomes readable. Errors:
/// "lock <shown>: still held by another process at the deadline", "lock <shown>: waiting
/// stopped, the plugin is ending", or the lock's own error.
errors::Error LockBefore(int fd, const std::string& shown, std::chrono::steady_clock::time_point deadline,
                         int interruptFd = -1, bool shared = false);

}  // namespace safefs
