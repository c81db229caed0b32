#include "model/stateFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/fmt/format.h"
#include "common/fsas/fsas.h"
#include "common/io/fd.h"
#include "common/io/io.h"
#include "common/runtime/util/util.h"

namespace model {

namespace {

// Reading more than this is a state file gone wrong, not a list of records.
constexpr std::size_t kMaxStateBytes = std::size_t{1} << 30;

errors::Error pathError(std::string_view operation, std::string_view path, int errnum) {
  return errors::SysError(std::string(operation) + " " + std::string(path), errnum);
}

// An exclusive lock on a lock file, held until destruction. Locks belong to the open file
// description, so two descriptors of one process exclude each other as two processes do.
class FileLock {
 public:
  errors::Error Acquire(const std::string& path) {
    io::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (!fd) return pathError("open", path, errno);
    while (::flock(fd.get(), LOCK_EX) != 0) {
      if (errno != EINTR) return pathError("lock", path, errno);
    }
    fd_ = std::move(fd);
    return {};
  }

 private:
  io::UniqueFd fd_;
};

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

errors::Error CreateFileIfNotExist(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 || errno != ENOENT) return {};
  io::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!fd && errno != EEXIST) return pathError("open", path, errno);
  return {};
}

errors::Error WriteStateFile(const ScriptsExecutionDetails& records, const std::string& path) {
  const std::string text = FormatScriptsExecutionDetails(records);
  const std::string temporary = path + ".tmp";
  // A temporary left by a writer killed half-way is stale: writers of this path do not overlap.
  ::unlink(temporary.c_str());
  io::UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!fd) return pathError("open", temporary, errno);

  errors::Error err;
  struct stat old {};
  if (::stat(path.c_str(), &old) == 0) {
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
  if (!err && ::rename(temporary.c_str(), path.c_str()) != 0) err = pathError("rename", temporary, errno);
  if (err) {
    ::unlink(temporary.c_str());
    return err;
  }
  // Make the rename itself durable; the content is already safe either way.
  io::UniqueFd folder(::open(util::Dir(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder) ::fsync(folder.get());
  return {};
}

errors::Result<bool> DecideIdenticalOutput(const std::string& statePath, std::string_view digest,
                                           const IdenticalOutputTask& task) {
  // The folder is normally the script base folder, but tasks whose scripts live in a user's home
  // never create it.
  if (auto err = fsas::Tree().MkdirAll(util::Dir(statePath), 0700)) return err;
  FileLock lock;
  if (auto err = lock.Acquire(statePath + std::string(kStateLockSuffix))) return err;
  if (auto err = CreateFileIfNotExist(statePath)) return err;
  auto content = io::ReadFile(statePath, kMaxStateBytes);
  if (!content) return content.Err();

  // Unreadable content would otherwise fail every later run of every script: start afresh.
  auto parsed = ParseScriptsExecutionDetails(*content);
  const errors::Error parseErr = parsed.Err();
  ScriptsExecutionDetails records = parsed ? std::move(*parsed) : ScriptsExecutionDetails{};
  const bool send = ApplyIdenticalOutputRule(records, digest, task);
  const errors::Error writeErr = WriteStateFile(records, statePath);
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
