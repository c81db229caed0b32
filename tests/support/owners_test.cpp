/*
 * Builds one file and one symbolic link in a temporary directory and runs the owner check on them,
 * first with matching values, then with one wrong value at a time.
 */
#include "support/owners.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "safefs/user_fixture.h"

namespace {

// The check passes on what is there and fails, naming the path, on every way an entry can differ.
TEST(TestsupportOwners, PassesOnlyOnTheOwnerGroupModeAndTypeGiven) {
  testsupport::TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string file = dir.path() + "/file";
  const std::string link = dir.path() + "/link";
  std::ofstream(file) << "x";
  // Set explicitly, because the mode a new file gets depends on the process umask.
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();

  testsupport::ExpectOwned({file, dir.path()}, uid, gid);
  testsupport::ExpectOwned({file}, uid, gid, 0640, S_IFREG);
  testsupport::ExpectOwned({link}, uid, gid, std::nullopt, S_IFLNK);

  // EXPECT_NONFATAL_FAILURE wants exactly one failure holding the given text, so each call below
  // may differ in one property only.
  EXPECT_NONFATAL_FAILURE(testsupport::ExpectOwned({file}, uid + 1, gid), "st.st_uid");
  EXPECT_NONFATAL_FAILURE(testsupport::ExpectOwned({file}, uid, gid + 1), "st.st_gid");
  EXPECT_NONFATAL_FAILURE(testsupport::ExpectOwned({file}, uid, gid, 0644), "mode 0640");
  EXPECT_NONFATAL_FAILURE(testsupport::ExpectOwned({link}, uid, gid, std::nullopt, S_IFREG), "type 0120000");
  // The path reaches the failure message through the ScopedTrace that ExpectOwned opens for each
  // entry.
  EXPECT_NONFATAL_FAILURE(testsupport::ExpectOwned({dir.path() + "/missing"}, uid, gid), "/missing");
}

}  // namespace
