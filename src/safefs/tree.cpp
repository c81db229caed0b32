#include "safefs/tree.h"

#include "support/io/fd.h"
#include "support/io/io.h"

#include "support/paths/paths.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <thread>
#include <utility>
#include <vector>

namespace safefs {

errors::Error MakePathError(std::string op, std::string path, int errnum) {
  return errors::Error(std::make_shared<PathError>(std::move(op), std::move(path), errnum));
}

namespace {

// A folder reached by a walk: an owned descriptor, a borrowed one (a tree's anchor, which
// outlives the step), or the working folder.
struct DirRef {
  io::UniqueFd fd;
  int borrowed = -1;
  bool cwd = false;
  int get() const { return cwd ? AT_FDCWD : borrowed >= 0 ? borrowed : fd.get(); }
  bool open() const { return fd.valid() || borrowed >= 0; }
  void take(io::UniqueFd child) {
    fd = std::move(child);
    borrowed = -1;
    cwd = false;
  }
};

std::vector<std::string> components(const std::string& cleaned) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < cleaned.size()) {
    std::size_t slash = cleaned.find('/', i);
    if (slash == std::string::npos) slash = cleaned.size();
    if (slash > i) {
      std::string part = cleaned.substr(i, slash - i);
      if (part != ".") out.push_back(std::move(part));
    }
    i = slash + 1;
  }
  return out;
}

std::string joinShown(const std::string& base, const std::string& name) {
  if (base.empty()) return name;
  if (base.back() == '/') return base + name;
  return base + "/" + name;
}

// Opens the folder `name` inside `dir` without following a link. A link shows up as ENOTDIR
// from the kernel; it is reported as ELOOP so that the refusal reads as what it is.
errors::Result<io::UniqueFd> openChildDir(int dir, const std::string& name, const std::string& shown) {
  io::UniqueFd fd(::openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    int e = errno;
    struct stat st;
    if (e == ENOTDIR && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      e = ELOOP;
    }
    return MakePathError("open", shown, e);
  }
  return fd;
}

errors::Error writeAll(int fd, std::string_view data, const std::string& path) {
  if (int e = io::WriteAll(fd, data)) return MakePathError("write", path, e);
  return {};
}

// A failed close after writing can mean lost data (for instance on a full network file system),
// so it is reported like a failed write.
errors::Error closeChecked(io::UniqueFd& fd, const std::string& path) {
  if (::close(fd.release()) != 0) return MakePathError("close", path, errno);
  return {};
}

// The thread body of RunAs. Raw system calls on purpose: the C library's setgroups wrapper
// applies the change to every thread of the process, while the kernel call changes only the
// calling thread. setfsuid and setfsgid report no failure, so the result is read back (an
// invalid id leaves the value unchanged and gives the current one).
errors::Error takeIdentity(const Identity& id) {
  if (::syscall(SYS_setgroups, 0, nullptr) != 0) return MakePathError("setgroups", "[]", errno);
  ::syscall(SYS_setfsgid, static_cast<long>(id.gid));
  if (static_cast<std::uint32_t>(::syscall(SYS_setfsgid, -1L)) != id.gid) {
    return MakePathError("setfsgid", std::to_string(id.gid), EPERM);
  }
  ::syscall(SYS_setfsuid, static_cast<long>(id.uid));
  if (static_cast<std::uint32_t>(::syscall(SYS_setfsuid, -1L)) != id.uid) {
    return MakePathError("setfsuid", std::to_string(id.uid), EPERM);
  }
  return {};
}

}  // namespace

errors::Error RunAs(const Identity& id, const std::function<errors::Error()>& fn) {
  errors::Error result;
  std::exception_ptr failure;
  try {
    std::thread worker([&] {
      try {
        result = takeIdentity(id);
        if (!result) result = fn();
      } catch (...) {
        failure = std::current_exception();
      }
    });
    worker.join();
  } catch (const std::system_error& e) {
    return errors::SysError("start file-system worker", e.code().value());
  }
  if (failure) std::rethrow_exception(failure);
  return result;
}

// ---- Tree -------------------------------------------------------------------------------------

