/*
 * Runs the rotating log file against a real temporary folder and checks backup names, the moment
 * of rotation, the mode and owner of new files, and which backups the clean-up compresses or
 * removes. The fixture supplies the clock through the options, so a test can work out a backup's
 * name with backupAt() and look for exactly that file. Clean-up may still be running when a write
 * returns, so tests that check its results call WaitForCleanup() first. They then compare the
 * folder's names and contents with what they expect.
 */
#include "logger/rotatingfile.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "safefs/user_fixture.h"
#include "support/owners.h"

namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kMiB = 1024 * 1024;
constexpr std::int64_t kDayMillis = 24LL * 3600 * 1000;
// 2024-03-05T14:07:09.123Z
constexpr std::int64_t kMarch5 = 1709647629123LL;

// Splits milliseconds into whole seconds and a non-negative rest. C++ division truncates towards
// zero, so -1 first gives 0 s and -1 ms; the correction makes that -1 s and 999 ms, or
// 23:59:59.999.
timeutil::Time atMillis(std::int64_t ms) {
  std::int64_t s = ms / 1000;
  std::int64_t rem = ms % 1000;
  if (rem < 0) {
    rem += 1000;
    --s;
  }
  // The rest is 0 to 999 here, so the product is at most 999000000 and fits 32 bits.
  return timeutil::Time::FromUnix(s, static_cast<std::int32_t>(rem * 1000000));
}

// A missing file also reads as "", so a check for empty content needs another check that the file
// exists.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The temporary stream is flushed and closed at the end of its statement, before the mode is set.
// The chmod makes the mode exact whatever the umask is.
void writeFile(const fs::path& p, const std::string& data, mode_t mode = 0644) {
  std::ofstream(p, std::ios::binary) << data;
  ::chmod(p.c_str(), mode);
}

