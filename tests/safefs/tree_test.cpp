#include "safefs/tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <utility>

#include <gtest/gtest.h>

#include "safefs/trust.h"
#include "safefs/user_fixture.h"
#include "support/owners.h"

namespace {

using testsupport::TempDir;
using testsupport::ThrowawayUser;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The user's owned tree, anchored at the home opened once, as a task's steps in it are made.
safefs::Tree homeTree(const ThrowawayUser& user) {
  const safefs::Identity id{user.uid(), user.gid()};
  auto home = safefs::OpenHomeFolder(user.home(), id, 0755);
  EXPECT_FALSE(home.Err()) << home.Err().Text();
  if (!home) return safefs::Tree(id, user.home());
  return safefs::Tree(id, std::make_shared<const io::UniqueFd>(std::move(*home)), user.home());
}

// `tree.Stat(path)` into `st`, or the step's error as the failure.
::testing::AssertionResult StatInto(const safefs::Tree& tree, const std::string& path, struct stat& st) {
  auto facts = tree.Stat(path);
  if (!facts) return ::testing::AssertionFailure() << facts.Err().Text();
  st = *facts;
  return ::testing::AssertionSuccess();
}

// The named line of /proc/thread-self/status ("Uid:", "Gid:", "Groups:") of the calling thread.
std::string threadStatusLine(const std::string& key) {
  std::ifstream in("/proc/thread-self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return line;
  }
  return "";
}

TEST(SafefsPlainTree, StepsGiveTheirSystemErrorNumbers) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  testsupport::ScopedUmask mask(022);
  safefs::Tree tree;
  const std::string base = dir.path() + "/a/b/c";

  ASSERT_FALSE(tree.MkdirAll(base, 0700));
  EXPECT_FALSE(tree.MkdirAll(base, 0700)) << "an existing folder is fine";
  struct stat st;
  ASSERT_TRUE(StatInto(tree, dir.path() + "/a", st));
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  errors::Error exists = tree.Mkdir(base, 0700);
  EXPECT_EQ(errors::ErrnoOf(exists), EEXIST);
  EXPECT_EQ(exists.Text(), "mkdir " + base + ": File exists");

  errors::Error missing = tree.Stat(base + "/nothing").Err();
  EXPECT_EQ(errors::ErrnoOf(missing), ENOENT);
  EXPECT_EQ(errors::ErrnoOf(errors::New("plain")), 0);
  EXPECT_EQ(errors::ErrnoOf(errors::Error{}), 0);

  const std::string file = base + "/f";
  ASSERT_FALSE(tree.WriteFile(file, "first, longer", 0644));
  ASSERT_FALSE(tree.WriteFile(file, "second", 0600));
  EXPECT_EQ(readFile(file), "second") << "an existing file is truncated";
  ASSERT_TRUE(StatInto(tree, file, st));
  EXPECT_EQ(st.st_mode & 07777, 0644u) << "the mode applies only on creation";
  ASSERT_FALSE(tree.Chmod(file, 0755));
  ASSERT_TRUE(StatInto(tree, file, st));
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  EXPECT_EQ(errors::ErrnoOf(tree.RemoveDir(base)), ENOTEMPTY);
  ASSERT_FALSE(tree.Remove(file));
  EXPECT_EQ(errors::ErrnoOf(tree.Remove(file)), ENOENT);
  ASSERT_FALSE(tree.RemoveDir(base));
  EXPECT_FALSE(std::filesystem::exists(base));

  ASSERT_FALSE(tree.WriteFile(dir.path() + "/plainfile", "x", 0644));
  EXPECT_EQ(errors::ErrnoOf(tree.MkdirAll(dir.path() + "/plainfile/sub", 0700)), ENOTDIR);
}

class SafefsAsUser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: changes file-system identities and creates a user";
  }
};

