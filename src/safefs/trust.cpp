#include "safefs/trust.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <deque>
#include <vector>

#include "safefs/tree.h"
#include "support/paths/paths.h"

namespace safefs {

namespace {

// Links followed in one walk before it counts as a loop (the kernel's own limit).
constexpr int kMaxLinks = 40;

void pushComponents(std::deque<std::string>& pending, const std::string& path) {
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t slash = path.find('/', i);
    if (slash == std::string::npos) slash = path.size();
    if (slash > i && path.compare(i, slash - i, ".") != 0) parts.push_back(path.substr(i, slash - i));
    i = slash + 1;
  }
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) pending.push_front(*it);
}

std::string childPath(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

std::string parentPath(const std::string& folder) {
  const std::size_t slash = folder.rfind('/');
  return slash == 0 || slash == std::string::npos ? std::string("/") : folder.substr(0, slash);
}

errors::Error refused(const std::string& path, const std::string& folder, const std::string& why) {
  return errors::New(path + " refused: " + folder + " " + why);
}

// The status of the folder open as `fd`, once it passed root's rules (when `check` is set).
errors::Result<struct stat> checkFolder(int fd, const std::string& path, const std::string& shown, bool check) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return MakePathError("stat", shown, errno);
  if (!S_ISDIR(st.st_mode)) return refused(path, shown, "is not a folder");
  if (!check) return st;
  if (st.st_uid != 0) return refused(path, shown, "is owned by uid " + std::to_string(st.st_uid) + ", not root");
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
    return refused(path, shown, "is writable by group or others");
  }
  return st;
}

// How a walk treats what it meets. Every folder but a home is checked against root's rules
// (when `check` is set); `home`, when set, names the account whose home the walk's last folder is.
struct Rules {
  bool check = true;
  bool create = true;  // missing folders are made by root with `mode`
  mode_t mode = 0700;
  const Identity* home = nullptr;
};

// Makes the home folder `name` in `holder` with the owner's own file-system identity: only what
// the owner could make for itself is made.
errors::Error makeHome(int holder, const std::string& name, const std::string& shown, mode_t mode,
                       const Identity& owner) {
  return RunAs(owner, [&]() -> errors::Error {
    if (::mkdirat(holder, name.c_str(), mode) != 0 && errno != EEXIST) return MakePathError("mkdir", shown, errno);
    return {};
  });
}

}  // namespace

errors::Result<std::string> AbsolutePath(const std::string& path) {
  if (!path.empty() && path.front() == '/') return paths::CleanPath(path);
  std::string cwd(256, '\0');
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) return MakePathError("getwd", ".", errno);
    cwd.resize(cwd.size() * 2);
  }
  cwd.resize(std::char_traits<char>::length(cwd.c_str()));
  return paths::CleanPath(cwd + "/" + path);
}