// Looks at the entry itself, not at a link's target. The mask drops the file type and keeps the
// permission, set-id and sticky bits.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::string gunzip(const fs::path& p) {
  gzFile gz = gzopen(p.c_str(), "rb");
  EXPECT_NE(gz, nullptr) << p;
  // The expectation above does not stop the function, so a null handle has to leave here.
  if (gz == nullptr) return {};
  std::string out;
  char buf[65536];
  int n;
  while ((n = gzread(gz, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  // gzread returns 0 at the end of the data and a negative value on an error, so this tells a
  // complete read from a broken one.
  EXPECT_EQ(n, 0) << "gzread failed on " << p;
  gzclose(gz);
  return out;
}

// Directory order is unspecified; a set makes the comparison independent of it. Subfolders are
// listed too.
std::set<std::string> namesIn(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// Each test gets its own folder, a clock it controls and a known umask.
class RotatingFileTest : public ::testing::Test {
 protected:
  // The umask belongs to the whole process, so the old one is kept for TearDown to restore; some
  // tests narrow it further and rely on that.
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    oldMask_ = ::umask(022);
    clock_ = kMarch5;
  }
  void TearDown() override { ::umask(oldMask_); }

  // The backup count and age are set high so that clean-up removes nothing unless a test lowers
  // them. The clock callback holds a pointer to the fixture, so a RotatingFile built from these
  // options must not outlive it.
  logger::RotatingFileOptions options(int maxSizeMB = 1, bool compress = false) {
    logger::RotatingFileOptions o;
    o.filename = (dir_ / "task-runner.log").string();
    o.maxSizeMB = maxSizeMB;
    o.maxBackups = 100;
    o.maxAgeDays = 1000;
    o.compress = compress;
    o.now = [this] { return atMillis(clock_.load()); };
    return o;
  }
  // Gives a bare file name; callers join it to dir_.
  std::string backupAt(std::int64_t ms) const { return logger::BackupName("task-runner.log", atMillis(ms)); }

  // Must stay declared before dir_, whose initialiser reads the path from it.
  testsupport::TempDir tmp_;
  fs::path dir_ = tmp_.path();
  mode_t oldMask_ = 022;
  // Atomic because the callback may read it from another thread; the concurrent test also advances
  // it from its writers.
  std::atomic<std::int64_t> clock_{0};
};

// The time goes in front of the last dot of the final path element. A dot in a folder name does
// not count, as /x.d/plain shows, and for .hidden the whole name is the extension, so the result
// starts with '-'.
TEST(RotatingFileNames, BackupNameForms) {
  struct Case {
    std::string filename;
    std::int64_t ms;
    std::string want;
  };
  const Case cases[] = {
      {"task-runner.log", kMarch5, "task-runner-2024-03-05T14-07-09.123.log"},
      {"/var/log/agent/task-runner.log", kMarch5, "/var/log/agent/task-runner-2024-03-05T14-07-09.123.log"},
      {"logs/a.b.log", kMarch5, "logs/a.b-2024-03-05T14-07-09.123.log"},
      {"/srv/noext", kMarch5, "/srv/noext-2024-03-05T14-07-09.123"},
      {"/x.d/plain", kMarch5, "/x.d/plain-2024-03-05T14-07-09.123"},
      {"/run/.hidden", kMarch5, "/run/-2024-03-05T14-07-09.123.hidden"},
      {"app.log", 5, "app-1970-01-01T00-00-00.005.log"},
      {"app.log", -1, "app-1969-12-31T23-59-59.999.log"},
      {"app.log", 951782400000LL, "app-2000-02-29T00-00-00.000.log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filename + " @ " + std::to_string(c.ms));
    EXPECT_EQ(logger::BackupName(c.filename, atMillis(c.ms)), c.want);
  }
  // The name is in UTC whatever the offset of the time value.
  EXPECT_EQ(logger::BackupName("app.log", timeutil::Time::FromUnix(kMarch5 / 1000, 123000000, 3600)),
            "app-2024-03-05T14-07-09.123.log");
}

// The prefix includes its trailing dash and the extension its dot. One ".gz" beyond the extension
// marks a compressed backup. Every time field needs its exact width and a valid range, so 30
// February, hour 24, second 60 or two-digit milliseconds are refused.
TEST(RotatingFileNames, ParseBackupName) {
  struct Case {
    std::string name;
    std::string prefix, ext;
    bool ok;
    std::int64_t ms;
    bool compressed;
  };
  const Case cases[] = {
      {"task-runner-2024-03-05T14-07-09.123.log", "task-runner-", ".log", true, kMarch5, false},
      {"task-runner-2024-03-05T14-07-09.123.log.gz", "task-runner-", ".log", true, kMarch5, true},
      {"noext-2024-03-05T14-07-09.123", "noext-", "", true, kMarch5, false},
      {"noext-2024-03-05T14-07-09.123.gz", "noext-", "", true, kMarch5, true},
      // A log file whose own extension is ".gz": its backups are not compressed twins.
      {"x-2024-03-05T14-07-09.123.gz", "x-", ".gz", true, kMarch5, false},
      {"x-2024-03-05T14-07-09.123.gz.gz", "x-", ".gz", true, kMarch5, true},
      {"app-2000-02-29T00-00-00.000.log", "app-", ".log", true, 951782400000LL, false},
      {"other-2024-03-05T14-07-09.123.log", "task-runner-", ".log", false, 0, false},
      {"task-runner-extra-2024-03-05T14-07-09.123.log", "task-runner-", ".log", false, 0, false},
      {"task-runner-2024-03-05T14-07-09.123.txt", "task-runner-", ".log", false, 0, false},
      {"task-runner-2024-03-05T14-07-09.123.log.bz2", "task-runner-", ".log", false, 0, false},
      {"task-runner-2024-03-05T14-07-09.123.log.gz.tmp", "task-runner-", ".log", false, 0, false},
      {"task-runner-2024-13-05T14-07-09.123.log", "task-runner-", ".log", false, 0, false},
      {"task-runner-2023-02-29T14-07-09.123.log", "task-runner-", ".log", false, 0, false},
      {"task-runner-2024-03-05T24-07-09.123.log", "task-runner-", ".log", false, 0, false},
      {"task-runner-2024-03-05T14-60-09.123.log", "task-runner-", ".log", false, 0, false},
      {"task-runner-2024-03-05T14-07-60.123.log", "task-runner-", ".log", false, 0, false},
      {"task-runner-2024-03-05T14:07:09.123.log", "task-runner-", ".log", false, 0, false},
      {"task-runner-2024-03-05T14-07-09.12.log", "task-runner-", ".log", false, 0, false},
      {"task-runner-2024-03-05T14-07-09.1234.log", "task-runner-", ".log", false, 0, false},
      {"task-runner-2024-3-05T14-07-09.123.log", "task-runner-", ".log", false, 0, false},
      {"task-runner-+024-03-05T14-07-09.123.log", "task-runner-", ".log", false, 0, false},
      {"task-runner.log", "task-runner-", ".log", false, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = logger::ParseBackupName(c.name, c.prefix, c.ext);
    // Stops the test on a mismatch, so the reads below are reached only with a value present;
    // expected refusals skip them.
    ASSERT_EQ(got.has_value(), c.ok);
    if (!got) continue;
    EXPECT_EQ(got->unixMillis, c.ms);
    EXPECT_EQ(got->compressed, c.compressed);
  }
  // Whatever BackupName writes reads back to the same millisecond.
  for (std::int64_t ms : {std::int64_t{0}, std::int64_t{999}, kMarch5, std::int64_t{4102444799999}}) {
    SCOPED_TRACE(ms);
    auto got = logger::ParseBackupName(logger::BackupName("r.log", atMillis(ms)), "r-", ".log");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->unixMillis, ms);
  }
}

// Zero and negative sizes fall back to 20 MiB; positive ones are taken as MiB, so 7 gives 7340032
// bytes. Nothing is written, so the path need not exist.
TEST(RotatingFileNames, LimitDefaults) {
  const std::pair<int, std::int64_t> cases[] = {{0, 20 * kMiB}, {-3, 20 * kMiB}, {1, kMiB}, {7, 7 * kMiB}};
  for (auto [mb, want] : cases) {
    SCOPED_TRACE(mb);
    logger::RotatingFileOptions o;
    o.filename = "/nonexistent/unused.log";
    o.maxSizeMB = mb;
    EXPECT_EQ(logger::RotatingFile(o).Limit(), want);
  }
}

// Two writes make 800000 bytes, under the limit of 1048576; a third would make 1200000, so the
// file is moved aside first and the third write goes whole into a new one.
TEST_F(RotatingFileTest, RotatesBeforeAWriteThatWouldPassTheLimit) {
  logger::RotatingFile f(options());
  const std::string a(400000, 'a'), b(400000, 'b'), c(400000, 'c');
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means that the write
  // succeeded.
  ASSERT_FALSE(f.Write(a));
  ASSERT_FALSE(f.Write(b));
  EXPECT_EQ(namesIn(dir_), std::set<std::string>{"task-runner.log"});
  // Moving the clock before the third write shows that a backup is named after the time of
  // rotation, not the time its file was started.
  clock_ = kMarch5 + 1000;
  ASSERT_FALSE(f.Write(c));
  f.WaitForCleanup();
  std::string backup = backupAt(kMarch5 + 1000);
  EXPECT_EQ(backup, "task-runner-2024-03-05T14-07-10.123.log");
  EXPECT_EQ(namesIn(dir_), (std::set<std::string>{"task-runner.log", backup}));
  EXPECT_EQ(readFile(dir_ / backup), a + b);
  EXPECT_EQ(readFile(dir_ / "task-runner.log"), c);
}

// 1048566 + 10 is exactly 1048576 and stays in one file; the next byte would make 1048577 and
// rotates.
TEST_F(RotatingFileTest, ExactlyTheLimitFitsOneByteMoreRotates) {
  logger::RotatingFile f(options());
  const std::string full(kMiB - 10, 'x');
  ASSERT_FALSE(f.Write(full));
  ASSERT_FALSE(f.Write("0123456789"));  // ends exactly at the limit
  EXPECT_EQ(namesIn(dir_).size(), 1u);
  ASSERT_FALSE(f.Write("!"));
  EXPECT_EQ(readFile(dir_ / backupAt(kMarch5)), full + "0123456789");
  EXPECT_EQ(readFile(dir_ / "task-runner.log"), "!");
}

// A write that could not fit even an empty file is refused before anything is touched: no file is
// created, and one already open is neither changed nor rotated.
TEST_F(RotatingFileTest, WriteLongerThanTheLimitIsRefused) {
  logger::RotatingFile f(options());
  errors::Error err = f.Write(std::string(kMiB + 1, 'z'));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "write length 1048577 exceeds maximum file size 1048576");
  EXPECT_TRUE(namesIn(dir_).empty());

  ASSERT_FALSE(f.Write("kept"));
  err = f.Write(std::string(2 * kMiB, 'z'));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "write length 2097152 exceeds maximum file size 1048576");
  EXPECT_EQ(readFile(dir_ / "task-runner.log"), "kept");
  EXPECT_EQ(namesIn(dir_).size(), 1u);

  // A full-size write is allowed, into a fresh file.
  ASSERT_FALSE(f.Write(std::string(kMiB, 'f')));
  // 4 + 1048576 passes the limit, so the short file became the backup and the full-size write has
  // the new file to itself.
  EXPECT_EQ(readFile(dir_ / backupAt(kMarch5)), "kept");
}

// 648575 + 400000 = 1048575 is appended, while 648576 + 400000 = 1048576 rotates. A full-size
// write therefore rotates even an empty existing file and leaves an empty backup.
TEST_F(RotatingFileTest, FirstOpenAppendsOrRotatesAnExistingFile) {
  struct Case {
    std::int64_t existing;
    std::int64_t write;
    bool rotates;
  };
  // Unlike a running file, an existing one is rotated when the write would just reach the limit.
  const Case cases[] = {
      {648575, 400000, false},
      {648576, 400000, true},
      {0, kMiB, true},
      {1, 10, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.existing) + " + " + std::to_string(c.write));
    // The clock stands still, so each rotating case uses the same backup name; leftovers would
    // disturb the next one.
    for (const auto& e : fs::directory_iterator(dir_)) fs::remove(e.path());
    const std::string old(static_cast<std::size_t>(c.existing), 'o');
    const std::string add(static_cast<std::size_t>(c.write), 'n');
    writeFile(dir_ / "task-runner.log", old);
    // A new object for each case, because this rule applies when an existing file is first opened.
    logger::RotatingFile f(options());
    ASSERT_FALSE(f.Write(add));
    if (c.rotates) {
      EXPECT_EQ(readFile(dir_ / backupAt(kMarch5)), old);
      EXPECT_EQ(readFile(dir_ / "task-runner.log"), add);
    } else {
      EXPECT_EQ(namesIn(dir_).size(), 1u);
      EXPECT_EQ(readFile(dir_ / "task-runner.log"), old + add);
    }
  }
}

