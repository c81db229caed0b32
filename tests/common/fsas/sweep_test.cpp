#include "common/fsas/sweep.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "common/fsas/trust.h"
#include "common/fsas/user_fixture.h"

namespace {

using namespace std::chrono_literals;
using testsupport::TempDir;

bool exists(const std::string& path) {
  // lstat looks at the entry itself, so a link counts as present whatever its target.
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Sets a folder's modification time `ago` into the past.
void age(const std::string& path, std::chrono::seconds ago) {
  // The first entry is the access time and the second the modification time; both get the same
  // value. A failed ASSERT in this helper leaves the helper, not the calling test.
  const timespec times[2] = {{std::time(nullptr) - ago.count(), 0}, {std::time(nullptr) - ago.count(), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

std::chrono::steady_clock::time_point later() { return std::chrono::steady_clock::now() + 10s; }

// The plugin's rules: "scripts" folders of this process's user, at least 5 s old.
fsas::SweepRules rules(fsas::RemovalBounds bounds = {}) {
  fsas::SweepRules r;
  r.prefix = "scripts";
  r.minAge = 5s;
  r.owner = ::geteuid();
  r.bounds = std::move(bounds);
  return r;
}

// If open fails, close gets -1 and fails as well, so one check covers both calls.
void touch(const std::string& path) { ASSERT_EQ(::close(::open(path.c_str(), O_CREAT | O_WRONLY, 0600)), 0) << path; }

TEST(FsasLockedFolder, MadeLockedAndNeverOverAnExistingEntry) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  io::UniqueFd base(::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  io::UniqueFd lock;
  ASSERT_FALSE(fsas::CreateLockedFolder(base.get(), dir.path(), "scripts1", 0700, later(), -1, lock));
  io::UniqueFd other(::open((dir.path() + "/scripts1").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(other.valid());
  EXPECT_NE(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(errno, EWOULDBLOCK);

  io::UniqueFd again;
  errors::Error err = fsas::CreateLockedFolder(base.get(), dir.path(), "scripts1", 0700, later(), -1, again);
  EXPECT_EQ(errors::ErrnoOf(err), EEXIST);
  EXPECT_EQ(err.Text(), "mkdir " + dir.path() + "/scripts1: File exists");

  lock.reset();
  EXPECT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), 0) << "the lock goes with the descriptor";
}

TEST(FsasSweep, RemovesOnlyUnlockedOldScriptFolders) {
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
  io::UniqueFd live;
  ASSERT_FALSE(fsas::CreateLockedFolder(base.get(), b, "scripts2", 0700, later(), -1, live));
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

  fsas::SweepReport report = fsas::SweepUnlockedFolders(base.get(), b, rules());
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
  live.reset();
  report = fsas::SweepUnlockedFolders(base.get(), b, rules());
  EXPECT_EQ(report.removed, 1u);
  EXPECT_FALSE(exists(b + "/scripts2"));
}

TEST(FsasSweep, RemoveFolderTreeFollowsNoLink) {
  TempDir dir, outside;
  ASSERT_TRUE(dir.ok() && outside.ok());
  touch(outside.path() + "/precious");
  ASSERT_EQ(::mkdir((dir.path() + "/f").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(outside.path().c_str(), (dir.path() + "/f/out").c_str()), 0);
  io::UniqueFd base(::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  const fsas::RemovalReport report = fsas::RemoveFolderTree(base.get(), dir.path(), "f");
  EXPECT_TRUE(report.gone) << report.firstError.Text();
  EXPECT_EQ(report.left, 0u);
  EXPECT_FALSE(exists(dir.path() + "/f"));
  EXPECT_TRUE(exists(outside.path() + "/precious"));
}

TEST(FsasSweep, BaseFactsFromTheOpeningWalkKeepTheSweepWhole) {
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
    io::UniqueFd base;
    struct stat facts {};
    ASSERT_FALSE(fsas::OpenTrustedFolder(b, 0700, false, base, &facts));
    struct stat now {};
    ASSERT_EQ(::fstat(base.get(), &now), 0);
    EXPECT_EQ(facts.st_ino, now.st_ino);
    EXPECT_EQ(facts.st_nlink, now.st_nlink);
    fsas::SweepReport report = fsas::SweepUnlockedFolders(base.get(), b, rules(), &facts);
    EXPECT_FALSE(report.firstError) << report.firstError.Text();
    EXPECT_EQ(report.removed, c.leftover ? 1u : 0u);
    EXPECT_FALSE(exists(b + "/scripts1"));
    EXPECT_TRUE(exists(b + "/scripts9"));
    ASSERT_EQ(::unlink((b + "/scripts9").c_str()), 0);
    ASSERT_EQ(::rmdir(b.c_str()), 0);
  }
}

TEST(FsasSweep, ReadsABaseOfManyEntriesWhole) {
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
  fsas::SweepReport report = fsas::SweepUnlockedFolders(base.get(), b, rules());
  EXPECT_FALSE(report.firstError) << report.firstError.Text();
  EXPECT_EQ(report.removed, static_cast<std::size_t>(kFolders));
}

}  // namespace
