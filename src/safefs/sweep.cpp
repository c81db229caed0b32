#include "safefs/sweep.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <optional>
#include <string_view>
#include <vector>

#include "safefs/tree.h"
#include "safefs/safefile.h"

namespace safefs {

bool RemovalBounds::Over() const {
  return std::chrono::steady_clock::now() >= deadline || (stop && stop());
}

namespace {

constexpr int kMaxDepth = 64;
// Entries removed between two looks at the bounds: a look at a pending signal is a system call.
constexpr std::size_t kEntriesPerLook = 32;

std::string join(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  return folder.back() == '/' ? folder + name : folder + "/" + name;
}

errors::Result<io::UniqueFd> openFolder(int base, const std::string& name, const std::string& shown) {
  // O_NONBLOCK: whatever may have been put in place of the folder must not hold the open up.
  io::UniqueFd folder(::openat(base, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!folder) return MakePathError("open", shown, errno);
  return folder;
}

// Where a file lies: its device and the mount it was reached through. A bind mount of a folder of
// the same file system has the device of the folder it is mounted on, so only the mount tells it.
struct Place {
  dev_t dev = 0;
  std::uint64_t mount = 0;
  bool mountKnown = false;
};

// The place of a statx result that asked for STATX_MNT_ID.
Place placeIn(const struct statx& stx) {
  return Place{makedev(stx.stx_dev_major, stx.stx_dev_minor), stx.stx_mnt_id, (stx.stx_mask & STATX_MNT_ID) != 0};
}

bool samePlace(const Place& a, const Place& b) {
  return a.dev == b.dev && (!a.mountKnown || !b.mountKnown || a.mount == b.mount);
}

// Where `name` of `dir` lies, or nothing with errno set. The device and the mount are the VFS's
// own: with AT_STATX_DONT_SYNC the file system of a foreign mount (a network one that no longer
// answers, say) is not asked for anything.
std::optional<Place> placeOf(int dir, const char* name, int flags) {
  struct statx stx {};
  if (::statx(dir, name, flags | AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_STATX_DONT_SYNC,
              STATX_TYPE | STATX_MNT_ID, &stx) != 0) {
    return std::nullopt;
  }
  return placeIn(stx);
}

// The mount points the kernel lists for this process (field 5 of /proc/self/mountinfo, blanks and
// the like written as octal escapes).
bool listedAsMountPoint(const std::string& path) {
  std::ifstream in("/proc/self/mountinfo");
  if (!in) return true;  // cannot tell: taken as one, so it is left alone
  std::string line;
  while (std::getline(in, line)) {
    std::size_t at = 0;
    for (int field = 0; field < 4 && at != std::string::npos; ++field) {
      at = line.find(' ', at);
      if (at != std::string::npos) ++at;
    }
    if (at == std::string::npos) continue;
    const std::string raw = line.substr(at, line.find(' ', at) - at);
    std::string point;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\\' && i + 3 < raw.size()) {
        point += static_cast<char>(std::stoi(raw.substr(i + 1, 3), nullptr, 8));
        i += 3;
      } else {
        point += raw[i];
      }
    }
    if (point == path) return true;
  }
  return false;
}

// True when the folder open as `fd` lies on `home`'s file system and mount. Kernels before 5.8
// give no mount id; the mount table then says whether the folder is a mount point.
bool onSamePlace(int fd, const Place& home) {
  const std::optional<Place> here = placeOf(fd, "", AT_EMPTY_PATH);
  if (!here) return false;
  if (here->dev != home.dev) return false;
  if (here->mountKnown && home.mountKnown) return here->mount == home.mount;
  std::string path(PATH_MAX, '\0');
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), path.data(), path.size());
  if (n <= 0) return false;
  path.resize(static_cast<std::size_t>(n));
  return !listedAsMountPoint(path);
}

// One removal's running state: the bounds, looked at every few entries, and the report.
struct Walk {
  const RemovalBounds& bounds;
  RemovalReport& report;
  Place home;
  std::size_t seen = 0;