// Closing with nothing open, or twice, is not an error, and a closed object can be written again:
// the file is reopened at its end without rotating.
TEST_F(RotatingFileTest, CloseKeepsTheFileAndTheNextWriteAppends) {
  logger::RotatingFile f(options());
  EXPECT_FALSE(f.Close());  // nothing open yet
  ASSERT_FALSE(f.Write("one\n"));
  EXPECT_FALSE(f.Close());
  EXPECT_FALSE(f.Close());
  ASSERT_FALSE(f.Write("two\n"));
  EXPECT_EQ(readFile(dir_ / "task-runner.log"), "one\ntwo\n");
  EXPECT_EQ(namesIn(dir_).size(), 1u);
}

// The clock does not move, so both rotations ask for the same name. The second takes the next
// millisecond instead of replacing the first backup.
TEST_F(RotatingFileTest, RotationsInOneMillisecondKeepEveryBackup) {
  logger::RotatingFile f(options());
  ASSERT_FALSE(f.Write("first"));
  ASSERT_FALSE(f.Rotate());
  ASSERT_FALSE(f.Write("second"));
  ASSERT_FALSE(f.Rotate());
  ASSERT_FALSE(f.Write("third"));
  EXPECT_EQ(readFile(dir_ / backupAt(kMarch5)), "first");
  EXPECT_EQ(readFile(dir_ / backupAt(kMarch5 + 1)), "second");
  EXPECT_EQ(readFile(dir_ / "task-runner.log"), "third");
  EXPECT_EQ(namesIn(dir_).size(), 3u);
}

