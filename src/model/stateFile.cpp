#include "model/stateFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "common/fmt/format.h"
#include "common/fsas/fsas.h"
#include "common/fsas/safefile.h"
#include "common/fsas/trust.h"
#include "common/io/fd.h"
#include "common/io/io.h"
#include "common/runtime/util/util.h"

namespace model {

namespace {

// Reading more than this is a state file gone wrong, not a list of records (a record takes about
// 200 bytes): such a file is rebuilt like any other unreadable content.
constexpr std::size_t kMaxStateBytes = std::size_t{64} << 20;
// How long a caller that names no deadline waits for the lock.
constexpr std::chrono::seconds kDefaultLockWait{10};

errors::Error pathError(std::string_view operation, std::string_view path, int errnum) {
  return errors::SysError(std::string(operation) + " " + std::string(path), errnum);
}

std::string baseName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Replaces `name` in the open folder `folder` through a temporary beside it (see WriteStateFile).
// `current` is the replaced file when it is open (its owner and permissions carry over).
errors::Error writeIn(int folder, const std::string& path, const ScriptsExecutionDetails& records, int current) {
  const std::string text = FormatScriptsExecutionDetails(records);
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
  const std::string folderPath = util::Dir(path);
  io::UniqueFd folder(::open(folderPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return pathError("open", folderPath, errno);
  io::UniqueFd current;
  (void)fsas::OpenRegularFile(folder.get(), baseName(path), path, O_RDONLY, 0, current);
  return writeIn(folder.get(), path, records, current.get());
}

std::chrono::steady_clock::time_point DefaultLockDeadline() { return std::chrono::steady_clock::now() + kDefaultLockWait; }

errors::Result<bool> DecideIdenticalOutput(const std::string& statePath, std::string_view digest,
                                           const IdenticalOutputTask& task,
                                           std::chrono::steady_clock::time_point lockDeadline, int interruptFd) {
  // The folder is normally the script base folder, but tasks whose scripts live in a user's home
  // never create it. Root keeps the file only in a folder that root alone controls, and works in
  // it through the descriptor opened here.
  io::UniqueFd folder;
  if (auto err = fsas::OpenTrustedFolder(util::Dir(statePath), 0700, folder)) return err;
  const std::string name = baseName(statePath);

  // Neither the lock file nor the state file may hold the task up: a FIFO, a device or a link in
  // their place is refused, and the lock is waited for only until the deadline.
  const std::string lockPath = statePath + std::string(kStateLockSuffix);
  io::UniqueFd lock;
  if (auto err = fsas::OpenRegularFile(folder.get(), name + std::string(kStateLockSuffix), lockPath,
                                       O_RDWR | O_CREAT, 0666, lock)) {
    return err;
  }
  if (auto err = fsas::LockBefore(lock.get(), lockPath, lockDeadline, interruptFd)) return err;
  io::UniqueFd state;
  if (auto err = fsas::OpenRegularFile(folder.get(), name, statePath, O_RDWR | O_CREAT, 0666, state)) return err;
  std::string content;
  bool tooLarge = false;
  if (auto err = fsas::ReadAtMost(state.get(), statePath, kMaxStateBytes, content, tooLarge)) return err;

  // Unreadable content would otherwise fail every later run of every script: start afresh.
  errors::Error parseErr;
  ScriptsExecutionDetails records;
  if (tooLarge) {
    parseErr = fmt::Errorf("larger than %d bytes", static_cast<long long>(kMaxStateBytes));
  } else if (auto parsed = ParseScriptsExecutionDetails(content)) {
    records = std::move(*parsed);
  } else {
    parseErr = parsed.Err();
  }
  std::string().swap(content);
  const bool send = ApplyIdenticalOutputRule(records, digest, task);
  const errors::Error writeErr = writeIn(folder.get(), statePath, records, state.get());
  if (parseErr) {
    if (writeErr) {
      return fmt::Errorf("state file %s is not a list of records (%v); replacing it failed: %v", statePath, parseErr,
                         writeErr);
    }
    return fmt::Errorf("state file %s is not a list of records (%v); replaced by a fresh one", statePath, parseErr);
  }
  if (writeErr) return writeErr;
  return send;
}

}  // namespace model