TEST_F(SafefsAsUser, RunAsChangesOnlyItsOwnThread) {
  const std::string uidBefore = threadStatusLine("Uid:");
  const std::string groupsBefore = threadStatusLine("Groups:");
  std::string uidInside, gidInside, groupsInside;
  errors::Error err = safefs::RunAs(safefs::Identity{65534, 65533}, [&]() -> errors::Error {
    uidInside = threadStatusLine("Uid:");
    gidInside = threadStatusLine("Gid:");
    groupsInside = threadStatusLine("Groups:");
    return errors::New("from inside");
  });
  EXPECT_EQ(err.Text(), "from inside");
  // Real, effective and saved ids stay the process's; only the file-system id changes.
  EXPECT_EQ(uidInside, "Uid:\t0\t0\t0\t65534");
  EXPECT_EQ(gidInside, "Gid:\t0\t0\t0\t65533");
  EXPECT_EQ(groupsInside.find_first_not_of(" \t", 7), std::string::npos) << groupsInside;
  EXPECT_EQ(threadStatusLine("Uid:"), uidBefore);
  EXPECT_EQ(threadStatusLine("Groups:"), groupsBefore);
}

TEST_F(SafefsAsUser, RunAsDropsTheAccountsFileCapabilities) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  safefs::Tree asNobody(safefs::Identity{65534, 65534}, "");
  errors::Error err = asNobody.Mkdir(dir.path() + "/x", 0700);
  EXPECT_EQ(errors::ErrnoOf(err), EACCES) << err.Text();
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/x"));
}

TEST_F(SafefsAsUser, OwnedStepsMakeTheUsersFilesAndRefuseLinks) {
  ThrowawayUser user;
  ASSERT_TRUE(user.ok()) << "useradd failed";
  testsupport::ScopedUmask mask(022);
  safefs::Tree tree(safefs::Identity{user.uid(), user.gid()}, user.home());
  const std::string base = user.home() + "/tmp/scripting";

  ASSERT_FALSE(tree.MkdirAll(base, 0755));
  const std::string file = base + "/script.sh";
  ASSERT_FALSE(tree.WriteFile(file, "echo hi\n", 0644));
  ASSERT_FALSE(tree.Chmod(file, 0755));
  testsupport::ExpectOwned({user.home() + "/tmp", base, file}, user.uid(), user.gid(), 0755);
  EXPECT_EQ(readFile(file), "echo hi\n");

  // Links planted by the user: a folder link and a file link to files of root.
  TempDir victim;
  ASSERT_TRUE(victim.ok());
  const std::string rootFile = victim.path() + "/precious";
  { std::ofstream(rootFile) << "keep"; }
  ASSERT_EQ(::symlink(victim.path().c_str(), (base + "/linkdir").c_str()), 0);
  ASSERT_EQ(::symlink(rootFile.c_str(), (base + "/linkfile").c_str()), 0);
  ASSERT_EQ(::mkfifo((base + "/fifo").c_str(), 0666), 0);

  errors::Error viaDir = tree.MkdirAll(base + "/linkdir/inner", 0755);
  EXPECT_EQ(errors::ErrnoOf(viaDir), ELOOP) << viaDir.Text();
  EXPECT_EQ(viaDir.Text(), "open " + base + "/linkdir: Too many levels of symbolic links");
  EXPECT_EQ(errors::ErrnoOf(tree.WriteFile(base + "/linkdir/x", "x", 0644)), ELOOP);
  EXPECT_EQ(errors::ErrnoOf(tree.WriteFile(base + "/linkfile", "x", 0644)), ELOOP);
  EXPECT_EQ(errors::ErrnoOf(tree.Chmod(base + "/linkfile", 0777)), ELOOP);
  EXPECT_NE(errors::ErrnoOf(tree.WriteFile(base + "/fifo", "x", 0644)), 0) << "a FIFO is neither waited on nor written";
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(victim.path()), {}), 1) << "only the root file is there";
  EXPECT_FALSE(std::filesystem::exists(victim.path() + "/inner"));
  EXPECT_FALSE(std::filesystem::exists(victim.path() + "/x"));
  EXPECT_EQ(readFile(rootFile), "keep");
  struct stat st;
  ASSERT_EQ(::stat(rootFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // Stat describes a final link instead of following it; Remove takes the link away, not its
  // target.
  ASSERT_TRUE(StatInto(tree, base + "/linkfile", st));
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_FALSE(tree.Remove(base + "/linkfile"));
  EXPECT_TRUE(std::filesystem::exists(rootFile));

  ASSERT_FALSE(tree.Remove(file));
  ASSERT_FALSE(tree.Remove(base + "/fifo"));
  ASSERT_FALSE(tree.Remove(base + "/linkdir"));
  ASSERT_FALSE(tree.RemoveDir(base));
  EXPECT_FALSE(std::filesystem::exists(base));
}

TEST_F(SafefsAsUser, OwnedStepsAreTheUsersPermissionsInsideTheHome) {
  ThrowawayUser user;
  ASSERT_TRUE(user.ok()) << "useradd failed";
  // A folder of root inside the home: the user can see it but not write in it. Only a folder (the
  // next step of a tree an earlier plugin made as root) is made there, by root, and it is the
  // user's; a file never is.
  const std::string rootOwned = user.home() + "/rootowned";
  ASSERT_EQ(::mkdir(rootOwned.c_str(), 0755), 0);
  const safefs::Tree tree = homeTree(user);
  EXPECT_EQ(errors::ErrnoOf(tree.WriteFile(rootOwned + "/f", "x", 0644)), EACCES);
  EXPECT_FALSE(std::filesystem::exists(rootOwned + "/f"));
  ASSERT_FALSE(tree.Mkdir(rootOwned + "/x", 0700));
  struct stat st;
  ASSERT_EQ(::lstat((rootOwned + "/x").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, user.uid());
  // The home itself is not such a folder: a home that root owns stays closed to the user.
  ASSERT_EQ(::chown(user.home().c_str(), 0, 0), 0);
  EXPECT_EQ(errors::ErrnoOf(tree.Mkdir(user.home() + "/y", 0700)), EACCES);
  EXPECT_FALSE(std::filesystem::exists(user.home() + "/y"));
  // userdel removes only a home its user owns.
  ASSERT_EQ(::chown(user.home().c_str(), user.uid(), user.gid()), 0);
}

}  // namespace

namespace {

// What an earlier plugin left in a user's home: folders on the way made by root with 0755.
class SafefsRootLeftovers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  }
};

