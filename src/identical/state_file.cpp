#include "identical/state_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <chrono>
#include <limits>

#include "support/format/format.h"
#include "safefs/tree.h"
#include "safefs/safefile.h"
#include "safefs/trust.h"
#include "support/io/fd.h"
#include "support/io/io.h"
#include "support/paths/paths.h"

namespace identical {

namespace {

// How long a caller that names no deadline waits for the lock.
constexpr std::chrono::seconds kDefaultLockWait{10};

errors::Error pathError(std::string_view operation, std::string_view path, int errnum) {
  return errors::SysError(std::string(operation) + " " + std::string(path), errnum);
}

std::string baseName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Replaces `name` in the open folder `folder` by `text` through a temporary beside it (see
// WriteStateFile). `current` is the replaced file when it is open (its owner and permissions carry
// over).
errors::Error writeIn(int folder, const std::string& path, std::string_view text, int current) {
  const std::string name = baseName(path);
  const std::string tempName = name + ".tmp";
  const std::string temporary = path + ".tmp";
  // A temporary left by a writer killed half-way is stale: writers of this path do not overlap.
  ::unlinkat(folder, tempName.c_str(), 0);
  io::UniqueFd fd(::openat(folder, tempName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!fd) return pathError("open", temporary, errno);

  errors::Error err;
  struct stat old {};
  if (current >= 0 && ::fstat(current, &old) == 0) {
    // The replacement takes the place of the old file, so it takes its owner and permissions too.
    // Only a privileged process may give a file away; when that fails the content still counts
    // more than the owner, so the failure is not reported.
    if (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) {
      [[maybe_unused]] const int owned = ::fchown(fd.get(), old.st_uid, old.st_gid);
    }
    if (::fchmod(fd.get(), old.st_mode & 07777) != 0) err = pathError("chmod", temporary, errno);
  }
  if (!err) {
    if (int e = io::WriteAll(fd.get(), text)) err = pathError("write", temporary, e);
  }
  if (!err && ::fsync(fd.get()) != 0) err = pathError("fsync", temporary, errno);
  if (!err && fd.close() != 0) err = pathError("close", temporary, errno);
  if (!err && ::renameat(folder, tempName.c_str(), folder, name.c_str()) != 0) {
    err = pathError("rename", temporary, errno);
  }
  if (err) {
    ::unlinkat(folder, tempName.c_str(), 0);
    return err;
  }
  // Make the rename itself durable; the content is already safe either way.
  io::UniqueFd synced(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (synced) ::fsync(synced.get());
  return {};
}

// The lock file holds the number of rewrites of the state file so far, as this many decimal
// digits: a writer that finds it as it left it knows that nobody has written since.
constexpr std::size_t kGenerationDigits = 20;

std::uint64_t readGeneration(int lock) {
  char text[kGenerationDigits] = {};
  const ssize_t n = ::pread(lock, text, sizeof text, 0);
  std::uint64_t generation = 0;
  if (n > 0) std::from_chars(text, text + n, generation);
  return generation;
}

// The state file held for one read, change and rewrite: its folder, the lock (held until this is
// destroyed), the file itself, its records and the generation found in the lock file. `unreadable`
// says why there are no records when the content was not a list of them (or more than the cap).
struct Held {
  io::UniqueFd folder;
  io::UniqueFd lock;
  io::UniqueFd state;
  ScriptsExecutionDetails records;
  errors::Error unreadable;
  std::uint64_t generation = 0;
};

errors::Result<Held> hold(const std::string& statePath, const StateAccess& access) {
  Held held;
  // The folder is normally the script base folder, but tasks whose scripts live in a user's home
  // never create it. Root keeps the file only in a folder that root alone controls, and works in
  // it through the descriptor opened here.
  auto folder = safefs::OpenTrustedFolder(paths::Dir(statePath), 0700);
  if (!folder) return folder.Err();
  held.folder = std::move(folder->dir);
  const std::string name = baseName(statePath);

  // Neither the lock file nor the state file may hold the task up: a FIFO, a device or a link in
  // their place is refused, and the lock is waited for only until the deadline.
  const std::string lockPath = statePath + std::string(kStateLockSuffix);
  auto lock = safefs::OpenRegularFile(held.folder.get(), name + std::string(kStateLockSuffix), lockPath,
                                      O_RDWR | O_CREAT, 0666);
  if (!lock) return lock.Err();
  held.lock = std::move(*lock);
  if (auto err = safefs::LockBefore(held.lock.get(), lockPath, access.lockDeadline, access.interruptFd)) return err;
  held.generation = readGeneration(held.lock.get());
  auto state = safefs::OpenRegularFile(held.folder.get(), name, statePath, O_RDWR | O_CREAT, 0666);
  if (!state) return state.Err();
  held.state = std::move(*state);
  const auto content = safefs::ReadAtMost(held.state.get(), statePath, access.maxBytes);
  if (!content) return content.Err();
  // More than the cap is a state file gone wrong, not a list of records (a record takes about 200
  // bytes). Unreadable content would otherwise fail every later run of every script: a decision
  // starts afresh on it.
  if (!*content) {
    held.unreadable = format::Errorf("larger than %d bytes", static_cast<long long>(access.maxBytes));
  } else if (auto parsed = ParseScriptsExecutionDetails(**content)) {
    held.records = std::move(*parsed);
  } else {
    held.unreadable = parsed.Err();
  }
  return held;
}

// Rewrites the held file with its records, unless that would take it past the cap, and counts the
// rewrite in `held.generation`. The count goes up before the content changes: a change that nobody can
// tell from the count is never made (a failed count fails the rewrite).
errors::Error rewrite(Held& held, const std::string& statePath, std::size_t maxBytes) {
  const std::optional<std::string> text = FormatScriptsExecutionDetailsWithin(held.records, maxBytes);
  if (!text) {
    return format::Errorf("state file %s would hold more than %d bytes: not written, its records stay as they were",
                       statePath, static_cast<long long>(maxBytes));
  }
  char count[kGenerationDigits + 1];
  std::snprintf(count, sizeof count, "%020llu", static_cast<unsigned long long>(held.generation + 1));
  if (::pwrite(held.lock.get(), count, kGenerationDigits, 0) != static_cast<ssize_t>(kGenerationDigits)) {
    return pathError("write", statePath + std::string(kStateLockSuffix), errno == 0 ? EIO : errno);
  }
  ++held.generation;
  return writeIn(held.folder.get(), statePath, *text, held.state.get());
}

ScriptsExecutionDetails::iterator findOrigin(ScriptsExecutionDetails& records, std::string_view originID) {
  return std::find_if(records.begin(), records.end(),
                      [originID](const ScriptExecutionDetails& r) { return r.OriginID == originID; });
}

}  // namespace

bool ApplyIdenticalOutputRule(ScriptsExecutionDetails& records, std::string_view digest,
                              const IdenticalOutputTask& task) {
  // The counter of a new cycle, one below the task's. The lowest counter a task can carry wraps
  // round to the highest instead of overflowing; either way every such output is sent.
  const std::int64_t sendLeft = static_cast<std::int64_t>(static_cast<std::uint64_t>(task.sendCounter) - 1);
  for (auto& record : records) {
    if (record.OriginID != task.originID) continue;
    if (record.HashOfOutput == digest) {
      if (record.ActualSendIdenticalCounter > 0) {
        --record.ActualSendIdenticalCounter;
        return true;
      }
      if (record.ActualSuppressIdenticalCounter > 0) {
        --record.ActualSuppressIdenticalCounter;
        return false;
      }
    } else {
      record.HashOfOutput = std::string(digest);
    }
    // A changed output, or the end of a cycle: this output is the first sent of a new cycle.
    record.ActualSendIdenticalCounter = sendLeft;
    record.ActualSuppressIdenticalCounter = task.suppressCounter;
    return true;
  }
  records.push_back(ScriptExecutionDetails{std::string(task.originID), std::string(digest), sendLeft,
                                           task.suppressCounter});
  return true;
}

errors::Error WriteStateFile(const ScriptsExecutionDetails& records, const std::string& path) {
  const std::string folderPath = paths::Dir(path);
  io::UniqueFd folder(::open(folderPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return pathError("open", folderPath, errno);
  const auto current = safefs::OpenRegularFile(folder.get(), baseName(path), path, O_RDONLY, 0);
  return writeIn(folder.get(), path, FormatScriptsExecutionDetails(records), current ? current->get() : -1);
}

std::chrono::steady_clock::time_point DefaultLockDeadline() {
  return std::chrono::steady_clock::now() + kDefaultLockWait;
}

errors::Result<bool> DecideIdenticalOutput(const std::string& statePath, std::string_view digest,
                                           const IdenticalOutputTask& task, const StateAccess& access,
                                           std::optional<SentOutput>* sent) {
  if (sent) sent->reset();
  auto holding = hold(statePath, access);
  if (!holding) return holding.Err();
  Held& held = *holding;

  std::optional<ScriptExecutionDetails> before;
  if (auto found = findOrigin(held.records, task.originID); found != held.records.end()) before = *found;
  const bool send = ApplyIdenticalOutputRule(held.records, digest, task);
  const errors::Error writeErr = rewrite(held, statePath, access.maxBytes);
  if (!writeErr && send && sent) {
    *sent = SentOutput{*findOrigin(held.records, task.originID), std::move(before), held.generation};
  }
  if (held.unreadable) {
    if (writeErr) {
      return format::Errorf("state file %s is not a list of records (%v); replacing it failed: %v", statePath,
                         held.unreadable, writeErr);
    }
    return format::Errorf("state file %s is not a list of records (%v); replaced by a fresh one", statePath,
                       held.unreadable);
  }
  if (writeErr) return writeErr;
  return send;
}

errors::Error TakeBackSentOutput(const std::string& statePath, const SentOutput& sent, const StateAccess& access) {
  auto holding = hold(statePath, access);
  if (!holding) return holding.Err();
  Held& held = *holding;
  if (held.unreadable) {
    return format::Errorf("state file %s is not a list of records (%v); nothing taken back", statePath,
                       held.unreadable);
  }
  const auto found = findOrigin(held.records, sent.written.OriginID);
  if (found == held.records.end() || found->HashOfOutput != sent.written.HashOfOutput) return {};
  if (held.generation == sent.generation) {
    // Nobody has written since: the record goes back to what it was.
    if (sent.before) {
      *found = *sent.before;
    } else {
      held.records.erase(found);
    }
  } else {
    // Other tasks have been decided since, maybe on this output as if it had been sent (even when
    // the record looks as it was left, other outputs may have come and gone): their counts stand,
    // and the output that never arrived is owed to the broker as the next one sent.
    std::int64_t& sendLeft = found->ActualSendIdenticalCounter;
    if (sendLeft < 0) sendLeft = 0;
    if (sendLeft < std::numeric_limits<std::int64_t>::max()) ++sendLeft;
  }
  return rewrite(held, statePath, access.maxBytes);
}

}  // namespace identical