namespace {

// An earlier plugin made the folders of a user's home tree as root (owned by root, 0755), and the
// user cannot make the next folder in them. Such a folder is safe for root to work in: only root
// can change what is inside it. So when `dir` is a real folder below the home (it was opened
// without following a link; the home itself is not such a folder), owned by root and writable by
// nobody else, the step is made with root's file-system identity, through that descriptor, and
// undone at once. Runs on the RunAs thread: going back to
// a file-system uid of 0 gives that thread its file-system capabilities back for the moment.
bool heldByRoot(int dir) {
  struct stat st {};
  if (::fstatat(dir, "", &st, AT_EMPTY_PATH) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

template <class F>
int asRoot(const Identity& user, F step) {
  ::syscall(SYS_setfsgid, 0L);
  ::syscall(SYS_setfsuid, 0L);
  const int rc = step();
  const int e = errno;
  ::syscall(SYS_setfsuid, static_cast<long>(user.uid));
  ::syscall(SYS_setfsgid, static_cast<long>(user.gid));
  errno = e;
  return rc;
}

// Makes the folder `name` in root's folder `dir` as root and hands it to `user`. Errors keep the
// errno of the failed call.
int mkdirForUser(int dir, const std::string& name, mode_t mode, const Identity& user) {
  return asRoot(user, [&] {
    if (::mkdirat(dir, name.c_str(), mode) != 0) return -1;
    io::UniqueFd made(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!made || ::fstat(made.get(), &st) != 0) return -1;
    if (st.st_uid != 0) {
      errno = EPERM;
      return -1;
    }
    return ::fchown(made.get(), user.uid, user.gid);
  });
}

// Makes the folder `name` of `dir` with `mode`; in a folder only root controls below the anchor,
// as root and handed to the owner when the owner may not. Errors keep the errno of the failed call.
int makeFolderFor(const std::optional<Identity>& owner, bool belowAnchor, int dir, const std::string& name,
                  mode_t mode) {
  if (::mkdirat(dir, name.c_str(), mode) == 0) return 0;
  if (errno != EACCES || !owner || !belowAnchor || !heldByRoot(dir)) return -1;
  return mkdirForUser(dir, name, mode, *owner);
}

// Removes the empty folder `name` of `dir`; in a folder only root controls below the anchor, as
// root when the owner may not (rmdir removes only an empty folder and never follows a link).
int removeFolderFor(const std::optional<Identity>& owner, bool belowAnchor, int dir, const std::string& name) {
  if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0) return 0;
  if (errno != EACCES || !owner || !belowAnchor || !heldByRoot(dir)) return -1;
  return asRoot(*owner, [&] { return ::unlinkat(dir, name.c_str(), AT_REMOVEDIR); });
}

}  // namespace

namespace {

// Where a step acts: the folder holding the last component, and that component's name.
struct Location {
  DirRef dir;
  std::string leaf;
  std::string shown;  // the whole path, for error texts
  bool belowAnchor = false;  // `dir` lies strictly inside the anchor (reached from its descriptor)
};

// The folders a walk may start from instead of "/": the tree's anchor and, deeper inside it,
// the folder of the task (each with its open descriptor, or -1 to open the anchor by path).
struct Anchors {
  const std::string& anchor;
  int anchorDir;
  const std::string& inner;
  int innerDir;
};

// Where a walk starts: the folder, its path for error texts, and the first component below it.
// A start whose folder is not open means "not from here".
struct Start {
  DirRef dir;
  std::string shown;
  std::size_t next = 0;
};

// The start at `folder` when `cleaned` lies strictly inside it (more components than it): through
// the open `folderDir` when there is one (borrowed: it is a checked folder held open for the
// tree's life, so no copy is needed), else opened by path.
errors::Result<Start> startAt(const std::string& folder, int folderDir, const std::string& cleaned,
                              const std::vector<std::string>& parts) {
  Start start;
  if (folder.empty()) return start;
  const bool inside = cleaned.size() > folder.size() && cleaned.compare(0, folder.size(), folder) == 0 &&
                      (folder.back() == '/' || cleaned[folder.size()] == '/');
  if (!inside) return start;
  const std::size_t folderParts = components(folder).size();
  if (parts.size() <= folderParts) return start;
  if (folderDir >= 0) {
    start.dir.borrowed = folderDir;
  } else {
    int fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) return start;
      return MakePathError("open", folder, errno);
    }
    start.dir.fd = io::UniqueFd(fd);
  }
  start.shown = folder;
  start.next = folderParts;
  return start;
}

