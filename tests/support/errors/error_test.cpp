#include "support/errors/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "support/errors/result.h"

TEST(Error, EmptyMeansNoError) {
  errors::Error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.Text(), "");
}

TEST(Error, PlainErrorIsItsText) {
  errors::Error e = errors::New("taskInput is blank");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "taskInput is blank");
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

#ifndef NDEBUG
// Reading the value of a failed Result is a fault of the caller: debug builds stop at once with
// the error that was ignored, rather than reading an empty optional.
TEST(ResultDeathTest, ReadingTheValueOfAFailedResultAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const errors::Result<std::string> failed = errors::New("no such user");
  const char* const kMessage = "value read from a result that holds an error: no such user";
  EXPECT_DEATH((void)*failed, kMessage);
  EXPECT_DEATH((void)failed->size(), kMessage);
  EXPECT_DEATH((void)failed.Value(), kMessage);
  EXPECT_DEATH((void)errors::Result<int>(errors::Error{}).Value(), "result holds no value");
}
#endif
