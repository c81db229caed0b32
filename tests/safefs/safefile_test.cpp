/*
 * Runs the safefs helpers for opening a regular file, reading it up to a limit and locking it
 * before a deadline against real files in a temporary folder. Each test sets up its files with
 * plain system calls, then compares the returned value or the exact error text. Refusals come back
 * as errors, while a file over the read limit is a successful result holding no content.
 */
#include "safefs/safefile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "safefs/user_fixture.h"

namespace {

using namespace std::chrono_literals;
using testsupport::TempDir;

TEST(SafefsRegularFile, OnlyARegularFileIsOpenedAndNothingBlocks) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string d = dir.path();
  std::ofstream(d + "/regular") << "data";
  // Nothing ever opens the write end, so a plain blocking read-only open of this FIFO would hang
  // the test instead of failing it.
  ASSERT_EQ(::mkfifo((d + "/fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("/dev/zero", (d + "/zero").c_str()), 0);
  ASSERT_EQ(::symlink("regular", (d + "/link").c_str()), 0);
  struct Case {
    std::string name;
    int flags;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"regular", O_RDONLY, ""},
      {"regular", O_RDWR, ""},
      {"new", O_RDWR | O_CREAT, ""},
      {"fifo", O_RDONLY, "open " + d + "/fifo: not a regular file"},
      {"fifo", O_RDWR | O_CREAT, "open " + d + "/fifo: not a regular file"},
      {"zero", O_RDONLY, "open " + d + "/zero: Too many levels of symbolic links"},
      {"link", O_RDWR | O_CREAT, "open " + d + "/link: Too many levels of symbolic links"},
  };
  io::UniqueFd folder(::open(d.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto fd = safefs::OpenRegularFile(folder.get(), c.name, d + "/" + c.name, c.flags, 0600);
    if (c.error.empty()) {
      ASSERT_TRUE(fd) << fd.Err().Text();
      EXPECT_TRUE(fd->valid());
    } else {
      EXPECT_FALSE(fd);
      EXPECT_EQ(fd.Err().Text(), c.error);
    }
  }
  // Here the device is named directly, with no link to refuse, so its file type decides; the
  // "zero" case above fails earlier, on the link itself.
  EXPECT_EQ(safefs::OpenRegularFile(AT_FDCWD, "/dev/zero", "/dev/zero", O_RDONLY, 0).Err().Text(),
            "open /dev/zero: not a regular file");
}

TEST(SafefsReadAtMost, ALargerFileIsReportedNotRead) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.path() + "/f";
  std::ofstream(path) << std::string(100, 'x');
  // The file has 100 bytes: a limit of 100 still returns them all, 99 is one too few, and 0 is a
  // real limit, not "unlimited".
  for (std::size_t limit : {std::size_t{100}, std::size_t{1000}, std::size_t{99}, std::size_t{0}}) {
    SCOPED_TRACE(limit);
    // Opened anew for each limit, so every read starts at offset 0.
    io::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    const auto content = safefs::ReadAtMost(fd.get(), path, limit);
    ASSERT_TRUE(content) << content.Err().Text();
    EXPECT_EQ(content->value_or("too large"), limit < 100 ? "too large" : std::string(100, 'x'));
  }
  // Needs O_RDONLY: on an O_PATH descriptor read fails with EBADF, not EISDIR.
  io::UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const auto unreadable = safefs::ReadAtMost(folder.get(), dir.path(), 1000);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.Err().Text(), "read " + dir.path() + ": Is a directory");
  EXPECT_EQ(errors::ErrnoOf(unreadable.Err()), EISDIR);
}

TEST(SafefsLockBefore, GivesUpAtTheDeadlineWhileAnotherHoldsTheLock) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.path() + "/lock";
  io::UniqueFd holder(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  // A flock belongs to the open file description, so a second open conflicts even within one
  // process; a dup of the holder would share its lock.
  io::UniqueFd waiter(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);

  const auto began = std::chrono::steady_clock::now();
  errors::Error err = safefs::LockBefore(waiter.get(), path, began + 200ms);
  EXPECT_EQ(err.Text(), "lock " + path + ": still held by another process at the deadline");
  EXPECT_GE(std::chrono::steady_clock::now() - began, 200ms);
  EXPECT_FALSE(safefs::LockBefore(waiter.get(), path, began - 1s).Text().empty()) << "a passed deadline tries once";

  int stop[2];
  ASSERT_EQ(::pipe2(stop, O_CLOEXEC), 0);
  // The byte is in the pipe before the call, so the stop descriptor is already readable and the
  // one-hour deadline is never waited out.
  ASSERT_EQ(::write(stop[1], "x", 1), 1);
  EXPECT_EQ(safefs::LockBefore(waiter.get(), path, std::chrono::steady_clock::now() + 1h, stop[0]).Text(),
            "lock " + path + ": waiting stopped, the plugin is ending");
  ::close(stop[0]);
  ::close(stop[1]);

  // Closing the holder's only descriptor releases its lock.
  holder.reset();
  EXPECT_FALSE(safefs::LockBefore(waiter.get(), path, std::chrono::steady_clock::now() - 1s))
      << "a free lock is taken even at a passed deadline";
}

}  // namespace
