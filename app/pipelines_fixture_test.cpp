#include <gtest/gtest.h>

#include "tests/support/pipelines_commands.h"

namespace talvick::test {
namespace {

TEST(PipelinesFixture, CallsGoThroughTheWindowsPermissionSets) {
  PipelinesCommands c;
  EXPECT_TRUE(c.call("pipelines_registry").ok);
  // The drag ghost's window may call none of the pipelines list commands.
  auto refused = c.call("pipelines_registry", core::Json::object(), "drag-ghost");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, "Command pipelines_registry not allowed by ACL");
}

}  // namespace
}  // namespace talvick::test