// Walks the path's components without following links. Every component but the last is
// opened as a folder (created with `mode` when missing and `createAll` is set); with
// `createAll` the last one is created and entered too, and `leaf` is ".".
errors::Result<Location> walk(const Anchors& anchors, const std::string& path, bool createAll, mode_t mode,
                              const Identity* user = nullptr) {
  const std::string cleaned = paths::CleanPath(path);
  const std::vector<std::string> parts = components(cleaned);
  Start start;
  if (anchors.innerDir >= 0) {
    auto inner = startAt(anchors.inner, anchors.innerDir, cleaned, parts);
    if (!inner) return inner.Err();
    start = std::move(*inner);
  }
  if (!start.dir.open()) {
    auto anchor = startAt(anchors.anchor, anchors.anchorDir, cleaned, parts);
    if (!anchor) return anchor.Err();
    start = std::move(*anchor);
  }
  DirRef dir = std::move(start.dir);
  std::string shown = std::move(start.shown);
  const std::size_t next = start.next;
  if (!dir.open()) {
    if (!cleaned.empty() && cleaned.front() == '/') {
      int fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) return MakePathError("open", "/", errno);
      dir.fd = io::UniqueFd(fd);
      shown = "/";
    } else {
      dir.cwd = true;
    }
  }

  // Root's hand-over (see makeFolderFor) is only for folders reached from a held descriptor: an
  // anchor opened by its path may have been reached through a link of the owner's, so what lies
  // below it may be any folder of the machine.
  const bool anchored = dir.borrowed >= 0 && next > 0;
  const std::size_t stop = createAll ? parts.size() : (parts.empty() ? 0 : parts.size() - 1);
  for (std::size_t k = next; k < stop; ++k) {
    const std::string& name = parts[k];
    const std::string here = joinShown(shown, name);
    auto child = openChildDir(dir.get(), name, here);
    if (!child && createAll && errors::ErrnoOf(child.Err()) == ENOENT) {
      if (::mkdirat(dir.get(), name.c_str(), mode) != 0 && errno != EEXIST) {
        if (errno != EACCES || user == nullptr || !anchored || k == next || !heldByRoot(dir.get()) ||
            (mkdirForUser(dir.get(), name, mode, *user) != 0 && errno != EEXIST)) {
          return MakePathError("mkdir", here, errno);
        }
      }
      child = openChildDir(dir.get(), name, here);
    }
    if (!child) return child.Err();
    dir.take(std::move(*child));
    shown = here;
  }
  Location out;
  out.belowAnchor = anchored && stop > next;
  out.dir = std::move(dir);
  out.leaf = (createAll || parts.empty()) ? std::string(".") : parts.back();
  out.shown = path;
  return out;
}

}  // namespace

Tree::Tree(std::shared_ptr<const io::UniqueFd> anchorDir, std::string anchor) : anchorDir_(std::move(anchorDir)) {
  anchor_ = paths::CleanPath(anchor);
}

Tree::Tree(Identity owner, std::shared_ptr<const io::UniqueFd> anchorDir, std::string anchor)
    : owner_(owner), anchorDir_(std::move(anchorDir)) {
  anchor_ = paths::CleanPath(anchor);
}

Tree Tree::WithFolder(std::shared_ptr<const io::UniqueFd> folderDir, const std::string& folder) const {
  Tree copy = *this;
  if (!anchorDir_ || owner_ || !folderDir || !folderDir->valid()) return copy;
  copy.folderDir_ = std::move(folderDir);
  copy.folder_ = paths::CleanPath(folder);
  return copy;
}

errors::Error Tree::inMode(const std::function<errors::Error()>& fn) const {
  return owner_ ? RunAs(*owner_, fn) : fn();
}

// An anchored step reports a folder missing on the way the way the path-based call it replaces
// did: with the whole path.
errors::Error Tree::reported(const errors::Error& err, const std::string& path) const {
  if (owner_) return err;
  auto detail = err.As<PathError>();
  if (!detail) return err;
  return MakePathError(detail->Op(), path, detail->Errno());
}