  bool over() {
    if (report.stopped) return true;
    if (seen++ % kEntriesPerLook == 0 && bounds.Over()) report.stopped = true;
    return report.stopped;
  }
  void leave(const errors::Error& why) {
    ++report.left;
    if (!report.firstError) report.firstError = why;
  }
  void leaveMountPoint(const std::string& shown) {
    ++report.left;
    report.mountPoints.push_back(shown);
  }
};

void removeIn(int folder, const std::string& shown, int depth, Walk& w);

// Removes the entry `name` of `folder`; a folder with what is in it.
void removeEntry(int folder, const std::string& shown, const char* name, unsigned char type, int depth, Walk& w) {
  const std::string here = join(shown, name);
  if (type == DT_DIR || type == DT_UNKNOWN) {
    // O_PATH: what is mounted here is not opened before its place is known (removeIn opens the
    // folder for reading once it is known to be on the same file system).
    io::UniqueFd child(::openat(folder, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (child) {
      if (!onSamePlace(child.get(), w.home)) return w.leaveMountPoint(here);
      if (depth >= kMaxDepth) return w.leave(MakePathError("remove", here, ELOOP));
      const std::size_t leftBefore = w.report.left;
      removeIn(child.get(), here, depth + 1, w);
      if (w.report.stopped) return;
      if (::unlinkat(folder, name, AT_REMOVEDIR) != 0 && errno != ENOENT) {
        // A folder whose contents stayed says so already; its own failure adds itself to the count.
        const errors::Error err = MakePathError("remove", here, errno);
        if (w.report.left > leftBefore) {
          ++w.report.left;
        } else {
          w.leave(err);
        }
      }
      return;
    }
    if (errno == ENOENT) return;
    // A link, or anything else that is not a folder: removed as an entry below.
    if (errno != ENOTDIR && errno != ELOOP) return w.leave(MakePathError("open", here, errno));
  }
  if (::unlinkat(folder, name, 0) == 0 || errno == ENOENT) return;
  const int e = errno;
  if (e == EBUSY) {
    if (const std::optional<Place> place = placeOf(folder, name, 0); place && !samePlace(*place, w.home)) {
      return w.leaveMountPoint(here);
    }
  }
  // EISDIR: made a folder since it was read; the next sweep takes it as one.
  w.leave(MakePathError("remove", here, e));
}

// Reads the folder in pieces and removes as it reads, so that a folder of millions of entries
// neither needs their names in memory nor a whole listing before the first removal. Whether the
// reading still returns names that follow removed ones is the file system's affair; when a pass
// removed everything it met, the folder is read once more from the start for what it may have
// missed.
void removeIn(int folder, const std::string& shown, int depth, Walk& w) {
  io::UniqueFd reader(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!reader) return w.leave(MakePathError("open", shown, errno));
  std::vector<char> buffer(16384);
  for (int pass = 0; pass < 3; ++pass) {
    const std::size_t leftBefore = w.report.left;
    std::size_t met = 0;
    for (;;) {
      const ssize_t n = ::getdents64(reader.get(), buffer.data(), buffer.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return w.leave(MakePathError("read", shown, errno));
      }
      if (n == 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* entry = reinterpret_cast<const struct dirent64*>(buffer.data() + at);
        at += entry->d_reclen;
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        if (w.over()) return;
        ++met;
        removeEntry(folder, shown, entry->d_name, entry->d_type, depth, w);
        if (w.report.stopped) return;
      }
    }
    if (met == 0 || w.report.left > leftBefore) return;
    if (::lseek(reader.get(), 0, SEEK_SET) != 0) return;
  }
}

// Removes the folder `name` of `base`, open as `folder`, with what is in it. `knownBase` is where
// `base` lies when the caller has looked already.
RemovalReport removeOpened(int base, const std::string& shown, const std::string& name, int folder,
                           const RemovalBounds& bounds, const RemoveFolderStep& removeFolder,
                           const std::optional<Place>& knownBase = std::nullopt) {
  RemovalReport report;
  Walk w{bounds, report, {}};
  const std::optional<Place> basePlace = knownBase ? knownBase : placeOf(base, "", AT_EMPTY_PATH);
  if (!basePlace) {
    w.leave(MakePathError("stat", shown, errno));
    return report;
  }
  if (!onSamePlace(folder, *basePlace)) {
    w.leaveMountPoint(shown);
    return report;
  }
  w.home = *basePlace;
  removeIn(folder, shown, 0, w);
  if (report.stopped) return report;
  const int rc = removeFolder ? removeFolder(base, name) : ::unlinkat(base, name.c_str(), AT_REMOVEDIR);
  if (rc == 0 || errno == ENOENT) {
    report.gone = true;
  } else if (errno == EBUSY) {
    w.leaveMountPoint(shown);  // something was mounted on it since it was opened
  } else if (report.left > 0) {
    ++report.left;
  } else {
    w.leave(MakePathError("remove", shown, errno));
  }
  return report;
}

// Gives `visit` the names in a folder piece by piece as they are read, through a descriptor of its
// own (the caller's stays usable and its reading position untouched), until `visit` says to stop
// (false): a folder of millions of names (a user's own folder may be one) needs neither their names
// in memory nor a whole listing before the first look at the bounds. getdents64 straight into a
// buffer: the stream interface would add a status call and two flag calls per folder for nothing.
// Removing entries between two reads may make the reading miss some; the next sweep sees them.
errors::Error forEachName(int folder, const std::string& shown, const std::function<bool(const std::string&)>& visit) {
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
      at += entry->d_reclen;
      const std::string_view name(entry->d_name);
      if (name == "." || name == "..") continue;
      if (!visit(std::string(name))) return {};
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

int tryLock(int fd, int operation) {
  int rc;
  do {
    rc = ::flock(fd, operation | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

}  // namespace

errors::Result<io::UniqueFd> CreateLockedFolder(int base, const std::string& shownBase, const std::string& name,
                                                mode_t mode, std::chrono::steady_clock::time_point deadline,
                                                int interruptFd, const std::function<int()>& makeFolder) {
  const std::string shown = join(shownBase, name);
  // The base folder's shared lock, held until the new folder is locked too (it goes with this
  // descriptor): a sweep takes it exclusively first, so it never meets the folder unlocked.
  io::UniqueFd guard(::openat(base, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!guard) return MakePathError("open", shownBase, errno);
  if (auto err = LockBefore(guard.get(), shownBase, deadline, interruptFd, true)) return err;
  const int made = makeFolder ? makeFolder() : ::mkdirat(base, name.c_str(), mode);
  if (made != 0) return MakePathError("mkdir", shown, errno);
  auto folder = openFolder(base, name, shown);
  errors::Error err = folder.Err();
  // Nobody else can lock the fresh folder yet (sweeps are held off), so waiting is never needed.
  if (!err && tryLock(folder->get(), LOCK_EX) != 0) err = MakePathError("lock", shown, errno);
  if (err) {
    ::unlinkat(base, name.c_str(), AT_REMOVEDIR);
    return err;
  }
  return std::move(*folder);
}

RemovalReport RemoveContents(int folder, const std::string& shown, const RemovalBounds& bounds) {
  RemovalReport report;
  Walk w{bounds, report, {}};
  const std::optional<Place> home = placeOf(folder, "", AT_EMPTY_PATH);
  if (!home) {
    w.leave(MakePathError("stat", shown, errno));
    return report;
  }
  w.home = *home;
  removeIn(folder, shown, 0, w);
  report.gone = !report.stopped && report.left == 0;
  return report;
}

RemovalReport RemoveFolderTree(int base, const std::string& shownBase, const std::string& name,
                               const RemovalBounds& bounds, const RemoveFolderStep& removeFolder) {
  const std::string shown = join(shownBase, name);
  // O_PATH: a folder that is itself a mount point is recognised without being opened.
  io::UniqueFd folder(::openat(base, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) {
    RemovalReport report;
    report.gone = errno == ENOENT;
    if (!report.gone) {
      report.left = 1;
      report.firstError = MakePathError("open", shown, errno);
    }
    return report;
  }
  return removeOpened(base, shown, name, folder.get(), bounds, removeFolder);
}

SweepReport SweepUnlockedFolders(int base, const std::string& shownBase, const SweepRules& rules,
                                 const struct stat* baseFacts) {
  SweepReport report;
  // Only folders are swept, so a base folder known to hold none needs no reading. The facts come
  // from the walk that opened it, just before: a folder made since then is younger than any
  // sensible minAge, and only root (no other account can write in the base) could put an older one
  // there.
  if (baseFacts != nullptr && S_ISDIR(baseFacts->st_mode) && baseFacts->st_nlink == 2 && rules.minAge.count() > 0 &&
      linkCountCountsFolders(base)) {
    return report;
  }
  if (rules.bounds.Over()) {
    report.stopped = true;
    return report;
  }
  io::UniqueFd guard(::openat(base, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!guard) {
    report.firstError = MakePathError("open", shownBase, errno);
    return report;
  }
  const std::time_t now = std::time(nullptr);
  std::size_t seen = 0;
  std::optional<Place> basePlace;  // taken at the first candidate
  // Whether to go on after `name`: false once the bounds are over or a removal was cut short.
  const auto visit = [&](const std::string& name) -> bool {
    // Names that are not candidates cost a comparison each: the bounds are looked at every few.
    const bool candidate = name.compare(0, rules.prefix.size(), rules.prefix) == 0;
    if ((candidate || seen++ % kEntriesPerLook == 0) && rules.bounds.Over()) {
      report.stopped = true;
      return false;
    }
    if (!candidate) return true;
    const std::string shown = join(shownBase, name);
    // The facts the VFS holds (a foreign mount's file system is not asked, see placeOf); what is
    // mounted on a candidate is left alone unopened.
    struct statx st {};
    if (::statx(base, name.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_STATX_DONT_SYNC,
                STATX_TYPE | STATX_UID | STATX_MTIME | STATX_MNT_ID, &st) != 0 ||
        !S_ISDIR(st.stx_mode)) {
      return true;
    }
    if (st.stx_uid != rules.owner) return true;
    if (now - st.stx_mtime.tv_sec < rules.minAge.count()) return true;
    if (!basePlace) basePlace = placeOf(base, "", AT_EMPTY_PATH);
    if (basePlace && !samePlace(placeIn(st), *basePlace)) {
      report.mountPoints.push_back(shown);
      return true;
    }
    const auto opened = openFolder(base, name, shown);
    if (!opened) return true;
    const io::UniqueFd& folder = *opened;
    // Held exclusively, the base folder's lock says that no plugin is between making a folder
    // and locking it: a free folder lock now is a folder nobody holds. Never waited for: a plugin
    // stopped in between must not hold the sweep up; the folder is tried at a later sweep.
    if (tryLock(guard.get(), LOCK_EX) != 0) {
      ++report.busy;
      return true;
    }
    const bool free = tryLock(folder.get(), LOCK_EX) == 0;  // else a live task's, or another sweep's
    (void)::flock(guard.get(), LOCK_UN);
    if (!free) return true;
    RemovalReport removal =
        removeOpened(base, shown, name, folder.get(), rules.bounds, rules.removeFolder, basePlace);
    for (std::string& point : removal.mountPoints) report.mountPoints.push_back(std::move(point));
    if (!removal.gone) {
      // Removing in it made the folder look fresh: it gets back the age it was found with, so the
      // next sweep goes on with it at once.
      const timespec times[2] = {{0, UTIME_OMIT}, {st.stx_mtime.tv_sec, st.stx_mtime.tv_nsec}};
      (void)::futimens(folder.get(), times);
    }
    if (removal.stopped) {
      report.stopped = true;
      return false;
    }
    if (removal.gone) {
      ++report.removed;
    } else if (removal.firstError) {
      report.stuck.push_back(StuckFolder{shown, removal.left, removal.firstError});
    }
    // Else only mount points kept it, each named in `mountPoints` already.
    return true;
  };
  if (auto err = forEachName(base, shownBase, visit)) report.firstError = err;
  return report;
}

}  // namespace safefs