namespace {

errors::Result<TrustedFolder> openWalk(const std::string& path, const Rules& rules) {
  const bool check = rules.check;
  // The working folder's name from getcwd holds no links, so ".." in a relative path is resolved
  // here as the kernel would.
  const auto absolute = AbsolutePath(path);
  if (!absolute) return absolute.Err();

  io::UniqueFd dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return MakePathError("open", "/", errno);
  std::string shown = "/";
  // The status of `dir` as last checked; stale only after a jump to "/" for an absolute link.
  struct stat last {};
  bool lastKnown = true;
  auto checked = checkFolder(dir.get(), path, shown, check);
  if (!checked) return checked.Err();
  last = *checked;

  std::deque<std::string> pending;
  pushComponents(pending, *absolute);
  int links = 0;
  while (!pending.empty()) {
    const std::string name = pending.front();
    pending.pop_front();
    // The last step reaches the home itself, which is its owner's folder rather than root's.
    const bool home = rules.home != nullptr && pending.empty();
    if (name == "..") {
      // Only a link's target brings ".." here; the folder above was checked on the way down.
      io::UniqueFd up(::openat(dir.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!up) return MakePathError("open", parentPath(shown), errno);
      dir = std::move(up);
      shown = parentPath(shown);
      lastKnown = true;
      auto checked = checkFolder(dir.get(), path, shown, check && !home);
      if (!checked) return checked.Err();
      last = *checked;
      continue;
    }
    const std::string here = childPath(shown, name);
    // Most components are plain folders that exist: opened at once (the check below is on the
    // opened descriptor either way). Anything else (missing, a link, not a folder, refused) takes
    // the careful way below, as if this open had not been tried.
    if (io::UniqueFd child(::openat(dir.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)); child) {
      auto checked = checkFolder(child.get(), path, here, check && !home);
      if (!checked) return checked.Err();
      last = *checked;
      dir = std::move(child);
      shown = here;
      lastKnown = true;
      continue;
    }
    struct stat st {};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return MakePathError("stat", here, errno);
      if (home) {
        if (auto err = makeHome(dir.get(), name, here, rules.mode, *rules.home)) return err;
      } else if (!rules.create) {
        return MakePathError("open", here, ENOENT);
      } else if (::mkdirat(dir.get(), name.c_str(), rules.mode) != 0 && errno != EEXIST) {
        return MakePathError("mkdir", here, errno);
      }
      if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return MakePathError("stat", here, errno);
    }
    if (S_ISLNK(st.st_mode)) {
      if (check && st.st_uid != 0) {
        return refused(path, here, "is a symbolic link owned by uid " + std::to_string(st.st_uid) + ", not root");
      }
      if (++links > kMaxLinks) return MakePathError("open", here, ELOOP);
      // Only a link to an existing folder is followed: nothing is made through a dangling one
      // (mkdir would not either).
      struct stat target {};
      if (::fstatat(dir.get(), name.c_str(), &target, 0) != 0) {
        return MakePathError(errno == ENOENT ? "mkdir" : "stat", here, errno == ENOENT ? EEXIST : errno);
      }
      std::string text(PATH_MAX, '\0');
      const ssize_t n = ::readlinkat(dir.get(), name.c_str(), text.data(), text.size());
      if (n < 0) return MakePathError("readlink", here, errno);
      text.resize(static_cast<std::size_t>(n));
      pushComponents(pending, text);
      if (!text.empty() && text.front() == '/') {
        io::UniqueFd top(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!top) return MakePathError("open", "/", errno);
        dir = std::move(top);
        shown = "/";
        lastKnown = false;
      }
      continue;
    }
    // Swapped for a link since the look: the open refuses it, and what else may be there now is
    // checked below like anything found.
    io::UniqueFd child(::openat(dir.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!child) {
      if (errno == ENOTDIR) return refused(path, here, "is not a folder");
      return MakePathError("open", here, errno);
    }
    auto checked = checkFolder(child.get(), path, here, check && !home);
    if (!checked) return checked.Err();
    last = *checked;
    dir = std::move(child);
    shown = here;
    lastKnown = true;
  }
  // Only a walk that ended on "/" reached through a link lacks the status of where it ended.
  if (!lastKnown && ::fstat(dir.get(), &last) != 0) return MakePathError("stat", shown, errno);
  if (rules.home != nullptr && last.st_uid != rules.home->uid) {
    return refused(path, shown,
                   "is owned by uid " + std::to_string(last.st_uid) + ", not the user's uid " +
                       std::to_string(rules.home->uid));
  }
  return TrustedFolder{std::move(dir), last};
}

}  // namespace

errors::Result<TrustedFolder> OpenTrustedFolder(const std::string& path, mode_t mode) {
  return OpenTrustedFolder(path, mode, ::geteuid() == 0);
}

errors::Result<TrustedFolder> OpenTrustedFolder(const std::string& path, mode_t mode, bool check) {
  Rules rules;
  rules.check = check;
  rules.mode = mode;
  return openWalk(path, rules);
}

errors::Result<io::UniqueFd> OpenHomeFolder(const std::string& path, const Identity& owner, mode_t mode) {
  Rules rules;
  rules.create = false;
  rules.mode = mode;
  rules.home = &owner;
  auto home = openWalk(path, rules);
  if (!home) return home.Err();
  return std::move(home->dir);
}

}  // namespace safefs