Tree::Tree(Identity owner, std::string anchor) : owner_(owner) {
  if (!anchor.empty()) {
    anchor_ = paths::CleanPath(anchor);
    if (anchor_ == ".") anchor_.clear();
  }
}

errors::Result<struct stat> Tree::Stat(const std::string& path) const {
  struct stat facts {};
  if (plain()) {
    if (::stat(path.c_str(), &facts) != 0) return MakePathError("stat", path, errno);
    return facts;
  }
  if (auto err = inMode([&]() -> errors::Error {
        auto loc = walk(Anchors{anchor_, anchorFd(), folder_, folderFd()}, path, false, 0);
        if (!loc) {
          return reported(loc.Err(), path);
        }
        if (::fstatat(loc->dir.get(), loc->leaf.c_str(), &facts, AT_SYMLINK_NOFOLLOW) != 0) {
          return MakePathError("stat", path, errno);
        }
        return {};
      })) {
    return err;
  }
  return facts;
}

errors::Error Tree::MkdirAll(const std::string& path, mode_t mode) const {
  if (plain()) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return {};
      return MakePathError("mkdir", path, ENOTDIR);
    }
    const std::string cleaned = paths::CleanPath(path);
    const std::size_t slash = cleaned.rfind('/');
    if (slash != std::string::npos && slash > 0) {
      if (auto err = MkdirAll(cleaned.substr(0, slash), mode)) return err;
    }
    if (::mkdir(path.c_str(), mode) != 0) {
      int e = errno;
      if (e == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
      return MakePathError("mkdir", path, e);
    }
    return {};
  }
  return inMode([&]() -> errors::Error {
    return walk(Anchors{anchor_, anchorFd(), folder_, folderFd()}, path, true, mode, owner_ ? &*owner_ : nullptr).Err();
  });
}

errors::Error Tree::Mkdir(const std::string& path, mode_t mode) const {
  if (plain()) {
    if (::mkdir(path.c_str(), mode) != 0) return MakePathError("mkdir", path, errno);
    return {};
  }
  return inMode([&]() -> errors::Error {
    auto loc = walk(Anchors{anchor_, anchorFd(), folder_, folderFd()}, path, false, 0);
    if (!loc) return reported(loc.Err(), path);
    if (makeFolderFor(owner_, loc->belowAnchor, loc->dir.get(), loc->leaf, mode) != 0) {
      return MakePathError("mkdir", path, errno);
    }
    return {};
  });
}

