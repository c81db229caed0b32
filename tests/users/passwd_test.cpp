#include "users/passwd.h"

#include <cerrno>
#include <fstream>

#include <gtest/gtest.h>

#include "support/format/format.h"
#include "safefs/user_fixture.h"

namespace {

class UsersLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    path_ = dir_.path() + "/passwd";
    std::ofstream(path_) << "root:x:0:0:root:/root:/bin/bash\n"
                            "# a comment line:x:1:1::/c:/bin/sh\n"
                            "+nisuser:x:2:2::/n:/bin/sh\n"
                            "short:x:3:3:/home/short\n"
                            "badid:x:12a:3::/home/badid:/bin/sh\n"
                            "hugeid:x:4294967296:3::/home/hugeid:/bin/sh\n"
                            "\n"
                            "alice:x:1001:1002:Alice Doe,Room 7,555-1234:/home/alice:/bin/bash\n"
                            "padded:x:0010:007:Padded:/home/padded:\n"
                            "nohome:x:1003:1003:::/bin/sh\n"
                            "alice:x:2001:2002:Second Alice:/home/alice2:/bin/sh\n"
                            "last:x:1004:1004:No Newline:/home/last:/bin/sh";
  }
  testsupport::TempDir dir_;
  std::string path_;
};

TEST_F(UsersLookup, EntriesAsThePasswordFileHoldsThem) {
  struct Case {
    const char* name;
    const char* uid;
    const char* gid;
    const char* fullName;
    const char* home;
  };
  const Case cases[] = {
      {"root", "0", "0", "root", "/root"},
      // The full name is the first comma-separated part of the comment field; the first entry of
      // a name wins.
      {"alice", "1001", "1002", "Alice Doe", "/home/alice"},
      {"padded", "10", "7", "Padded", "/home/padded"},
      {"nohome", "1003", "1003", "", ""},
      {"last", "1004", "1004", "No Newline", "/home/last"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto user = users::LookupUser(c.name, path_);
    ASSERT_TRUE(user) << user.Err().Text();
    EXPECT_EQ(user->Username, c.name);
    EXPECT_EQ(user->Uid, c.uid);
    EXPECT_EQ(user->Gid, c.gid);
    EXPECT_EQ(user->Name, c.fullName);
    EXPECT_EQ(user->HomeDir, c.home);
  }
  // Log lines print the record in this order: name, ids, full name, home.
  auto alice = users::LookupUser("alice", path_);
  ASSERT_TRUE(alice) << alice.Err().Text();
  EXPECT_EQ(format::Sprintf("%v", *alice), "{alice 1001 1002 Alice Doe /home/alice}");
  EXPECT_EQ(format::Sprintf("%+v", *alice), "{Username:alice Uid:1001 Gid:1002 Name:Alice Doe HomeDir:/home/alice}");
}

TEST_F(UsersLookup, MalformedEntriesAndOtherNamesAreUnknown) {
  for (const char* name : {"nobody-here", "ali", "alice ", "short", "badid", "hugeid", "+nisuser", "nisuser",
                           "# a comment line", ""}) {
    SCOPED_TRACE(name);
    auto user = users::LookupUser(name, path_);
    EXPECT_FALSE(user);
    EXPECT_EQ(user.Err().Text(), std::string("user: unknown user ") + name);
  }
}

TEST_F(UsersLookup, UnreadableFileIsAnError) {
  const std::string missing = dir_.path() + "/none";
  auto user = users::LookupUser("root", missing);
  EXPECT_FALSE(user);
  EXPECT_EQ(user.Err().Text(), "open " + missing + ": No such file or directory");
  EXPECT_EQ(errors::ErrnoOf(user.Err()), ENOENT);
}

}  // namespace
