#include "common/fsas/sweep.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string_view>
#include <vector>

#include "common/fsas/fsas.h"

namespace fsas {

namespace {

constexpr int kMaxDepth = 64;

std::string join(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  return folder.back() == '/' ? folder + name : folder + "/" + name;
}

errors::Error openFolder(int base, const std::string& name, const std::string& shown, io::UniqueFd& out) {
  // O_NONBLOCK: whatever may have been put in place of the folder must not hold the open up.
  out.reset(::openat(base, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!out) return MakePathError("open", shown, errno);
  return {};
}

// The names in a folder, read through a descriptor of its own (the caller's stays usable and its
// reading position untouched). getdents64 straight into a buffer: the stream interface would add
// a status call and two flag calls per folder for nothing.
errors::Error listNames(int folder, const std::string& shown, std::vector<std::string>& names) {
  io::UniqueFd fd(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return MakePathError("open", shown, errno);
  std::vector<char> buffer(32768);
  for (;;) {
    const ssize_t n = ::getdents64(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return MakePathError("read", shown, errno);
    }
    if (n == 0) return {};
    for (ssize_t at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buffer.data() + at);
      const std::string_view name(entry->d_name);
      if (name != "." && name != "..") names.emplace_back(name);
      at += entry->d_reclen;
    }
  }
}

// File systems whose folder link count is two plus the number of folders in it. A folder with a
// count of two then holds no folder at all; elsewhere (btrfs counts 1, some network file systems
// report a constant 2) the count says nothing.
bool linkCountCountsFolders(int fd) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:  // ext2, ext3 and ext4 share it
    case TMPFS_MAGIC:
    case XFS_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
}

errors::Error removeContents(int folder, const std::string& shown, int depth) {
  std::vector<std::string> names;
  if (auto err = listNames(folder, shown, names)) return err;
  errors::Error first;
  for (const std::string& name : names) {
    const std::string here = join(shown, name);
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT && !first) first = MakePathError("stat", here, errno);
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      if (depth >= kMaxDepth) {
        if (!first) first = MakePathError("remove", here, ELOOP);
        continue;
      }
      io::UniqueFd child;
      errors::Error err = openFolder(folder, name, here, child);
      if (!err) err = removeContents(child.get(), here, depth + 1);
      if (!err && ::unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0) err = MakePathError("remove", here, errno);
      if (err && !first) first = err;
      continue;
    }
    if (::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT && !first) {
      first = MakePathError("remove", here, errno);
    }
  }
  return first;
}

}  // namespace

errors::Error CreateLockedFolder(int base, const std::string& shownBase, const std::string& name, mode_t mode,
                                 io::UniqueFd& out) {
  const std::string shown = join(shownBase, name);
  if (::mkdirat(base, name.c_str(), mode) != 0) return MakePathError("mkdir", shown, errno);
  io::UniqueFd folder;
  errors::Error err = openFolder(base, name, shown, folder);
  if (!err) {
    // Nobody else knows the fresh folder yet, so the lock is free; waiting is never needed.
    while (::flock(folder.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      err = MakePathError("lock", shown, errno);
      break;
    }
  }
  if (err) {
    ::unlinkat(base, name.c_str(), AT_REMOVEDIR);
    return err;
  }
  out = std::move(folder);
  return {};
}

errors::Error RemoveContents(int folder, const std::string& shown) { return removeContents(folder, shown, 0); }

errors::Error RemoveFolderTree(int base, const std::string& shownBase, const std::string& name) {
  const std::string shown = join(shownBase, name);
  io::UniqueFd folder;
  if (auto err = openFolder(base, name, shown, folder)) return err;
  if (auto err = removeContents(folder.get(), shown, 0)) return err;
  if (::unlinkat(base, name.c_str(), AT_REMOVEDIR) != 0) return MakePathError("remove", shown, errno);
  return {};
}

SweepReport SweepUnlockedFolders(int base, const std::string& shownBase, std::string_view prefix,
                                 std::chrono::seconds minAge, const struct stat* baseFacts) {
  SweepReport report;
  // Only folders are swept, so a base folder known to hold none needs no reading. The facts come
  // from the walk that opened it, just before: a folder made since then is younger than any
  // sensible minAge, and only root (no other account can write in the base) could put an older one
  // there.
  if (baseFacts != nullptr && S_ISDIR(baseFacts->st_mode) && baseFacts->st_nlink == 2 && minAge.count() > 0 &&
      linkCountCountsFolders(base)) {
    return report;
  }
  std::vector<std::string> names;
  if (auto err = listNames(base, shownBase, names)) {
    report.firstError = err;
    return report;
  }
  const std::time_t now = std::time(nullptr);
  for (const std::string& name : names) {
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string shown = join(shownBase, name);
    struct stat st {};
    if (::fstatat(base, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (st.st_uid != ::geteuid()) continue;
    if (now - st.st_mtime < minAge.count()) continue;
    io::UniqueFd folder;
    if (openFolder(base, name, shown, folder)) continue;
    if (::flock(folder.get(), LOCK_EX | LOCK_NB) != 0) continue;  // a live task's, or another sweep's
    errors::Error err = removeContents(folder.get(), shown, 0);
    if (!err && ::unlinkat(base, name.c_str(), AT_REMOVEDIR) != 0) err = MakePathError("remove", shown, errno);
    if (err) {
      if (!report.firstError) report.firstError = err;
      continue;
    }
    ++report.removed;
  }
  return report;
}

}  // namespace fsas
