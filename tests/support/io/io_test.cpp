/*
 * Checks reading a descriptor or a named file whole under a byte limit. io::ReadToEnd has three
 * outcomes: an error, success holding the content, or success holding no value when there is more
 * than the limit. io::ReadFile has two, because it reports too much content as an EFBIG error. The
 * tests build their sources from temporary files, a device, pipes and unsuitable descriptors, then
 * compare content, error text and errno.
 */
#include "support/io/io.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "safefs/user_fixture.h"
#include "support/io/fd.h"

namespace {

using testsupport::TempDir;

// The limit is inclusive: the file has 20003 bytes, so a limit of 20003 gives them all and 20002
// gives no value. An empty file fits even a limit of zero.
TEST(IoReadToEnd, RegularFileWithinOrPastTheLimit) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.path() + "/f";
  const std::string content = std::string(20000, 'x') + "end";  // more than one 16 KiB read
  // The temporary stream closes at the end of the statement, so the bytes are in the file before
  // it is opened for reading.
  std::ofstream(path) << content;
  std::ofstream(dir.path() + "/empty");
  struct Case {
    const char* name;
    std::string file;
    std::size_t limit;
    // Reading starts here, not at the file's start: from 19999, 4 of the 20003 bytes are left,
    // "xend".
    off_t offset;
    bool tooLarge;
    std::string want;
  };
  const Case cases[] = {
      {"limit above the size", path, 30000, 0, false, content},
      {"limit at the size", path, content.size(), 0, false, content},
      {"limit one below", path, content.size() - 1, 0, true, ""},
      {"limit zero", path, 0, 0, true, ""},
      {"from the current offset", path, 30000, 19999, false, "xend"},
      {"empty file", dir.path() + "/empty", 0, 0, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    io::UniqueFd fd(::open(c.file.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::lseek(fd.get(), c.offset, SEEK_SET), c.offset);
    const auto content = io::ReadToEnd(fd.get(), c.limit);
    ASSERT_TRUE(content) << content.Err().Text();
    // Checked apart from the text, since value_or below turns both an empty file and a missing
    // value into "".
    EXPECT_EQ(!content->has_value(), c.tooLarge);
    EXPECT_EQ(content->value_or(""), c.want);
  }
}

TEST(IoReadToEnd, SourcesWithoutASizeStopJustPastTheLimit) {
  {
    SCOPED_TRACE("/dev/zero");
    io::UniqueFd zero(::open("/dev/zero", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(zero);
    const auto content = io::ReadToEnd(zero.get(), 100000);
    ASSERT_TRUE(content) << content.Err().Text();
    EXPECT_FALSE(content->has_value());
  }
  for (const std::size_t written : {std::size_t{4096}, std::size_t{4097}, std::size_t{50000}}) {
    SCOPED_TRACE(written);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);  // 64 KiB of room: every write below goes in at once
    io::UniqueFd reader(fds[0]);
    ASSERT_EQ(::write(fds[1], std::string(written, 'p').data(), written), static_cast<ssize_t>(written));
    // At exactly the limit the reader must see the end of the stream to know that nothing follows,
    // so the writer is closed first.
    if (written <= 4096) {
      ::close(fds[1]);
      const auto content = io::ReadToEnd(reader.get(), 4096);
      ASSERT_TRUE(content) << content.Err().Text();
      EXPECT_EQ(content->value_or("too large"), std::string(written, 'p'));
      continue;
    }
    // The writer stays open: more than the limit must end the read without waiting for the end of
    // the stream. Should the read wait anyway, the writer is closed after a while, so that the
    // test fails instead of hanging.
    std::promise<void> done;
    // The thread takes over closing the write end; setting the promise ends its wait early.
    std::thread closer([w = fds[1], waitFor = done.get_future()] {
      waitFor.wait_for(std::chrono::seconds(5));
      ::close(w);
    });
    const auto began = std::chrono::steady_clock::now();
    const auto content = io::ReadToEnd(reader.get(), 4096);
    const auto took = std::chrono::steady_clock::now() - began;
    done.set_value();
    // Joined before the assertions, as returning with a joinable thread would end the process. It
    // also means the write end is closed for the read below: with 4097 bytes written that read
    // gives 0 instead of blocking, and with 50000 it gives 45903.
    closer.join();
    ASSERT_TRUE(content) << content.Err().Text();
    EXPECT_FALSE(content->has_value());
    EXPECT_LT(took, std::chrono::seconds(4)) << "the read waited for the end of the stream";
    char rest[65536];
    EXPECT_EQ(::read(reader.get(), rest, sizeof rest), static_cast<ssize_t>(written - 4097))
        << "one byte past the limit is read, no more";
  }
}

TEST(IoReadToEnd, AFailedReadGivesItsErrno) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  // Opening a folder read-only succeeds, so the error has to come from the read itself.
  io::UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  io::UniqueFd writeOnly(::open((dir.path() + "/w").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(folder);
  ASSERT_TRUE(writeOnly);
  const auto folderRead = io::ReadToEnd(folder.get(), 1000);
  ASSERT_FALSE(folderRead);
  EXPECT_EQ(errors::ErrnoOf(folderRead.Err()), EISDIR);
  EXPECT_EQ(folderRead.Err().Text(), "read: Is a directory");
  EXPECT_EQ(errors::ErrnoOf(io::ReadToEnd(folder.get(), 0).Err()), EISDIR) << "a folder's size is not content";
  EXPECT_EQ(errors::ErrnoOf(io::ReadToEnd(writeOnly.get(), 1000).Err()), EBADF);
}

TEST(IoReadFile, ErrorTextsAndTheLimit) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.path() + "/f";
  std::ofstream(path) << std::string(100, 'x');
  struct Case {
    std::string path;
    std::size_t limit;
    std::string want;
    // Empty, with errnum 0, where the read succeeds: Err() is checked for those cases too.
    std::string error;
    int errnum;
  };
  const Case cases[] = {
      {path, 100, std::string(100, 'x'), "", 0},
      {path, 99, "", "read " + path + ": File too large", EFBIG},
      {"/dev/zero", 1000, "", "read /dev/zero: File too large", EFBIG},
      {dir.path(), 1000, "", "read " + dir.path() + ": Is a directory", EISDIR},
      {dir.path(), 0, "", "read " + dir.path() + ": Is a directory", EISDIR},
      {dir.path() + "/none", 1000, "", "open " + dir.path() + "/none: No such file or directory", ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.limit));
    auto got = io::ReadFile(c.path, c.limit);
    EXPECT_EQ(got.Err().Text(), c.error);
    EXPECT_EQ(errors::ErrnoOf(got.Err()), c.errnum);
    EXPECT_EQ(got ? *got : std::string(), c.want);
  }
}

}  // namespace