// A file with no predecessor gets 0600; one that replaces another takes over its mode. With the
// umask at 077, a plain create with 0640 would end up as 0600, which is what the later check would
// catch.
TEST_F(RotatingFileTest, NewFilesGetTheModeAndOwnerOfTheOneTheyReplace) {
  ::umask(077);  // must not narrow the bits taken over
  {
    logger::RotatingFile f(options());
    ASSERT_FALSE(f.Write("x"));
    EXPECT_EQ(modeOf(dir_ / "task-runner.log"), 0600u);
  }
  fs::remove(dir_ / "task-runner.log");
  writeFile(dir_ / "task-runner.log", "old", 0640);
  // Only root can give a file to another owner, so the ownership part is left out for other users.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown((dir_ / "task-runner.log").c_str(), 12345, 12346), 0);
  }
  logger::RotatingFile f(options());
  // Rotating without an earlier write still moves the existing file aside and creates an empty one
  // in its place.
  ASSERT_FALSE(f.Rotate());
  EXPECT_EQ(modeOf(dir_ / "task-runner.log"), 0640u);
  EXPECT_EQ(readFile(dir_ / "task-runner.log"), "");
  EXPECT_EQ(readFile(dir_ / backupAt(kMarch5)), "old");
  if (root) testsupport::ExpectOwned({dir_ / "task-runner.log"}, 12345, 12346);
}

