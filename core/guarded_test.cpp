/*
 * Checks that TRY hands on values and errors unchanged, and that a Guarded value refuses later
 * users once a holder has left by an exception.
 */
#include "core/guarded.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace talvick::core {
namespace {

Result<int> twice(Result<int> v) {
  int x = TRY(std::move(v));
  return x * 2;
}

Status pass_on(Status s) {
  TRY(std::move(s));
  return {};
}

TEST(Result, TryPassesValuesAndErrors) {
  EXPECT_EQ(twice(21).value(), 42);
  auto e = twice(fail("nope"));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message, "nope");
  EXPECT_TRUE(pass_on({}));
  EXPECT_EQ(pass_on(fail(ErrorKind::Busy, "busy")).error().kind, ErrorKind::Busy);
}

TEST(Guarded, HolderThatThrowsPoisonsTheValue) {
  Guarded<int> g("pipelines store", 1);
  ASSERT_TRUE(g.with([](int& v) { v = 2; }));
  // Unwinding destroys the lock while one more exception is in flight than when it was taken,
  // which marks the value poisoned before the mutex is released.
  EXPECT_THROW(
      {
        auto l = g.lock();
        **l = 3;
        throw std::runtime_error("inside");
      },
      std::runtime_error);
  auto again = g.lock();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "pipelines store poisoned");
  EXPECT_EQ(again.error().kind, ErrorKind::Poisoned);
}

}  // namespace
}  // namespace talvick::core
