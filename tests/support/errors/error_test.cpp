#include "support/errors/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "support/errors/result.h"
#include "support/format/format.h"

TEST(Error, EmptyMeansNoError) {
  errors::Error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.Text(), "");
  EXPECT_EQ(format::Sprintf("%v", none), "<nil>");
}

TEST(Error, PlainErrorFormatsItsText) {
  errors::Error e = errors::New("taskInput is blank");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "taskInput is blank");
  EXPECT_EQ(format::Sprintf("err : %v / %s / %+v", e, e, e), "err : taskInput is blank / taskInput is blank / taskInput is blank");
  EXPECT_EQ(format::Sprintf("%d", e), "%!d(error=taskInput is blank)");
}

TEST(Error, SystemErrorKeepsItsNumber) {
  errors::Error e = errors::SysError("open /x", ENOENT);
  EXPECT_EQ(e.Text(), "open /x: No such file or directory");
  EXPECT_EQ(errors::ErrnoOf(e), ENOENT);
  EXPECT_EQ(errors::SysError("", EACCES).Text(), "Permission denied");
  EXPECT_EQ(errors::ErrnoOf(errors::New("plain")), 0);
  EXPECT_EQ(errors::ErrnoOf(errors::Error{}), 0);
}

TEST(Result, HoldsAValueOrAnError) {
  errors::Result<int> value = 7;
  ASSERT_TRUE(value.Ok());
  EXPECT_EQ(*value, 7);
  EXPECT_FALSE(value.Err());

  errors::Result<std::string> failed = errors::New("no such user");
  EXPECT_FALSE(failed.Ok());
  EXPECT_EQ(failed.Err().Text(), "no such user");

  // Built from "no error" it still reads as a failure rather than as a value nobody set.
  errors::Result<int> neither = errors::Error{};
  EXPECT_FALSE(neither.Ok());
  EXPECT_EQ(neither.Err().Text(), "result holds no value");
}