TEST_F(SafefsRootLeftovers, RootMakesTheNextFolderInItsOwnFolderAndHandsItOver) {
  ThrowawayUser user;
  ASSERT_TRUE(user.ok()) << "useradd failed";
  testsupport::ScopedUmask mask(022);
  const std::string tmp = user.home() + "/tmp";
  const std::string base = tmp + "/scripting";
  ASSERT_EQ(::mkdir(tmp.c_str(), 0755), 0);  // root's, as the earlier plugin made it
  const safefs::Tree tree = homeTree(user);

  ASSERT_FALSE(tree.MkdirAll(base, 0755));
  const std::string folder = base + "/scripts1";
  ASSERT_FALSE(tree.Mkdir(folder, 0700));
  ASSERT_FALSE(tree.WriteFile(folder + "/script.sh", "echo hi\n", 0755));
  testsupport::ExpectOwned({base, folder, folder + "/script.sh"}, user.uid(), user.gid());

  // Both folders root's: the script folder is made by root inside, handed over, and removed again.
  ASSERT_FALSE(tree.Remove(folder + "/script.sh"));
  ASSERT_FALSE(tree.RemoveDir(folder));
  ASSERT_EQ(::chown(base.c_str(), 0, 0), 0);
  ASSERT_FALSE(tree.Mkdir(folder, 0700));
  struct stat st;
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, user.uid());
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_FALSE(tree.RemoveDir(folder));
  EXPECT_NE(::lstat(folder.c_str(), &st), 0);
}

