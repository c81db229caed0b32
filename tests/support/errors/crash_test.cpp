/*
 * Runs errors::Recover over callables that return or throw and checks what comes back. A callable
 * without a result yields an errors::Error, empty on success, and one with a result yields an
 * errors::Result. After a throw, both forms carry an error that As<errors::Crash>() opens to give
 * the thrown value as text and the stack.
 */
#include "support/errors/crash.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

namespace {

constexpr std::string_view kName = "scriting-plugin-runCommand";

TEST(ErrorsRecover, NormalReturnGivesWhatTheCodeGives) {
  int ran = 0;
  const errors::Error none = errors::Recover(kName, [&] { ++ran; });
  EXPECT_EQ(ran, 1);
  EXPECT_FALSE(none);

  errors::Result<std::string> value = errors::Recover(kName, [] { return std::string("out"); });
  ASSERT_TRUE(value.Ok());
  EXPECT_EQ(*value, "out");
}

// Whatever is thrown becomes the crash's value; the error's text names the boundary and carries
// the stack where the crash was caught.
TEST(ErrorsRecover, CrashValuesBecomeTheErrorText) {
  const struct {
    const char* what;
    std::function<void()> fn;
    std::string value;
  } cases[] = {
      {"std::exception", [] { throw std::runtime_error("boom"); }, "boom"},
      {"failed allocation", [] { throw std::bad_alloc(); }, "std::bad_alloc"},
      {"std::string", [] { throw std::string("text thrown"); }, "text thrown"},
      {"C string", [] { throw "literal"; }, "literal"},
      {"null C string", [] { throw static_cast<const char*>(nullptr); }, "<nil>"},
      {"error value", [] { throw errors::New("err value"); }, "err value"},
      {"empty error value", [] { throw errors::Error{}; }, "<nil>"},
      {"anything else", [] { throw 42; }, "unknown exception"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const errors::Error err = errors::Recover(kName, c.fn);
    // Holds for the two "<nil>" rows as well: a thrown null C string or empty errors::Error still
    // gives a non-empty error, so it does not read as a normal return.
    ASSERT_TRUE(err);
    const auto crash = err.As<errors::Crash>();
    ASSERT_NE(crash, nullptr);
    EXPECT_EQ(crash->Value(), c.value);
    EXPECT_FALSE(crash->Stack().empty());
    // The stack differs from run to run, so the expected text is rebuilt from the crash's own
    // Stack().
    EXPECT_EQ(err.Text(), std::string(kName) + "-Recovered:" + c.value + " Stack Trace :: " + crash->Stack());
  }
}

TEST(ErrorsRecover, CrashOfCodeGivingAValueIsTheResultsError) {
  // The explicit int return type matters: a lambda that only throws would deduce void, and the
  // Result<int> path would go untested.
  errors::Result<int> result = errors::Recover("step", []() -> int { throw std::logic_error("no value"); });
  ASSERT_FALSE(result.Ok());
  const auto crash = result.Err().As<errors::Crash>();
  ASSERT_NE(crash, nullptr);
  EXPECT_EQ(crash->Value(), "no value");
  EXPECT_TRUE(result.Err().Text().starts_with("step-Recovered:no value Stack Trace :: ")) << result.Err().Text();
}

}  // namespace
