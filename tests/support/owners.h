#pragma once

// The owner check of the file-system tests: each entry named is there, not followed when it is a
// link, with the owner and group expected and, where a test says so, its permission bits and type.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <source_location>
#include <string>

namespace testsupport {

/// Fails the test for every entry of `paths` that is missing or not owned by `uid` and `gid`, or
/// whose permission bits (under 07777) or type (S_IFDIR, S_IFREG, ...) differ from those given;
/// each failure names the path and the caller's line.
inline void ExpectOwned(std::initializer_list<std::string> paths, uid_t uid, gid_t gid,
                        std::optional<mode_t> perms = std::nullopt, std::optional<mode_t> type = std::nullopt,
                        std::source_location at = std::source_location::current()) {
  for (const std::string& path : paths) {
    const ::testing::ScopedTrace trace(at.file_name(), static_cast<int>(at.line()), path);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      ADD_FAILURE() << "lstat: " << std::strerror(errno);
      continue;
    }
    EXPECT_EQ(st.st_uid, uid);
    EXPECT_EQ(st.st_gid, gid);
    if (perms) {
      EXPECT_EQ(st.st_mode & 07777, *perms) << std::oct << "mode 0" << (st.st_mode & 07777);
    }
    if (type) {
      EXPECT_EQ(st.st_mode & S_IFMT, *type) << std::oct << "type 0" << (st.st_mode & S_IFMT);
    }
  }
}

}  // namespace testsupport
