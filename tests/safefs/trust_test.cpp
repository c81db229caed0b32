/*
 * Tests the checks that decide whether a folder may be opened by path: its owner, its mode bits
 * and the symbolic links met on the way. The two table tests build a small tree in a fresh
 * temporary folder for each case, pass the path to OpenTrustedFolder or OpenHomeFolder, and
 * compare either the opened descriptor with the folder on disk or the error with an exact text.
 * Separate tests check that a refusal leaves nothing behind, that the walk works with its checks
 * turned off, and how AbsolutePath cleans a path. Tests that give entries to other accounts skip
 * unless run as root.
 */
#include "safefs/trust.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "safefs/tree.h"
#include "safefs/user_fixture.h"
#include "support/owners.h"

namespace {

using testsupport::TempDir;

// The expected refusal texts spell this number out as "54321", so the constant and those texts
// have to change together.
constexpr uid_t kOther = 54321;

struct TrustCase {
  std::string name;
  // Lays out folders under the test's root folder (0700, root's) and gives the base folder's path
  // relative to it.
  std::function<std::string(const std::string& root)> layout;
  // Empty: accepted. Otherwise the error text with "<root>" for the root folder.
  std::string refusal;
};

// The mode is set by chmod because mkdir's own mode is cut by the process's creation mask: with
// mask 022, a 0777 request would give 0755 and the group-writable and world-writable cases would
// test nothing. A failed ASSERT only leaves this helper; the layout that called it goes on.
void mkdirMode(const std::string& path, mode_t mode) {
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// Fills in the temporary folder's path, which differs on each run: "<root>/a refused" becomes
// "/tmp/x/a refused" for the root "/tmp/x".
std::string replaceRoot(std::string text, const std::string& root) {
  const std::string marker = "<root>";
  // Each search starts again from the front, so the loop ends only because the path put in does
  // not itself contain the marker.
  for (std::size_t at; (at = text.find(marker)) != std::string::npos;) text.replace(at, marker.size(), root);
  return text;
}

TEST(SafefsTrustedFolder, OnlyFoldersThatRootAloneControls) {
  if (::geteuid() != 0) GTEST_SKIP() << "the checks apply to root only";
  const std::vector<TrustCase> cases = {
      {"missing folders are made", [](const std::string&) { return "a/b"; }, ""},
      {"root's own folders", [](const std::string& r) { mkdirMode(r + "/a", 0755); return "a"; }, ""},
      {"base owned by another user",
       [](const std::string& r) {
         // The folder b is left out on purpose: the refusal must name a, the first folder on the
         // way that fails, though the path asked for is a/b.
         mkdirMode(r + "/a", 0755);
         EXPECT_EQ(::chown((r + "/a").c_str(), kOther, kOther), 0);
         return "a/b";
       },
       "<root>/a/b refused: <root>/a is owned by uid 54321, not root"},
      {"group-writable folder on the way",
       [](const std::string& r) { mkdirMode(r + "/a", 0770); mkdirMode(r + "/a/b", 0700); return "a/b"; },
       "<root>/a/b refused: <root>/a is writable by group or others"},
      {"world-writable base without sticky bit", [](const std::string& r) { mkdirMode(r + "/a", 0777); return "a"; },
       "<root>/a refused: <root>/a is writable by group or others"},
      {"sticky folder with root's entry",
       [](const std::string& r) { mkdirMode(r + "/t", 01777); mkdirMode(r + "/t/s", 0755); return "t/s"; }, ""},
      {"sticky folder, entry made by the walk", [](const std::string& r) { mkdirMode(r + "/t", 01777); return "t/s"; },
       ""},
      {"sticky folder with another user's entry",
       [](const std::string& r) {
         // In a sticky folder an entry can be renamed or removed only by its owner, the folder's
         // owner or root. So 01777 is accepted where 0777 is not, and the entry's own owner
         // decides the case.
         mkdirMode(r + "/t", 01777);
         mkdirMode(r + "/t/s", 0755);
         EXPECT_EQ(::chown((r + "/t/s").c_str(), kOther, kOther), 0);
         return "t/s";
       },
       "<root>/t/s refused: <root>/t/s is owned by uid 54321, not root"},
      {"another user's link in a sticky folder",
       [](const std::string& r) {
         mkdirMode(r + "/t", 01777);
         mkdirMode(r + "/real", 0755);
         EXPECT_EQ(::symlink((r + "/real").c_str(), (r + "/t/s").c_str()), 0);
         // lchown changes the link itself. chown would follow it and give away the real folder,
         // leaving the link root's and the case testing something else.
         EXPECT_EQ(::lchown((r + "/t/s").c_str(), kOther, kOther), 0);
         return "t/s";
       },
       "<root>/t/s refused: <root>/t/s is a symbolic link owned by uid 54321, not root"},
      {"root's link to a folder root controls",
       [](const std::string& r) {
         mkdirMode(r + "/real", 0755);
         // A relative target is resolved from the folder that holds the link, so l/inner is made
         // as real/inner.
         EXPECT_EQ(::symlink("real", (r + "/l").c_str()), 0);
         return "l/inner";
       },
       ""},
      {"root's link to a folder another user controls",
       [](const std::string& r) {
         mkdirMode(r + "/theirs", 0755);
         EXPECT_EQ(::chown((r + "/theirs").c_str(), kOther, kOther), 0);
         // The target text is stored as given and survives the rename below. Once the link sits in
         // d, "../theirs" leads from <root>/d to <root>/theirs, and the refusal names that
         // resolved folder instead of the link.
         EXPECT_EQ(::symlink("../theirs", (r + "/l").c_str()), 0) << "relative target with ..";
         mkdirMode(r + "/d", 0755);
         EXPECT_EQ(::rename((r + "/l").c_str(), (r + "/d/l").c_str()), 0);
         return "d/l";
       },
       "<root>/d/l refused: <root>/theirs is owned by uid 54321, not root"},
      {"a file in the way",
       [](const std::string& r) {
         // If open fails it returns -1, close then fails on it too, and this one check reports
         // both.
         EXPECT_EQ(::close(::open((r + "/f").c_str(), O_CREAT | O_WRONLY, 0600)), 0);
         return "f/b";
       },
       "<root>/f/b refused: <root>/f is not a folder"},
  };
  // A failed ASSERT in the loop ends the whole test, so later cases do not run.
  for (const TrustCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case lets the layouts reuse short names such as a and t without
    // meeting leftovers.
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    // The layout call also builds the tree, so it has to run before the folder is opened.
    const std::string base = dir.path() + "/" + c.layout(dir.path());
    const auto folder = safefs::OpenTrustedFolder(base, 0700);
    if (c.refusal.empty()) {
      ASSERT_TRUE(folder) << folder.Err().Text();
      struct stat byFd {}, byPath {};
      ASSERT_EQ(::fstat(folder->dir.get(), &byFd), 0);
      // stat follows links, so for l/inner the descriptor is compared with the folder reached
      // through the link.
      ASSERT_EQ(::stat(base.c_str(), &byPath), 0);
      EXPECT_EQ(byFd.st_ino, byPath.st_ino);
      EXPECT_EQ(byFd.st_uid, 0u);
      EXPECT_EQ(folder->facts.st_ino, byPath.st_ino) << "the facts are those of the folder opened";
      EXPECT_EQ(folder->facts.st_dev, byPath.st_dev);
    } else {
      ASSERT_FALSE(folder);
      EXPECT_EQ(folder.Err().Text(), replaceRoot(c.refusal, dir.path()));
    }
  }
}

// Two levels, b and c, are missing below a folder that fails the check. That b is absent
// afterwards shows the refusal comes before the first mkdir.
TEST(SafefsTrustedFolder, NothingIsMadeBelowARefusedFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "the checks apply to root only";
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  mkdirMode(dir.path() + "/a", 0777);
  EXPECT_FALSE(safefs::OpenTrustedFolder(dir.path() + "/a/b/c", 0700));
  struct stat st {};
  EXPECT_NE(::stat((dir.path() + "/a/b").c_str(), &st), 0);
}

// With false as the last argument, a 0777 folder that the checked walk refuses is passed through.
// Nothing here changes an owner, so the test needs no root.
TEST(SafefsTrustedFolder, UncheckedWalkStillCreatesAndResolvesLinks) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  mkdirMode(dir.path() + "/open", 0777);
  ASSERT_EQ(::symlink("open", (dir.path() + "/l").c_str()), 0);
  const auto folder = safefs::OpenTrustedFolder(dir.path() + "/l/new", 0700, false);
  ASSERT_TRUE(folder) << folder.Err().Text();
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() + "/open/new").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST(SafefsHomeFolder, OnlyTheUsersFolderByAWayRootControls) {
  if (::geteuid() != 0) GTEST_SKIP() << "makes folders of other accounts";
  // The home's owner: any numbers do, no account is needed.
  const safefs::Identity owner{kOther, kOther};
  // Uses lchown so that the same helper serves folders and links; the uid doubles as the gid.
  const auto ownedBy = [](const std::string& path, uid_t uid) {
    EXPECT_EQ(::lchown(path.c_str(), uid, uid), 0) << path;
  };
  const auto usersHome = [&](const std::string& path) {
    mkdirMode(path, 0755);
    ownedBy(path, kOther);
  };
  struct HomeCase {
    std::string name;
    std::function<std::string(const std::string& root)> layout;  // gives the home, relative to root
    std::string refusal;  // empty: accepted; "<root>" stands for the root folder
    std::string reached;  // accepted: the folder opened, relative to root (the home when empty)
  };
  // Unlike the trusted folder, the last folder must belong to the user, while the folders above it
  // must still be root's. The user's own folder at the end is therefore accepted at 0777, but one
  // above the home is refused.
  const std::vector<HomeCase> cases = {
      {"the user's folder in root's",
       [&](const std::string& r) {
         mkdirMode(r + "/home", 0755);
         usersHome(r + "/home/u");
         return "home/u";
       },
       "", ""},
      {"a home open to all is still the user's",
       [&](const std::string& r) {
         mkdirMode(r + "/home", 0755);
         usersHome(r + "/home/u");
         EXPECT_EQ(::chmod((r + "/home/u").c_str(), 0777), 0);
         return "home/u";
       },
       "", ""},
      {"root's link on the way, in root's folder",
       [&](const std::string& r) {
         mkdirMode(r + "/data", 0755);
         mkdirMode(r + "/data/home", 0755);
         usersHome(r + "/data/home/u");
         EXPECT_EQ(::symlink("data/home", (r + "/home").c_str()), 0);
         return "home/u";
       },
       "", "data/home/u"},
      {"root's link as the home's entry",
       [&](const std::string& r) {
         mkdirMode(r + "/home", 0755);
         usersHome(r + "/real");
         // The target ends in "/." and still has to lead to the folder real, which is what the
         // descriptor is compared with.
         EXPECT_EQ(::symlink((r + "/real/.").c_str(), (r + "/home/u").c_str()), 0);
         return "home/u";
       },
       "", "real"},
      {"missing home in a sticky folder is made as the user",
       [&](const std::string& r) { mkdirMode(r + "/t", 01777); return "t/u"; }, "", ""},
      {"the user's link as the home's entry, in a sticky folder",
       [&](const std::string& r) {
         mkdirMode(r + "/t", 01777);
         mkdirMode(r + "/plugin", 0755);
         // The link points to a folder of root's, yet the expected refusal is about the link's
         // owner: in a sticky folder open to all, any account can plant such an entry.
         EXPECT_EQ(::symlink((r + "/plugin").c_str(), (r + "/t/u").c_str()), 0);
         ownedBy(r + "/t/u", kOther);
         return "t/u";
       },
       "<root>/t/u refused: <root>/t/u is a symbolic link owned by uid 54321, not root", ""},
      {"another account's link on the way",
       [&](const std::string& r) {
         mkdirMode(r + "/t", 01777);
         mkdirMode(r + "/real", 0755);
         usersHome(r + "/real/u");
         EXPECT_EQ(::symlink((r + "/real").c_str(), (r + "/t/home").c_str()), 0);
         // 54322 is a third account, neither root nor the home's owner.
         ownedBy(r + "/t/home", 54322);
         return "t/home/u";
       },
       "<root>/t/home/u refused: <root>/t/home is a symbolic link owned by uid 54322, not root", ""},
      {"root's link to a folder of root's",
       [&](const std::string& r) {
         mkdirMode(r + "/home", 0755);
         mkdirMode(r + "/plugin", 0755);
         // Root's link is followed, but it does not vouch for its target: plugin is root's, so it
         // is refused as a home.
         EXPECT_EQ(::symlink("../plugin", (r + "/home/u").c_str()), 0);
         return "home/u";
       },
       "<root>/home/u refused: <root>/plugin is owned by uid 0, not the user's uid 54321", ""},
      {"another account's folder",
       [&](const std::string& r) {
         mkdirMode(r + "/home", 0755);
         mkdirMode(r + "/home/u", 0755);
         ownedBy(r + "/home/u", 54322);
         return "home/u";
       },
       "<root>/home/u refused: <root>/home/u is owned by uid 54322, not the user's uid 54321", ""},
      {"a folder above the home that the user owns",
       [&](const std::string& r) { usersHome(r + "/mine"); usersHome(r + "/mine/u"); return "mine/u"; },
       "<root>/mine/u refused: <root>/mine is owned by uid 54321, not root", ""},
      {"a group-writable folder above the home",
       [&](const std::string& r) { mkdirMode(r + "/home", 0775); usersHome(r + "/home/u"); return "home/u"; },
       "<root>/home/u refused: <root>/home is writable by group or others", ""},
      {"missing home where the user may not make it",
       [&](const std::string& r) { mkdirMode(r + "/home", 0755); return "home/u"; },
       "mkdir <root>/home/u: Permission denied", ""},
      {"a missing folder above the home is not made",
       [&](const std::string& r) { mkdirMode(r + "/t", 01777); return "t/gone/u"; },
       "open <root>/t/gone: No such file or directory", ""},
      {"a file as the home",
       [&](const std::string& r) {
         mkdirMode(r + "/home", 0755);
         // The file is root's as well, but the expected text is about its kind, so that is
         // reported ahead of the wrong owner.
         EXPECT_EQ(::close(::open((r + "/home/u").c_str(), O_CREAT | O_WRONLY, 0600)), 0);
         return "home/u";
       },
       "<root>/home/u refused: <root>/home/u is not a folder", ""},
  };
  for (const HomeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Fixes the mask so that a home made with 0755 does not depend on the caller's setting.
    testsupport::ScopedUmask mask(022);
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    // The owner must be able to pass through the test's own folder, as through "/home".
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string home = dir.path() + "/" + c.layout(dir.path());
    const auto fd = safefs::OpenHomeFolder(home, owner, 0755);
    if (c.refusal.empty()) {
      ASSERT_TRUE(fd) << fd.Err().Text();
      const std::string reached = c.reached.empty() ? home : dir.path() + "/" + c.reached;
      struct stat byFd {}, byPath {};
      ASSERT_EQ(::fstat(fd->get(), &byFd), 0);
      // lstat does not follow a link, so cases whose home is reached through a link at the last
      // step must name the real folder in reached.
      ASSERT_EQ(::lstat(reached.c_str(), &byPath), 0);
      EXPECT_EQ(byFd.st_ino, byPath.st_ino);
      EXPECT_EQ(byFd.st_uid, kOther);
      EXPECT_TRUE(S_ISDIR(byFd.st_mode));
    } else {
      ASSERT_FALSE(fd);
      EXPECT_EQ(fd.Err().Text(), replaceRoot(c.refusal, dir.path()));
    }
  }
}

TEST(SafefsHomeFolder, MadeHomeIsTheUsersAndNothingIsMadeWhereTheWayIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "makes folders of other accounts";
  testsupport::ScopedUmask mask(022);
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  mkdirMode(dir.path() + "/t", 01777);
  // The gid differs from the uid (54322 against 54321), so swapping the two or using one for both
  // would show.
  const auto made = safefs::OpenHomeFolder(dir.path() + "/t/u", safefs::Identity{kOther, kOther + 1}, 0755);
  ASSERT_TRUE(made) << made.Err().Text();
  testsupport::ExpectOwned({dir.path() + "/t/u"}, kOther, kOther + 1, 0755);

  // A folder open to all without the sticky bit holds the home: refused before anything is made.
  mkdirMode(dir.path() + "/open", 0777);
  EXPECT_EQ(safefs::OpenHomeFolder(dir.path() + "/open/u", safefs::Identity{kOther, kOther}, 0755).Err().Text(),
            dir.path() + "/open/u refused: " + dir.path() + "/open is writable by group or others");
  struct stat st {};
  // lstat would also find a dangling link, so failure means no entry of any kind was left.
  EXPECT_NE(::lstat((dir.path() + "/open/u").c_str(), &st), 0);
}

TEST(SafefsTrustedFolder, AbsolutePathAgainstTheWorkingFolder) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // "x/.." cancels out and "." is dropped, leaving y/z below the working folder. None of these
  // names is created here.
  const auto relative = safefs::AbsolutePath("x/../y/./z");
  ASSERT_TRUE(relative) << relative.Err().Text();
  // The working folder "/" is handled apart, since joining would give "//y/z".
  EXPECT_EQ(*relative, std::string(cwd) == "/" ? "/y/z" : std::string(cwd) + "/y/z");
  const auto absolute = safefs::AbsolutePath("/a//b/../c");
  ASSERT_TRUE(absolute) << absolute.Err().Text();
  EXPECT_EQ(*absolute, "/a/c");
}

}  // namespace
