#include "safefs/sweep.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "safefs/tree.h"
#include "safefs/trust.h"
#include "safefs/user_fixture.h"

namespace {

using namespace std::chrono_literals;
using testsupport::TempDir;

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Sets a folder's modification time `ago` into the past.
void age(const std::string& path, std::chrono::seconds ago) {
  const timespec times[2] = {{std::time(nullptr) - ago.count(), 0}, {std::time(nullptr) - ago.count(), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

std::chrono::steady_clock::time_point later() { return std::chrono::steady_clock::now() + 10s; }

// The plugin's rules: "scripts" folders of this process's user, at least 5 s old.
safefs::SweepRules rules(safefs::RemovalBounds bounds = {}) {
  safefs::SweepRules r;
  r.prefix = "scripts";
  r.minAge = 5s;
  r.owner = ::geteuid();
  r.bounds = std::move(bounds);
  return r;
}

void touch(const std::string& path) { ASSERT_EQ(::close(::open(path.c_str(), O_CREAT | O_WRONLY, 0600)), 0) << path; }

TEST(SafefsLockedFolder, MadeLockedAndNeverOverAnExistingEntry) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  io::UniqueFd base(::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  auto lock = safefs::CreateLockedFolder(base.get(), dir.path(), "scripts1", 0700, later(), -1);
  ASSERT_TRUE(lock) << lock.Err().Text();
  io::UniqueFd other(::open((dir.path() + "/scripts1").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(other.valid());
  EXPECT_NE(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(errno, EWOULDBLOCK);

  const auto again = safefs::CreateLockedFolder(base.get(), dir.path(), "scripts1", 0700, later(), -1);
  ASSERT_FALSE(again);
  EXPECT_EQ(errors::ErrnoOf(again.Err()), EEXIST);
  EXPECT_EQ(again.Err().Text(), "mkdir " + dir.path() + "/scripts1: File exists");

  lock->reset();
  EXPECT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), 0) << "the lock goes with the descriptor";
}

TEST(SafefsSweep, RemovesOnlyUnlockedOldScriptFolders) {
  TempDir dir, outside;
  ASSERT_TRUE(dir.ok() && outside.ok());
  const std::string b = dir.path();
  io::UniqueFd base(::open(b.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  touch(outside.path() + "/precious");

  // Left by a killed plugin: files, a subfolder and links pointing out of it.
  ASSERT_EQ(::mkdir((b + "/scripts1").c_str(), 0700), 0);
  touch(b + "/scripts1/script.sh");
  ASSERT_EQ(::mkdir((b + "/scripts1/sub").c_str(), 0700), 0);
  touch(b + "/scripts1/sub/f");
  ASSERT_EQ(::symlink(outside.path().c_str(), (b + "/scripts1/sub/out").c_str()), 0);
  ASSERT_EQ(::symlink((outside.path() + "/precious").c_str(), (b + "/scripts1/link").c_str()), 0);
  age(b + "/scripts1", 60s);
  // A live task's folder.
  auto live = safefs::CreateLockedFolder(base.get(), b, "scripts2", 0700, later(), -1);
  ASSERT_TRUE(live) << live.Err().Text();
  touch(b + "/scripts2/script.sh");
  age(b + "/scripts2", 60s);
  // Just made, perhaps not locked yet.
  ASSERT_EQ(::mkdir((b + "/scripts3").c_str(), 0700), 0);
  // Not a script folder; a link and a file under the prefix.
  ASSERT_EQ(::mkdir((b + "/other").c_str(), 0700), 0);
  age(b + "/other", 60s);
  ASSERT_EQ(::symlink(outside.path().c_str(), (b + "/scripts4").c_str()), 0);
  touch(b + "/scripts5");
  age(b + "/scripts5", 60s);

  safefs::SweepReport report = safefs::SweepUnlockedFolders(base.get(), b, rules());
  EXPECT_FALSE(report.firstError) << report.firstError.Text();
  EXPECT_EQ(report.removed, 1u);
  EXPECT_FALSE(exists(b + "/scripts1"));
  EXPECT_TRUE(exists(b + "/scripts2/script.sh"));
  EXPECT_TRUE(exists(b + "/scripts3"));
  EXPECT_TRUE(exists(b + "/other"));
  EXPECT_TRUE(exists(b + "/scripts4"));
  EXPECT_TRUE(exists(b + "/scripts5"));
  EXPECT_TRUE(exists(outside.path() + "/precious"));

  // Once its task has ended, the live folder goes too.
  live->reset();
  report = safefs::SweepUnlockedFolders(base.get(), b, rules());
  EXPECT_EQ(report.removed, 1u);
  EXPECT_FALSE(exists(b + "/scripts2"));
}

TEST(SafefsSweep, RemoveFolderTreeFollowsNoLink) {
  TempDir dir, outside;
  ASSERT_TRUE(dir.ok() && outside.ok());
  touch(outside.path() + "/precious");
  ASSERT_EQ(::mkdir((dir.path() + "/f").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(outside.path().c_str(), (dir.path() + "/f/out").c_str()), 0);
  io::UniqueFd base(::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  const safefs::RemovalReport report = safefs::RemoveFolderTree(base.get(), dir.path(), "f");
  EXPECT_TRUE(report.gone) << report.firstError.Text();
  EXPECT_EQ(report.left, 0u);
  EXPECT_FALSE(exists(dir.path() + "/f"));
  EXPECT_TRUE(exists(outside.path() + "/precious"));
}

TEST(SafefsSweep, BaseFactsFromTheOpeningWalkKeepTheSweepWhole) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string b = dir.path() + "/base";
  struct Case {
    const char* name;
    bool leftover;  // an old unlocked script folder is there when the base is opened
  };
  for (const Case& c : {Case{"leftover", true}, Case{"empty", false}}) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::mkdir(b.c_str(), 0700), 0);
    touch(b + "/scripts9");  // a file under the prefix: not a folder, never counted or swept
    if (c.leftover) {
      ASSERT_EQ(::mkdir((b + "/scripts1").c_str(), 0700), 0);
      touch(b + "/scripts1/script.sh");
      age(b + "/scripts1", 60s);
    }
    const auto base = safefs::OpenTrustedFolder(b, 0700, false);
    ASSERT_TRUE(base) << base.Err().Text();
    struct stat now {};
    ASSERT_EQ(::fstat(base->dir.get(), &now), 0);
    EXPECT_EQ(base->facts.st_ino, now.st_ino);
    EXPECT_EQ(base->facts.st_nlink, now.st_nlink);
    safefs::SweepReport report = safefs::SweepUnlockedFolders(base->dir.get(), b, rules(), &base->facts);
    EXPECT_FALSE(report.firstError) << report.firstError.Text();
    EXPECT_EQ(report.removed, c.leftover ? 1u : 0u);
    EXPECT_FALSE(exists(b + "/scripts1"));
    EXPECT_TRUE(exists(b + "/scripts9"));
    ASSERT_EQ(::unlink((b + "/scripts9").c_str()), 0);
    ASSERT_EQ(::rmdir(b.c_str()), 0);
  }
}

TEST(SafefsSweep, ReadsABaseOfManyEntriesWhole) {
  // More names than one 32 KiB read of the folder holds: every old unlocked folder goes.
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string b = dir.path();
  const std::string pad(100, 'x');
  constexpr int kFolders = 600;
  for (int i = 0; i < kFolders; ++i) {
    const std::string f = b + "/scripts" + std::to_string(i) + pad;
    ASSERT_EQ(::mkdir(f.c_str(), 0700), 0);
    age(f, 60s);
  }
  io::UniqueFd base(::open(b.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  safefs::SweepReport report = safefs::SweepUnlockedFolders(base.get(), b, rules());
  EXPECT_FALSE(report.firstError) << report.firstError.Text();
  EXPECT_EQ(report.removed, static_cast<std::size_t>(kFolders));
}

// The race of a plugin stopped between making its folder and locking it: a sweep at that moment
// (the folder already looks old and unlocked) must leave it alone. The hook runs in that very gap.
TEST(SafefsSweep, FolderBeingMadeIsNeverSwept) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string b = dir.path();
  io::UniqueFd base(::open(b.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  safefs::SweepReport during;
  const auto makeAndSweep = [&]() -> int {
    if (::mkdirat(base.get(), "scripts1", 0700) != 0) return -1;
    touch(b + "/scripts1/script.sh");
    age(b + "/scripts1", 60s);
    during = safefs::SweepUnlockedFolders(base.get(), b, rules());
    return 0;
  };
  auto lock = safefs::CreateLockedFolder(base.get(), b, "scripts1", 0700, later(), -1, makeAndSweep);
  ASSERT_TRUE(lock) << lock.Err().Text();
  EXPECT_EQ(during.removed, 0u);
  EXPECT_EQ(during.busy, 1u);
  EXPECT_TRUE(exists(b + "/scripts1/script.sh"));
  // Locked now: still not swept, but the next sweep takes it once the lock is free.
  EXPECT_EQ(safefs::SweepUnlockedFolders(base.get(), b, rules()).removed, 0u);
  EXPECT_TRUE(exists(b + "/scripts1/script.sh"));
  lock->reset();
  EXPECT_EQ(safefs::SweepUnlockedFolders(base.get(), b, rules()).removed, 1u);
  EXPECT_FALSE(exists(b + "/scripts1"));
}

// A bind mount that the test undoes at the end of its scope (before the folders it lies in go:
// declare it after them).
class BindMount {
 public:
  BindMount(const std::string& from, const std::string& onto) : onto_(onto) {
    if (::mount(from.c_str(), onto.c_str(), nullptr, MS_BIND, nullptr) != 0) onto_.clear();
  }
  ~BindMount() {
    if (!onto_.empty()) ::umount2(onto_.c_str(), MNT_DETACH);
  }
  BindMount(const BindMount&) = delete;
  BindMount& operator=(const BindMount&) = delete;
  bool ok() const { return !onto_.empty(); }

 private:
  std::string onto_;
};

std::size_t countEntries(const std::string& folder) {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    (void)e;
    ++n;
  }
  return n;
}

// Mount points inside a folder being removed, the folder's own file system bound onto it (same
// device: only the mount tells it): what they show stays whole, the rest goes.
TEST(SafefsSweep, MountPointsAndWhatIsBelowThemStay) {
  struct Case {
    const char* name;
    const char* mountAt;  // below the stale folder; "" for the folder itself
    bool file;            // a file bound onto a file
  };
  for (const Case& c : {Case{"a folder deep inside", "sub/mnt", false}, Case{"a file inside", "f", true},
                        Case{"the folder itself", "", false}}) {
    SCOPED_TRACE(c.name);
    TempDir dir, source;
    ASSERT_TRUE(dir.ok() && source.ok());
    const std::string b = dir.path();
    const std::string stale = b + "/scripts1";
    ASSERT_EQ(::mkdir(stale.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((stale + "/sub").c_str(), 0700), 0);
    touch(stale + "/sub/g");
    std::string from = source.path();
    for (int i = 0; i < 5; ++i) touch(source.path() + "/f" + std::to_string(i));
    const std::string target = std::string(c.mountAt).empty() ? stale : stale + "/" + c.mountAt;
    if (c.file) {
      from = source.path() + "/f0";
      touch(target);
    } else if (target != stale) {
      ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
    }
    BindMount bind(from, target);
    if (!bind.ok()) GTEST_SKIP() << "a bind mount cannot be made here: " << std::strerror(errno);
    struct stat parent {}, mounted {};
    ASSERT_EQ(::stat(b.c_str(), &parent), 0);
    ASSERT_EQ(::stat(target.c_str(), &mounted), 0);
    ASSERT_EQ(parent.st_dev, mounted.st_dev) << "the fixture binds a folder of the same file system";
    age(stale, 60s);

    io::UniqueFd base(::open(b.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    const safefs::SweepReport report = safefs::SweepUnlockedFolders(base.get(), b, rules());
    EXPECT_EQ(countEntries(source.path()), 5u) << "nothing below the mount point is touched";
    ASSERT_EQ(report.mountPoints.size(), 1u);
    EXPECT_EQ(report.mountPoints[0], target);
    EXPECT_EQ(report.removed, 0u);
    // Named once, as a mount point: the folder that holds it is not also a folder stuck on an error.
    EXPECT_TRUE(report.stuck.empty());
    EXPECT_TRUE(exists(target));
    if (target != stale) {
      EXPECT_FALSE(exists(stale + "/sub/g"));
    }
  }
}

// What is mounted where a removal goes is recognised by where it lies, before anything opens it
// for reading: a mount whose root the removing account may not even read is still named as a
// mount point and left alone (opening it would have failed, or on a network file system that no
// longer answers, hung).
TEST(SafefsSweep, AMountRootIsRecognisedWithoutOpeningIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "binds a folder and removes as another account";
  constexpr uid_t kUser = 65534;
  struct Case {
    const char* name;
    const char* mountAt;  // below the stale folder; "" for the folder itself
    bool sweep;           // found by a sweep rather than removed by name
  };
  for (const Case& c : {Case{"an entry inside", "mnt", false}, Case{"the folder itself", "", false},
                        Case{"a sweep's candidate", "", true}}) {
    SCOPED_TRACE(c.name);
    TempDir dir, source;
    ASSERT_TRUE(dir.ok() && source.ok());
    const std::string b = dir.path();
    const std::string stale = b + "/scripts1";
    const std::string target = std::string(c.mountAt).empty() ? stale : stale + "/" + c.mountAt;
    ASSERT_EQ(::chown(b.c_str(), kUser, kUser), 0);
    ASSERT_EQ(::chmod(b.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(stale.c_str(), 0700), 0);
    ASSERT_EQ(::chown(stale.c_str(), kUser, kUser), 0);
    touch(stale + "/f");
    if (target != stale) {
      ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
      ASSERT_EQ(::chown(target.c_str(), kUser, kUser), 0);
    }
    touch(source.path() + "/keep");
    // The account's own folder, but one it may not read: only an open for reading is refused.
    ASSERT_EQ(::chown(source.path().c_str(), kUser, kUser), 0);
    ASSERT_EQ(::chmod(source.path().c_str(), 0), 0);
    BindMount bind(source.path(), target);
    if (!bind.ok()) GTEST_SKIP() << "a bind mount cannot be made here: " << std::strerror(errno);
    age(stale, 60s);

    std::vector<std::string> mountPoints;
    errors::Error firstError;
    const errors::Error err = safefs::RunAs(safefs::Identity{kUser, kUser}, [&]() -> errors::Error {
      io::UniqueFd base(::open(b.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!base) return errors::SysError("open " + b, errno);
      if (c.sweep) {
        safefs::SweepRules r = rules();
        r.owner = kUser;
        const safefs::SweepReport report = safefs::SweepUnlockedFolders(base.get(), b, r);
        mountPoints = report.mountPoints;
        firstError = report.firstError;
        if (!report.stuck.empty()) firstError = report.stuck[0].firstError;
      } else {
        const safefs::RemovalReport report = safefs::RemoveFolderTree(base.get(), b, "scripts1");
        mountPoints = report.mountPoints;
        firstError = report.firstError;
      }
      return {};
    });
    ASSERT_FALSE(err) << err.Text();
    EXPECT_FALSE(firstError) << firstError.Text();
    EXPECT_EQ(mountPoints, std::vector<std::string>{target});
    EXPECT_TRUE(exists(source.path() + "/keep"));
    if (target != stale) {
      EXPECT_FALSE(exists(stale + "/f")) << "what lies beside the mount point goes";
    }
  }
}

// A removal ends at its bounds and the next one goes on from what is left.
TEST(SafefsSweep, RemovalStopsAtItsBoundsAndGoesOnLater) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string b = dir.path();
  const std::string stale = b + "/scripts1";
  ASSERT_EQ(::mkdir(stale.c_str(), 0700), 0);
  constexpr int kFiles = 3000;  // more names than one read of the folder gives
  for (int i = 0; i < kFiles; ++i) touch(stale + "/file-with-a-long-name-" + std::to_string(i));
  age(stale, 60s);
  io::UniqueFd base(::open(b.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));

  safefs::RemovalBounds passed;
  passed.deadline = std::chrono::steady_clock::now() - 1s;
  safefs::SweepReport report = safefs::SweepUnlockedFolders(base.get(), b, rules(passed));
  EXPECT_TRUE(report.stopped);
  EXPECT_EQ(countEntries(stale), static_cast<std::size_t>(kFiles)) << "a passed deadline removes nothing";

  int looks = 0;
  safefs::RemovalBounds asked;
  asked.stop = [&] { return ++looks > 10; };
  report = safefs::SweepUnlockedFolders(base.get(), b, rules(asked));
  EXPECT_TRUE(report.stopped);
  EXPECT_EQ(report.removed, 0u);
  EXPECT_TRUE(report.stuck.empty());
  const std::size_t left = countEntries(stale);
  EXPECT_GT(left, 0u);
  EXPECT_LT(left, static_cast<std::size_t>(kFiles));

  report = safefs::SweepUnlockedFolders(base.get(), b, rules());
  EXPECT_FALSE(report.stopped);
  EXPECT_EQ(report.removed, 1u);
  EXPECT_FALSE(exists(stale));
}

// A base folder of many names that are no candidates (a user's own folder may hold millions) is
// read with the bounds looked at on the way, not listed whole first: a request to stop that comes
// during the reading ends it there, and the names read are not all looked at.
TEST(SafefsSweep, ReadingAFolderOfManyNamesStopsAtItsBounds) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string b = dir.path();
  for (int i = 0; i < 5000; ++i) touch(b + "/other-" + std::to_string(i));
  io::UniqueFd base(::open(b.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  int looks = 0;
  safefs::RemovalBounds asked;
  asked.stop = [&] { return ++looks > 1; };  // not yet at the first look, at every later one
  const safefs::SweepReport report = safefs::SweepUnlockedFolders(base.get(), b, rules(asked));
  EXPECT_TRUE(report.stopped);
  EXPECT_EQ(looks, 2);
  EXPECT_FALSE(report.firstError) << report.firstError.Text();
}

// What cannot go is counted, and the sweep goes on with the next folder.
TEST(SafefsSweep, StuckFoldersAreReportedWithWhatWasLeft) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string b = dir.path();
  // 70 nested folders: the walk goes 64 deep.
  std::string deep = b + "/scripts1";
  for (int i = 0; i < 70; ++i) {
    ASSERT_EQ(::mkdir(deep.c_str(), 0700), 0);
    deep += "/d";
  }
  age(b + "/scripts1", 60s);
  ASSERT_EQ(::mkdir((b + "/scripts2").c_str(), 0700), 0);
  age(b + "/scripts2", 60s);
  io::UniqueFd base(::open(b.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));

  const safefs::SweepReport report = safefs::SweepUnlockedFolders(base.get(), b, rules());
  EXPECT_EQ(report.removed, 1u);
  ASSERT_EQ(report.stuck.size(), 1u);
  EXPECT_EQ(report.stuck[0].path, b + "/scripts1");
  // The folder at depth 65 is left, and the 65 folders that hold it.
  EXPECT_EQ(report.stuck[0].left, 66u);
  EXPECT_EQ(errors::ErrnoOf(report.stuck[0].firstError), ELOOP) << report.stuck[0].firstError.Text();

  // An immutable file, where the file system has the flag.
  ASSERT_EQ(::mkdir((b + "/scripts3").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((b + "/scripts3/a").c_str(), 0700), 0);
  touch(b + "/scripts3/a/held");
  touch(b + "/scripts3/free");
  age(b + "/scripts3", 60s);
  io::UniqueFd held(::open((b + "/scripts3/a/held").c_str(), O_RDONLY | O_CLOEXEC));
  int flags = 0;
  if (::ioctl(held.get(), FS_IOC_GETFLAGS, &flags) != 0) GTEST_SKIP() << "no file flags here";
  flags |= FS_IMMUTABLE_FL;
  if (::ioctl(held.get(), FS_IOC_SETFLAGS, &flags) != 0) GTEST_SKIP() << "the immutable flag cannot be set here";
  const safefs::SweepReport immutable = safefs::SweepUnlockedFolders(base.get(), b, rules());
  flags &= ~FS_IMMUTABLE_FL;
  ASSERT_EQ(::ioctl(held.get(), FS_IOC_SETFLAGS, &flags), 0);
  std::vector<std::string> stuck;
  for (const safefs::StuckFolder& s : immutable.stuck) {
    stuck.push_back(s.path);
    if (s.path == b + "/scripts3") {
      EXPECT_EQ(s.left, 3u) << "the file, its folder and the stale folder";
    }
  }
  std::sort(stuck.begin(), stuck.end());
  EXPECT_EQ(stuck, (std::vector<std::string>{b + "/scripts1", b + "/scripts3"}));
  EXPECT_FALSE(exists(b + "/scripts3/free"));
}

}  // namespace