TEST_F(SafefsRootLeftovers, NoHandOverWhereOthersCouldChangeTheFolder) {
  ThrowawayUser user;
  ASSERT_TRUE(user.ok()) << "useradd failed";
  const std::string tmp = user.home() + "/tmp";
  const safefs::Tree tree = homeTree(user);
  struct Case {
    std::string name;
    uid_t owner;
    mode_t mode;
  };
  // Root's but writable by a group the user is not in, and another account's folder: the user's
  // own permissions decide, as everywhere else.
  for (const Case& c : {Case{"group-writable", 0, 0775}, Case{"another account's", 54321, 0755}}) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::mkdir(tmp.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(tmp.c_str(), c.mode), 0);
    ASSERT_EQ(::chown(tmp.c_str(), c.owner, 54321), 0);
    errors::Error err = tree.Mkdir(tmp + "/scripting", 0755);
    EXPECT_EQ(errors::ErrnoOf(err), EACCES) << err.Text();
    EXPECT_FALSE(std::filesystem::exists(tmp + "/scripting"));
    ASSERT_EQ(::rmdir(tmp.c_str()), 0);
  }
}

// An anchor opened by its path follows the owner's links: a link in the home to root's folders
// elsewhere must not get a folder made there as root.
TEST_F(SafefsRootLeftovers, NoHandOverBelowAnAnchorReachedByPath) {
  ThrowawayUser user;
  ASSERT_TRUE(user.ok()) << "useradd failed";
  TempDir elsewhere;
  ASSERT_EQ(::chmod(elsewhere.path().c_str(), 0755), 0);
  const std::string roots = elsewhere.path() + "/roots";
  ASSERT_EQ(::mkdir(roots.c_str(), 0755), 0);
  const std::string link = user.home() + "/elsewhere";
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), link.c_str()), 0);
  ASSERT_EQ(::lchown(link.c_str(), user.uid(), user.gid()), 0);
  const safefs::Tree tree(safefs::Identity{user.uid(), user.gid()}, link);

  const auto later = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  const std::pair<std::string, std::function<errors::Error()>> steps[] = {
      {"mkdir", [&] { return tree.Mkdir(link + "/roots/made", 0755); }},
      {"mkdir all", [&] { return tree.MkdirAll(link + "/roots/all/made", 0755); }},
      {"locked", [&] { return tree.CreateLockedFolder(link + "/roots/made", 0755, later, -1).Err(); }},
  };
  for (const auto& [name, step] : steps) {
    SCOPED_TRACE(name);
    const errors::Error err = step();
    EXPECT_EQ(errors::ErrnoOf(err), EACCES) << err.Text();
    EXPECT_FALSE(std::filesystem::exists(roots + "/made"));
    EXPECT_FALSE(std::filesystem::exists(roots + "/all"));
  }
}

}  // namespace

namespace {

TEST(SafefsAnchoredTree, StepsStayInTheOpenedFolderAndFollowNoLink) {
  TempDir dir, elsewhere;
  ASSERT_TRUE(dir.ok() && elsewhere.ok());
  const std::string base = dir.path() + "/base";
  ASSERT_EQ(::mkdir(base.c_str(), 0700), 0);
  auto fd = std::make_shared<io::UniqueFd>(::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(fd->valid());
  safefs::Tree tree(std::shared_ptr<const io::UniqueFd>(fd), base);

  ASSERT_FALSE(tree.Mkdir(base + "/scripts1", 0700));
  ASSERT_FALSE(tree.WriteFile(base + "/scripts1/script.sh", "echo hi\n", 0644));
  EXPECT_EQ(readFile(base + "/scripts1/script.sh"), "echo hi\n");

  // The folder swapped for a link after it was opened: the steps still act in the folder opened.
  ASSERT_EQ(::rename(base.c_str(), (dir.path() + "/moved").c_str()), 0);
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), base.c_str()), 0);
  ASSERT_FALSE(tree.WriteFile(base + "/scripts1/script.sh", "echo again\n", 0644));
  EXPECT_EQ(readFile(dir.path() + "/moved/scripts1/script.sh"), "echo again\n");
  EXPECT_FALSE(std::filesystem::exists(elsewhere.path() + "/scripts1"));

  // A link inside is refused, not followed.
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), (dir.path() + "/moved/scripts2").c_str()), 0);
  EXPECT_EQ(errors::ErrnoOf(tree.WriteFile(base + "/scripts2/script.sh", "x", 0644)), ELOOP);
  EXPECT_FALSE(std::filesystem::exists(elsewhere.path() + "/script.sh"));

  ASSERT_FALSE(tree.Remove(base + "/scripts1/script.sh"));
  ASSERT_FALSE(tree.RemoveDir(base + "/scripts1"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/moved/scripts1"));
}

}  // namespace