// Under this umask a plain mkdir with 0755 would give 0700. The top folder is set to 0711, which
// differs from both, so a change to it would show.
TEST_F(RotatingFileTest, MissingFoldersAreCreated0755) {
  ::umask(077);
  ::chmod(dir_.c_str(), 0711);
  auto o = options();
  o.filename = (dir_ / "a" / "b" / "c" / "app.log").string();
  logger::RotatingFile f(o);
  ASSERT_FALSE(f.Write("hello"));
  for (const auto& sub : {dir_ / "a", dir_ / "a" / "b", dir_ / "a" / "b" / "c"}) {
    SCOPED_TRACE(sub.string());
    EXPECT_TRUE(fs::is_directory(sub));
    EXPECT_EQ(modeOf(sub), 0755u);
  }
  EXPECT_EQ(modeOf(dir_), 0711u);  // an existing folder is left alone
  EXPECT_EQ(readFile(o.filename), "hello");
}

// Covers a parent that is a regular file, a log path that is a folder, and an empty name.
TEST_F(RotatingFileTest, OpenFailuresAreReturned) {
  writeFile(dir_ / "plainfile", "");
  fs::create_directory(dir_ / "adir");
  struct Case {
    std::string filename;
    std::string wantPrefix;
  };
  const Case cases[] = {
      {(dir_ / "plainfile" / "app.log").string(), "mkdir " + (dir_ / "plainfile").string() + ": "},
      {(dir_ / "adir").string(), "open " + (dir_ / "adir").string() + ": Is a directory"},
      {"", "log file name is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filename);
    auto o = options();
    o.filename = c.filename;
    logger::RotatingFile f(o);
    errors::Error err = f.Write("x");
    ASSERT_TRUE(err);
    // Searching back from position 0 can match only at the start; the system's own error text may
    // follow the prefix.
    EXPECT_EQ(err.Text().rfind(c.wantPrefix, 0), 0u) << err.Text();
  }
  // The folder in the log's place was not moved aside as if it were a file to rotate.
  EXPECT_TRUE(fs::is_directory(dir_ / "adir"));
}

// Mode and owner must survive two steps, from the first file to its plain backup and from there to
// the compressed one.
TEST_F(RotatingFileTest, BackupsAreCompressedWithTheirModeAndOwner) {
  writeFile(dir_ / "task-runner.log", "", 0640);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown((dir_ / "task-runner.log").c_str(), 12345, 12346), 0);
  }
  logger::RotatingFile f(options(1, true));
  std::string data;
  // Lines are at most 29 bytes, so the data stays below 580000 bytes and the single write cannot
  // cause a rotation of its own.
  for (int i = 0; i < 20000; ++i) data += "line " + std::to_string(i) + " of the first file\n";
  ASSERT_FALSE(f.Write(data));
  ASSERT_FALSE(f.Rotate());
  ASSERT_FALSE(f.Write("after\n"));
  f.WaitForCleanup();
  const std::string gz = backupAt(kMarch5) + ".gz";
  // The plain backup must be gone once its compressed copy exists.
  EXPECT_EQ(namesIn(dir_), (std::set<std::string>{"task-runner.log", gz}));
  EXPECT_EQ(gunzip(dir_ / gz), data);
  // gzread also passes uncompressed data through unchanged, so the size is what shows that the
  // file was really compressed.
  EXPECT_LT(fs::file_size(dir_ / gz), data.size() / 4);
  EXPECT_EQ(modeOf(dir_ / gz), 0640u);
  if (::geteuid() == 0) testsupport::ExpectOwned({dir_ / gz}, 12345, 12346);
  EXPECT_EQ(readFile(dir_ / "task-runner.log"), "after\n");
}

