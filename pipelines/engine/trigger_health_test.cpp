/*
 * Drives the trigger-health functions and two small text helpers with fixed inputs and clock
 * values passed in as numbers. The health tests feed outcomes in through update_trigger_health,
 * read them back with trigger_health_snapshot and compare them with the lists a recording notifier
 * collected. The helper tests need no table and only compare returned texts.
 */
#include "pipelines/engine/trigger_health.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "pipelines/registry/registry.h"

namespace talvick::pipelines::engine {
namespace {

using ::testing::ElementsAre;

// The notifier captures this, so the object must stay in place and outlive the table; the tests
// declare it before the table for that reason.
struct Published {
  std::vector<std::vector<TriggerHealth>> lists;
  TriggerHealthNotifier notifier() {
    return [this](const std::vector<TriggerHealth>& l) { lists.push_back(l); };
  }
};

TEST(TriggerHealth, FailingSinceKeepsTheFirstFailureAndPublishesOnlyVisibleChanges) {
  Published published;
  TriggerHealthTable table(published.notifier());
  // The rows share one table, so each expectation builds on the rows before it: failing_since
  // stays 500 through the failures at 600, 700 and 800, even when the text changes, until the
  // success at 900 clears it.
  struct Step {
    std::optional<std::string> error;
    std::optional<std::uint64_t> retry_at;
    std::uint64_t now;
    std::optional<std::uint64_t> failing_since;
    bool published;
  };
  // One trigger's checks, one after another.
  const Step steps[] = {
      {std::nullopt, std::nullopt, 100, std::nullopt, true},   // first record: published
      {std::nullopt, std::nullopt, 200, std::nullopt, false},  // still fine
      {std::nullopt, 900, 300, std::nullopt, true},            // asks to wait: published
      {std::nullopt, 900, 400, std::nullopt, false},           // same wait
      {"down", std::nullopt, 500, 500, true},                  // starts failing
      {"down", std::nullopt, 600, 500, false},                 // same failure
      {"down", 5000, 700, 500, true},                          // same failure, new wait
      {"worse", 5000, 800, 500, true},                         // other text, same series
      {std::nullopt, std::nullopt, 900, std::nullopt, true},   // works again
      {std::nullopt, 800, 1000, std::nullopt, false},          // a wait in the past is none
  };
  for (const auto& step : steps) {
    std::size_t before = published.lists.size();
    update_trigger_health(table, "wf", "n", step.error, step.retry_at, step.now);
    auto list = trigger_health_snapshot(table);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].error, step.error) << step.now;
    EXPECT_EQ(list[0].checked_at, step.now);
    EXPECT_EQ(list[0].failing_since, step.failing_since) << step.now;
    // A retry moment of 900 at time 300 is kept, while 800 at time 1000 reads back as none, which
    // matches the row before and so publishes nothing.
    EXPECT_EQ(list[0].retry_at,
              step.retry_at && *step.retry_at > step.now ? step.retry_at : std::nullopt);
    EXPECT_EQ(published.lists.size(), before + (step.published ? 1 : 0)) << step.now;
  }
}

TEST(TriggerHealth, TheListIsSortedAndWrittenWithNulls) {
  Published published;
  TriggerHealthTable table(published.notifier());
  update_trigger_health(table, "b", "x", std::nullopt, std::nullopt, 5);
  update_trigger_health(table, "a", "z", "It broke", 99, 6);
  // The workflow id decides before the node id, so this record sorts after both "a" records
  // although its node id is the smallest.
  update_trigger_health(table, "ab", "a", std::nullopt, std::nullopt, 7);
  update_trigger_health(table, "a", "y", std::nullopt, std::nullopt, 8);
  auto list = trigger_health_snapshot(table);
  std::vector<std::pair<std::string, std::string>> keys;
  for (const auto& h : list) keys.emplace_back(h.workflow_id, h.node_id);
  EXPECT_THAT(keys, ElementsAre(std::pair<std::string, std::string>{"a", "y"},
                                std::pair<std::string, std::string>{"a", "z"},
                                std::pair<std::string, std::string>{"ab", "a"},
                                std::pair<std::string, std::string>{"b", "x"}));
  // Holds because the last update was a trigger's first record and so was published.
  EXPECT_EQ(published.lists.back(), list);
  EXPECT_EQ(core::to_json_text(trigger_health_json(list[1])),
            R"({"workflowId":"a","nodeId":"z","error":"It broke","checkedAt":6,)"
            R"("failingSince":6,"retryAt":99})");
  EXPECT_EQ(core::to_json_text(trigger_health_json(list[0])),
            R"({"workflowId":"a","nodeId":"y","error":null,"checkedAt":8,)"
            R"("failingSince":null,"retryAt":null})");

  EXPECT_TRUE(retain_trigger_health(table, {{"a", "y"}}));
  EXPECT_EQ(trigger_health_snapshot(table).size(), 1u);
  EXPECT_FALSE(retain_trigger_health(table, {{"a", "y"}}));
}

TEST(TriggerHealth, ABrokenTableRecordsNothing) {
  Published published;
  TriggerHealthTable table(published.notifier());
  table.records.poison();
  // On a working table this first record would be stored and published; the poisoned lock stops
  // both.
  update_trigger_health(table, "a", "b", "x", std::nullopt, 1);
  EXPECT_TRUE(trigger_health_snapshot(table).empty());
  EXPECT_TRUE(published.lists.empty());
}

TEST(TriggerChecks, DurationsOfChecks) {
  // Seconds begin at 1000 ms with one rounded decimal: 1049 gives 1.0, 1050 gives 1.1, and 59'999
  // rounds up to 60.0.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0 ms"},     {999, "999 ms"},    {1000, "1.0 s"},   {1049, "1.0 s"},
      {1050, "1.1 s"}, {59'999, "60.0 s"}, {75'000, "75.0 s"}};
  for (auto [ms, text] : cases) EXPECT_EQ(check_duration_text(ms), text) << ms;
}

TEST(TriggerChecks, TitlesComeFromTheCatalog) {
  registry::Registry catalog;
  catalog.types.push_back(
      registry::new_node_type("x.trigger.new", "New X item", store::NodeKind::Trigger));
  // Node "b" exists but its type is not in the catalog, and "c" is no node; both get the fallback
  // title.
  std::vector<store::Node> nodes(2);
  nodes[0].id = "a";
  nodes[0].type_id = "x.trigger.new";
  nodes[1].id = "b";
  nodes[1].type_id = "gone.type";
  EXPECT_EQ(trigger_title(nodes, "a", catalog), "New X item");
  EXPECT_EQ(trigger_title(nodes, "b", catalog), "The trigger");
  EXPECT_EQ(trigger_title(nodes, "c", catalog), "The trigger");
}

}  // namespace
}  // namespace talvick::pipelines::engine