errors::Error Tree::Chmod(const std::string& path, mode_t mode) const {
  if (plain()) {
    if (::chmod(path.c_str(), mode) != 0) return MakePathError("chmod", path, errno);
    return {};
  }
  return inMode([&]() -> errors::Error {
    auto loc = walk(Anchors{anchor_, anchorFd(), folder_, folderFd()}, path, false, 0);
    if (!loc) return reported(loc.Err(), path);
    // O_NONBLOCK: a FIFO planted in place of the file must not hold the open up.
    io::UniqueFd fd(::openat(loc->dir.get(), loc->leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return MakePathError("chmod", path, errno);
    if (::fchmod(fd.get(), mode) != 0) return MakePathError("chmod", path, errno);
    return {};
  });
}

errors::Error Tree::WriteFile(const std::string& path, std::string_view data, mode_t mode) const {
  if (plain()) {
    io::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (!fd.valid()) return MakePathError("open", path, errno);
    if (auto err = writeAll(fd.get(), data, path)) return err;
    return closeChecked(fd, path);
  }
  return inMode([&]() -> errors::Error {
    auto loc = walk(Anchors{anchor_, anchorFd(), folder_, folderFd()}, path, false, 0);
    if (!loc) return reported(loc.Err(), path);
    io::UniqueFd fd(::openat(loc->dir.get(), loc->leaf.c_str(),
                             O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
    if (!fd.valid()) return MakePathError("open", path, errno);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return MakePathError("stat", path, errno);
    if (!S_ISREG(st.st_mode)) return MakePathError("open", path, EINVAL);
    if (auto err = writeAll(fd.get(), data, path)) return err;
    return closeChecked(fd, path);
  });
}

errors::Error Tree::Remove(const std::string& path) const {
  if (plain()) {
    if (::unlink(path.c_str()) != 0) return MakePathError("remove", path, errno);
    return {};
  }
  return inMode([&]() -> errors::Error {
    auto loc = walk(Anchors{anchor_, anchorFd(), folder_, folderFd()}, path, false, 0);
    if (!loc) return reported(loc.Err(), path);
    if (::unlinkat(loc->dir.get(), loc->leaf.c_str(), 0) != 0) return MakePathError("remove", path, errno);
    return {};
  });
}

errors::Error Tree::RemoveDir(const std::string& path) const {
  if (plain()) {
    if (::rmdir(path.c_str()) != 0) return MakePathError("remove", path, errno);
    return {};
  }
  return inMode([&]() -> errors::Error {
    auto loc = walk(Anchors{anchor_, anchorFd(), folder_, folderFd()}, path, false, 0);
    if (!loc) return reported(loc.Err(), path);
    // A folder handed over in root's folder (see mkdirForUser) is removed the same way.
    if (removeFolderFor(owner_, loc->belowAnchor, loc->dir.get(), loc->leaf) != 0) {
      return MakePathError("remove", path, errno);
    }
    return {};
  });
}

namespace {

std::string parentShown(const std::string& path) {
  const std::string cleaned = paths::CleanPath(path);
  const std::size_t slash = cleaned.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? std::string("/") : cleaned.substr(0, slash);
}

}  // namespace

errors::Result<io::UniqueFd> Tree::CreateLockedFolder(const std::string& path, mode_t mode,
                                                      std::chrono::steady_clock::time_point deadline,
                                                      int interruptFd) const {
  io::UniqueFd lock;
  if (auto err = inMode([&]() -> errors::Error {
        auto loc = walk(Anchors{anchor_, anchorFd(), folder_, folderFd()}, path, false, 0);
        if (!loc) {
          return reported(loc.Err(), path);
        }
        const int dir = loc->dir.get();
        const auto make = [&] { return makeFolderFor(owner_, loc->belowAnchor, dir, loc->leaf, mode); };
        auto made = safefs::CreateLockedFolder(dir, parentShown(path), loc->leaf, mode, deadline, interruptFd, make);
        if (!made) return made.Err();
        lock = std::move(*made);
        return {};
      })) {
    return err;
  }
  return lock;
}

RemovalReport Tree::RemoveFolderTree(const std::string& path, const RemovalBounds& bounds) const {
  RemovalReport report;
  const errors::Error err = inMode([&]() -> errors::Error {
    auto loc = walk(Anchors{anchor_, anchorFd(), folder_, folderFd()}, path, false, 0);
    if (!loc) {
      return reported(loc.Err(), path);
    }
    const bool below = loc->belowAnchor;
    report = safefs::RemoveFolderTree(
        loc->dir.get(), parentShown(path), loc->leaf, bounds,
        [&](int dir, const std::string& name) { return removeFolderFor(owner_, below, dir, name); });
    return {};
  });
  if (err) {
    report.gone = errors::ErrnoOf(err) == ENOENT;
    report.left = report.gone ? 0 : 1;
    report.firstError = report.gone ? errors::Error() : err;
  }
  return report;
}

SweepReport Tree::Sweep(const std::string& base, SweepRules rules) const {
  rules.owner = owner_ ? owner_->uid : ::geteuid();
  SweepReport report;
  const errors::Error err = inMode([&]() -> errors::Error {
    // Walked to as the folder that holds an entry, so that the walk opens `base` itself.
    auto loc = walk(Anchors{anchor_, anchorFd(), folder_, folderFd()}, base + "/entry", false, 0);
    if (!loc) {
      return reported(loc.Err(), base);
    }
    const bool below = loc->belowAnchor;
    rules.removeFolder = [&](int dir, const std::string& name) { return removeFolderFor(owner_, below, dir, name); };
    report = SweepUnlockedFolders(loc->dir.get(), base, rules);
    return {};
  });
  if (err && errors::ErrnoOf(err) != ENOENT) report.firstError = err;
  return report;
}

}  // namespace safefs
