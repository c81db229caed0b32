#include "common/errors/error.h"

#include <gtest/gtest.h>

#include "common/fmt/format.h"

TEST(Error, EmptyMeansNoError) {
  errors::Error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.Text(), "");
  EXPECT_EQ(fmt::Sprintf("%v", none), "<nil>");
}

TEST(Error, PlainErrorFormatsItsText) {
  errors::Error e = errors::New("taskInput is blank");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "taskInput is blank");
  EXPECT_EQ(fmt::Sprintf("err : %v / %s / %+v", e, e, e), "err : taskInput is blank / taskInput is blank / taskInput is blank");
  // A verb that does not suit an error gives a marker holding the text rather than a failure.
  EXPECT_EQ(fmt::Sprintf("%d", e), "%!d(error=taskInput is blank)");
}
