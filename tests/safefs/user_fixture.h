#pragma once

// Test support: temporary folders and a throwaway local user for tests of file-system steps made
// under a user's identity. Creating users needs root; tests skip without it.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "users/passwd.h"

namespace testsupport {

/// A folder made by mkdtemp and removed with everything in it at the end of the scope.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tasking-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  bool ok() const { return !path_.empty(); }

 private:
  std::string path_;
};

/// Runs a shell command line; true when it ended with status 0. useradd and userdel refuse while
/// another process holds the password file lock, so they are retried for a while.
inline bool runRetrying(const std::string& command, int attempts = 50) {
  for (int i = 0; i < attempts; ++i) {
    if (std::system(command.c_str()) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

/// A local user made with `useradd -m` under a unique name, removed with `userdel -r` (home
/// included) at the end of the scope. `ok()` is false when it could not be made.
class ThrowawayUser {
 public:
  /// `prefix` starts the name (callers choose where it sorts among other names).
  explicit ThrowawayUser(const std::string& prefix = "tsk") {
    std::random_device device;
    name_ = prefix + std::to_string(::getpid()) + "x" + std::to_string(device() % 100000);
    if (!runRetrying("useradd -m -s /bin/sh " + name_ + " >/dev/null 2>&1")) {
      name_.clear();
      return;
    }
    if (auto user = users::LookupUser(name_)) {
      home_ = user->HomeDir;
      uid_ = static_cast<unsigned>(std::stoul(user->Uid));
      gid_ = static_cast<unsigned>(std::stoul(user->Gid));
    }
  }
  ThrowawayUser(const ThrowawayUser&) = delete;
  ThrowawayUser& operator=(const ThrowawayUser&) = delete;
  ~ThrowawayUser() {
    // userdel refuses while a process of the user still runs: a test that leaves one behind
    // leaks the account too.
    if (!name_.empty() && !runRetrying("userdel -r " + name_ + " >/dev/null 2>&1", 100))
      ADD_FAILURE() << "userdel " << name_ << " failed";
  }
  bool ok() const { return !name_.empty() && !home_.empty(); }
  const std::string& name() const { return name_; }
  const std::string& home() const { return home_; }
  unsigned uid() const { return uid_; }
  unsigned gid() const { return gid_; }

 private:
  std::string name_;
  std::string home_;
  unsigned uid_ = 0;
  unsigned gid_ = 0;
};

/// The throwaway user's home as the password file gives it, set to `home` for a scope (the folder
/// is neither made nor moved) and put back before the user is removed: userdel -r removes the
/// home that the file names. Declare it after the user.
class MovedHome {
 public:
  MovedHome(const ThrowawayUser& user, const std::string& home) : user_(user) {
    moved_ = runRetrying("usermod -d '" + home + "' " + user.name() + " >/dev/null 2>&1");
  }
  ~MovedHome() {
    if (moved_) runRetrying("usermod -d '" + user_.home() + "' " + user_.name() + " >/dev/null 2>&1", 100);
  }
  MovedHome(const MovedHome&) = delete;
  MovedHome& operator=(const MovedHome&) = delete;
  bool ok() const { return moved_; }

 private:
  const ThrowawayUser& user_;
  bool moved_ = false;
};

/// A home that the password file puts in a fresh sticky folder open to all,
/// <folder>/sticky/<name>, where nothing was made: its user has made it a link to `target` (the
/// link is the user's). Undone at the end of the scope; declare it after the user.
class LinkedHome {
 public:
  LinkedHome(const ThrowawayUser& user, const std::string& target)
      : home_(shared_.path() + "/sticky/" + user.name()), moved_(user, home_) {
    const std::string sticky = shared_.path() + "/sticky";
    ok_ = shared_.ok() && moved_.ok() && ::chmod(shared_.path().c_str(), 0755) == 0 &&
          ::mkdir(sticky.c_str(), 0700) == 0 && ::chmod(sticky.c_str(), 01777) == 0 &&
          ::symlink(target.c_str(), home_.c_str()) == 0 && ::lchown(home_.c_str(), user.uid(), user.gid()) == 0;
  }
  bool ok() const { return ok_; }
  const std::string& home() const { return home_; }
  /// The scope's own folder (root's, 0755), for files of the test.
  const std::string& folder() const { return shared_.path(); }

 private:
  TempDir shared_;
  std::string home_;
  MovedHome moved_;
  bool ok_ = false;
};

/// Sets the process's creation mask for the scope of a test and restores it.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

}  // namespace testsupport