// Zero and negative counts mean 5 backups, and a count above the number present keeps them all.
TEST_F(RotatingFileTest, CleanupKeepsTheNewestBackups) {
  // Seven backups an hour apart, newest first; the newest also has a compressed twin, which
  // counts as the same backup.
  std::vector<std::string> plain;
  for (int i = 0; i < 7; ++i) plain.push_back(backupAt(kMarch5 - (i + 1) * 3600 * 1000LL));
  const std::string twin = plain[0] + ".gz";
  // Names the clean-up must not touch: another log's backup, a folder in backup form, a name
  // whose time is not a date, and an older leftover temporary file.
  const std::vector<std::string> others = {
      "task-runner-extra-2024-03-05T10-00-00.000.log", "task-runner-2024-02-30T00-00-00.000.log",
      "task-runner-2020-01-01T00-00-00.000.log.gz.tmp", "unrelated.txt"};
  // A valid backup name older than all seven files, so only its being a folder can save it.
  const std::string folder = backupAt(kMarch5 - 1000LL * 3600 * 1000);

  struct Case {
    int maxBackups;
    std::size_t keep;
  };
  for (Case c : {Case{2, 2}, Case{0, 5}, Case{-1, 5}, Case{10, 7}}) {
    SCOPED_TRACE(c.maxBackups);
    for (const auto& e : fs::directory_iterator(dir_)) fs::remove_all(e.path());
    for (const auto& n : plain) writeFile(dir_ / n, n);
    writeFile(dir_ / twin, "twin");
    for (const auto& n : others) writeFile(dir_ / n, n);
    fs::create_directory(dir_ / folder);

    auto o = options();
    o.maxBackups = c.maxBackups;
    {
      logger::RotatingFile f(o);
      ASSERT_FALSE(f.Write("x"));  // the first open starts a clean-up
      f.WaitForCleanup();
    }
    std::set<std::string> want(others.begin(), others.end());
    // The twin belongs to the newest backup and survives in every case without using up a place:
    // with a count of 2, plain[0], its twin and plain[1] remain.
    want.insert({"task-runner.log", folder, twin});
    // The list runs from newest to oldest, so its first entries are the ones kept.
    want.insert(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(c.keep));
    EXPECT_EQ(namesIn(dir_), want);
  }
}

// Age is measured to the millisecond: 259200000 ms is three days and stays, 259200001 goes. The
// count limit of 100 plays no part with ten files.
TEST_F(RotatingFileTest, CleanupRemovesBackupsOlderThanMaxAge) {
  const std::int64_t days = 3;
  struct Case {
    std::int64_t age;
    bool kept;
  };
  const Case cases[] = {
      {1 * kDayMillis, true},
      {days * kDayMillis, true},  // exactly at the edge is not older
      {days * kDayMillis + 1, false},
      {40 * kDayMillis, false},
      {-kDayMillis, true},  // a clock that was ahead: still a backup, kept
  };
  std::set<std::string> want = {"task-runner.log"};
  for (const auto& c : cases) {
    std::string n = backupAt(kMarch5 - c.age);
    writeFile(dir_ / n, "b");
    if (c.kept) want.insert(n);
    std::string gz = n + ".gz";  // its compressed twin goes or stays with it
    writeFile(dir_ / gz, "b");
    if (c.kept) want.insert(gz);
  }
  auto o = options();
  o.maxAgeDays = static_cast<int>(days);
  logger::RotatingFile f(o);
  ASSERT_FALSE(f.Write("x"));
  f.WaitForCleanup();
  EXPECT_EQ(namesIn(dir_), want);
}