namespace {

TEST(SafefsAnchoredTree, StepsBelowTheHeldFolderStartFromItsDescriptor) {
  TempDir dir, elsewhere;
  ASSERT_TRUE(dir.ok() && elsewhere.ok());
  const std::string base = dir.path() + "/base";
  const std::string folder = base + "/scripts1";
  ASSERT_EQ(::mkdir(base.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  auto baseFd = std::make_shared<const io::UniqueFd>(::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  auto folderFd = std::make_shared<const io::UniqueFd>(
      ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  ASSERT_TRUE(baseFd->valid() && folderFd->valid());
  const safefs::Tree tree = safefs::Tree(baseFd, base).WithFolder(folderFd, folder);

  ASSERT_FALSE(tree.WriteFile(folder + "/script.sh", "echo hi\n", 0644));
  EXPECT_EQ(readFile(folder + "/script.sh"), "echo hi\n");

  // The held folder renamed and a link put in its place: the steps inside it still act in the
  // folder that was opened, and nothing is made through the link.
  ASSERT_EQ(::rename(folder.c_str(), (base + "/moved").c_str()), 0);
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), folder.c_str()), 0);
  ASSERT_FALSE(tree.WriteFile(folder + "/script.sh", "echo again\n", 0644));
  EXPECT_EQ(readFile(base + "/moved/script.sh"), "echo again\n");
  struct stat st {};
  ASSERT_TRUE(StatInto(tree, folder + "/script.sh", st));
  EXPECT_EQ(st.st_size, 11);
  EXPECT_FALSE(std::filesystem::exists(elsewhere.path() + "/script.sh"));
  // Deeper paths are walked from it without following links, as from the anchor.
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), (base + "/moved/sub").c_str()), 0);
  EXPECT_EQ(errors::ErrnoOf(tree.WriteFile(folder + "/sub/x", "x", 0644)), ELOOP);
  ASSERT_FALSE(tree.Remove(folder + "/sub"));
  ASSERT_FALSE(tree.Remove(folder + "/script.sh"));
  EXPECT_FALSE(std::filesystem::exists(base + "/moved/script.sh"));

  // The held folder itself is a step in the anchor: its name there is what is removed (here the
  // link, refused as a folder, then the folder under its new name).
  EXPECT_EQ(errors::ErrnoOf(tree.RemoveDir(folder)), ENOTDIR);
  EXPECT_TRUE(std::filesystem::exists(base + "/moved"));
  ASSERT_FALSE(tree.RemoveDir(base + "/moved"));
  EXPECT_FALSE(std::filesystem::exists(base + "/moved"));

  // The folder removed while held: a write into it fails with the whole path, as by path.
  errors::Error err = tree.WriteFile(folder + "/script.sh", "x", 0644);
  EXPECT_EQ(err.Text(), "open " + folder + "/script.sh: No such file or directory");
}

TEST(SafefsAnchoredTree, WithFolderLeavesPlainAndOwnedTreesAlone) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  auto folderFd = std::make_shared<const io::UniqueFd>(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A plain tree stays path-based: a step below the given folder goes by its path.
  const safefs::Tree plain = safefs::Tree().WithFolder(folderFd, dir.path() + "/gone");
  ASSERT_FALSE(plain.WriteFile(dir.path() + "/f", "x", 0644));
  EXPECT_EQ(errors::ErrnoOf(plain.WriteFile(dir.path() + "/gone/f", "x", 0644)), ENOENT);
}

}  // namespace
