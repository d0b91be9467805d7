#include "app/node_families.h"

#include <gtest/gtest.h>

#include "pipelines/engine/schedule.h"
#include "pipelines/registry/registry.h"

namespace talvick::app {
namespace {

namespace registry = pipelines::registry;

// The scheduler only checks a polled trigger whose family gave it a watcher; one without is
// switched on and never heard from.
TEST(NodeFamilies, EveryPolledTriggerHasAWatcher) {
  register_node_families();
  const registry::Registry built = registry::build_node_registry();
  const auto watchers = pipelines::engine::family_watchers();
  ASSERT_TRUE(watchers);
  std::vector<std::string> missing;
  for (const registry::NodeType& t : built.types) {
    if (!t.check_schedule) continue;
    const auto* start = watchers->find(t.type_id);
    if (!start || !*start) missing.emplace_back(t.type_id);
  }
  EXPECT_TRUE(missing.empty()) << ::testing::PrintToString(missing);
}

}  // namespace
}  // namespace talvick::app