// The count of 2 leaves the two newest to be compressed; the third falls to the count, and the
// 400-day-old one is past the age limit as well.
TEST_F(RotatingFileTest, CleanupCompressesWhatItKeeps) {
  const std::string newest = backupAt(kMarch5 - 1000), older = backupAt(kMarch5 - 2000),
                    oldest = backupAt(kMarch5 - 3000), ancient = backupAt(kMarch5 - 400 * kDayMillis);
  for (const auto& n : {newest, older, oldest, ancient}) writeFile(dir_ / n, "content of " + n, 0604);
  // The plain file is still present, so it has to be compressed again over this twin; keeping the
  // twin would leave the wrong content for the check below. The unusual mode 0604 shows that
  // permissions are copied from the backup.
  writeFile(dir_ / (older + ".gz"), "stale, not gzip");  // a twin left by an interrupted run
  auto o = options(1, true);
  o.maxBackups = 2;
  o.maxAgeDays = 30;
  logger::RotatingFile f(o);
  ASSERT_FALSE(f.Write("x"));
  f.WaitForCleanup();
  EXPECT_EQ(namesIn(dir_), (std::set<std::string>{"task-runner.log", newest + ".gz", older + ".gz"}));
  EXPECT_EQ(gunzip(dir_ / (newest + ".gz")), "content of " + newest);
  EXPECT_EQ(gunzip(dir_ / (older + ".gz")), "content of " + older);
  EXPECT_EQ(modeOf(dir_ / (newest + ".gz")), 0604u);
}

// Several writers racing through many rotations: every write lands whole in exactly one file, no
// file passes the limit, and once the clean-up has settled no backup is left uncompressed (a
// trigger that arrived during a run was not lost).
TEST_F(RotatingFileTest, ConcurrentWritersAndCleanups) {
  // The high count keeps every backup, which the per-writer totals at the end depend on.
  auto o = options(1, true);
  o.maxBackups = 1000;
  // Each call moves the clock on by a millisecond, atomically, as several threads may ask at once.
  o.now = [this] { return atMillis(clock_.fetch_add(1)); };
  logger::RotatingFile f(o);
  constexpr int kThreads = 6, kWrites = 40;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kWrites; ++i) {
        // Lengths run from 30000 to 35982 bytes, so files fill unevenly. Each line repeats one
        // letter that names its writer, which lets a mixed line be recognised.
        std::string line(30000 + 997 * ((t * kWrites + i) % 7), static_cast<char>('A' + t));
        line.back() = '\n';
        if (f.Write(line)) ++failures;
      }
    });
  }
  // All writers must have finished before the wait, or a later rotation could start another
  // clean-up after it.
  for (auto& th : threads) th.join();
  f.WaitForCleanup();
  EXPECT_EQ(failures.load(), 0);

  std::vector<int> linesPerWriter(kThreads, 0);
  std::size_t backups = 0;
  for (const auto& name : namesIn(dir_)) {
    SCOPED_TRACE(name);
    std::string content;
    if (name == "task-runner.log") {
      content = readFile(dir_ / name);
    } else {
      // A backup still uncompressed, or a leftover temporary file, fails here.
      ASSERT_TRUE(name.ends_with(".log.gz"));
      content = gunzip(dir_ / name);
      ++backups;
    }
    EXPECT_LE(static_cast<std::int64_t>(content.size()), kMiB);
    std::istringstream lines(content);
    for (std::string line; std::getline(lines, line);) {
      ASSERT_FALSE(line.empty());
      int writer = line[0] - 'A';
      ASSERT_TRUE(writer >= 0 && writer < kThreads);
      // A second letter in a line would mean that two writes were mixed.
      ASSERT_EQ(line.find_first_not_of(line[0]), std::string::npos) << "interleaved write";
      ++linesPerWriter[static_cast<std::size_t>(writer)];
    }
  }
  // The 240 writes total 7912855 bytes. At 1048576 bytes a file that needs at least eight files,
  // so seven backups, well above this bound.
  EXPECT_GE(backups, 5u);
  // Exactly 40 lines from each writer means that no write was lost or stored twice across the
  // rotations.
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(linesPerWriter[static_cast<std::size_t>(t)], kWrites) << t;
}

}  // namespace
