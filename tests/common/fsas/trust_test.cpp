/*
 * Checks the walk that opens a base folder step by step, making missing folders and, when its
 * checks are on, refusing a path that a user other than root could alter. A table pairs each
 * folder layout with the exact refusal expected, or none, and runs as root because it hands
 * entries to another uid. The remaining tests cover what a refusal leaves behind, the walk with
 * checks off, and how relative paths become absolute.
 */
#include "common/fsas/trust.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "common/fsas/user_fixture.h"

namespace {

using testsupport::TempDir;

// chown takes any number, so no such account has to exist. The expected refusals spell this uid
// out, so the two must change together.
constexpr uid_t kOther = 54321;

// One row of the table: layout runs first and builds the entries, then the path it returns is
// opened below the same root.
struct TrustCase {
  std::string name;
  // Lays out folders under the test's root folder (0700, root's) and gives the base folder's path
  // relative to it.
  std::function<std::string(const std::string& root)> layout;
  // Empty: accepted. Otherwise the error text with "<root>" for the root folder.
  std::string refusal;
};

void mkdirMode(const std::string& path, mode_t mode) {
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
  // mkdir's mode is cut by the process's umask, so 0777 under 022 would give 0755. chmod sets the
  // exact bits the case depends on.
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

std::string replaceRoot(std::string text, const std::string& root) {
  const std::string marker = "<root>";
  // Each pass searches from the start again, so every marker is replaced; this ends because the
  // root path does not contain the marker itself.
  for (std::size_t at; (at = text.find(marker)) != std::string::npos;) text.replace(at, marker.size(), root);
  return text;
}

TEST(FsasTrustedFolder, OnlyFoldersThatRootAloneControls) {
  if (::geteuid() != 0) GTEST_SKIP() << "the checks apply to root only";
  const std::vector<TrustCase> cases = {
      {"missing folders are made", [](const std::string&) { return "a/b"; }, ""},
      {"root's own folders", [](const std::string& r) { mkdirMode(r + "/a", 0755); return "a"; }, ""},
      {"base owned by another user",
       [](const std::string& r) {
         mkdirMode(r + "/a", 0755);
         // The refusal names a, the folder at fault, although the path asked for ends in b, which
         // does not exist.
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
         // In a sticky folder, as /tmp usually is, others may add entries but not rename or remove
         // root's, so what counts is who owns the next entry.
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
         // lchown changes the link and not its target: real stays root's, so the link's owner is
         // the sole ground for refusal.
         EXPECT_EQ(::lchown((r + "/t/s").c_str(), kOther, kOther), 0);
         return "t/s";
       },
       "<root>/t/s refused: <root>/t/s is a symbolic link owned by uid 54321, not root"},
      {"root's link to a folder root controls",
       [](const std::string& r) {
         mkdirMode(r + "/real", 0755);
         // A relative target is resolved from the folder that holds the link, so inner is made as
         // real/inner.
         EXPECT_EQ(::symlink("real", (r + "/l").c_str()), 0);
         return "l/inner";
       },
       ""},
      {"root's link to a folder another user controls",
       [](const std::string& r) {
         mkdirMode(r + "/theirs", 0755);
         EXPECT_EQ(::chown((r + "/theirs").c_str(), kOther, kOther), 0);
         // symlink stores the target as plain text. From here it would point outside the root, but
         // once the link is moved to d/l it leads to the root's theirs folder.
         EXPECT_EQ(::symlink("../theirs", (r + "/l").c_str()), 0) << "relative target with ..";
         mkdirMode(r + "/d", 0755);
         EXPECT_EQ(::rename((r + "/l").c_str(), (r + "/d/l").c_str()), 0);
         return "d/l";
       },
       "<root>/d/l refused: <root>/theirs is owned by uid 54321, not root"},
      {"a file in the way",
       [](const std::string& r) {
         EXPECT_EQ(::close(::open((r + "/f").c_str(), O_CREAT | O_WRONLY, 0600)), 0);
         return "f/b";
       },
       "<root>/f/b refused: <root>/f is not a folder"},
  };
  for (const TrustCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string base = dir.path() + "/" + c.layout(dir.path());
    io::UniqueFd fd;
    errors::Error err = fsas::OpenTrustedFolder(base, 0700, fd);
    if (c.refusal.empty()) {
      ASSERT_FALSE(err) << err.Text();
      struct stat byFd {}, byPath {};
      ASSERT_EQ(::fstat(fd.get(), &byFd), 0);
      ASSERT_EQ(::stat(base.c_str(), &byPath), 0);
      // stat follows links, so equal inodes show that the descriptor is for the folder the whole
      // path leads to, also in the link cases.
      EXPECT_EQ(byFd.st_ino, byPath.st_ino);
      EXPECT_EQ(byFd.st_uid, 0u);
    } else {
      EXPECT_EQ(err.Text(), replaceRoot(c.refusal, dir.path()));
      EXPECT_FALSE(fd.valid());
    }
  }
}

TEST(FsasTrustedFolder, NothingIsMadeBelowARefusedFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "the checks apply to root only";
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  // World-writable without the sticky bit, so the walk must stop at a before it makes b.
  mkdirMode(dir.path() + "/a", 0777);
  io::UniqueFd fd;
  EXPECT_TRUE(fsas::OpenTrustedFolder(dir.path() + "/a/b/c", 0700, fd));
  struct stat st {};
  EXPECT_NE(::stat((dir.path() + "/a/b").c_str(), &st), 0);
}

TEST(FsasTrustedFolder, UncheckedWalkStillCreatesAndResolvesLinks) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  // A mode the checked walk refuses; the false argument below lets it through, and no root is
  // needed.
  mkdirMode(dir.path() + "/open", 0777);
  ASSERT_EQ(::symlink("open", (dir.path() + "/l").c_str()), 0);
  io::UniqueFd fd;
  ASSERT_FALSE(fsas::OpenTrustedFolder(dir.path() + "/l/new", 0700, false, fd));
  struct stat st {};
  // Looked up through open rather than the link, which shows that new was made inside the link's
  // target.
  ASSERT_EQ(::stat((dir.path() + "/open/new").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST(FsasTrustedFolder, AbsolutePathAgainstTheWorkingFolder) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  std::string out;
  // x does not exist and is dropped together with the .. after it. From /tmp the result is
  // /tmp/y/z; a working folder of / is handled apart, as joining would give //y/z.
  ASSERT_FALSE(fsas::AbsolutePath("x/../y/./z", out));
  EXPECT_EQ(out, std::string(cwd) == "/" ? "/y/z" : std::string(cwd) + "/y/z");
  // An absolute path ignores the working folder: the double slash collapses and b/.. cancels out,
  // leaving /a/c in place of the earlier result.
  ASSERT_FALSE(fsas::AbsolutePath("/a//b/../c", out));
  EXPECT_EQ(out, "/a/c");
}

}  // namespace
