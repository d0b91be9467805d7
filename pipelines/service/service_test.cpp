/*
 * Exercises the pipeline service against a temporary directory with a newly opened database, or
 * against a store that has no database at all. Workflows are built in memory and handed in rather
 * than saved first. Expected results are written out as whole JSON texts, key lists and messages,
 * so a change in the wording or order of the output shows up here.
 */
#include "pipelines/service/service.h"

#include <gtest/gtest.h>

#include "pipelines/store/test_support.h"

namespace talvick::pipelines::service {
namespace {

using core::Json;
using store::NodeKind;
using store::Workflow;

// Each config becomes one feed step, with ids counted from f0, so two configs give f0 and f1.
Workflow feed_pipeline(std::string id, std::string name, std::vector<Json> feed_steps) {
  Workflow wf;
  wf.id = std::move(id);
  wf.name = std::move(name);
  int i = 0;
  for (auto& config : feed_steps) {
    auto node = store::testing::make_node("f" + std::to_string(i++), "local.notify.feed");
    node.config = std::move(config);
    wf.nodes.push_back(std::move(node));
  }
  return wf;
}

TEST(FeedUsage, NamesTheUsersOfEachFeedAndTag) {
  store::testing::TempDir dir;
  core::Database db = store::testing::open_fresh(dir);
  ASSERT_TRUE(db.exec("INSERT INTO feeds (id, name, created_ms) VALUES ('news', 'News', 5), "
                      "('idle', 'idle one', 6);"
                      "INSERT INTO feed_tags (id, name, colour, created_ms) VALUES "
                      "('t1', 'Work', 'blue', 1), ('t6', 'Sixth', 'red', 2)"));
  // Pipeline 1 names news in two steps and pipeline 5 names t1 twice in one list, yet each appears
  // once as a user. Pipeline 4 adds no user: its feed is the number 7, not a text id, and t6
  // stands sixth in its tag list, after five ids the table does not hold.
  const std::vector<Workflow> workflows = {
      feed_pipeline("1", "b", {Json{{"feed", "news"}}, Json{{"feed", "news"}}}),
      feed_pipeline("2", "A", {Json{{"feed", "news"}, {"tags", {"t1"}}}}),
      feed_pipeline("3", "a", {Json{{"feed", "news"}}}),
      feed_pipeline("4", "numbers", {Json{{"feed", 7}, {"tags", {"x1", "x2", "x3", "x4", "x5", "t6"}}}}),
      feed_pipeline("5", "off", {Json{{"tags", {"t1", "t1"}}}}),
  };
  auto labels = feed_usage(workflows, db);
  ASSERT_TRUE(labels) << labels.error().message;
  // Going through Json sorts the members by key on both sides, so this comparison is about content
  // and the later one pins the member order.
  const Json json = Json(feed_labels_json(*labels));
  EXPECT_EQ(json.dump(),
            Json::parse(R"({"feeds":[{"createdAt":6,"id":"idle","name":"idle one","usedBy":[]},
                                     {"createdAt":5,"id":"news","name":"News","usedBy":["A","a","b"]}],
                            "tags":[{"colour":"red","createdAt":2,"id":"t6","name":"Sixth","usedBy":[]},
                                    {"colour":"blue","createdAt":1,"id":"t1","name":"Work","usedBy":["A","off"]}]})")
                .dump());
  // The writer keeps the members in their declared order.
  EXPECT_EQ(feed_labels_json(*labels)["feeds"][0].dump(),
            R"({"id":"idle","name":"idle one","createdAt":6,"usedBy":[]})");
}

TEST(FeedUsage, EmptyTablesGiveEmptyLists) {
  store::testing::TempDir dir;
  core::Database db = store::testing::open_fresh(dir);
  auto labels = feed_usage({}, db);
  ASSERT_TRUE(labels);
  EXPECT_EQ(feed_labels_json(*labels).dump(), R"({"feeds":[],"tags":[]})");
}

TEST(ClearTriggerPositions, KeepsAutomaticRepliesConnectionsAndOtherNodes) {
  store::testing::TempDir dir;
  core::Database db = store::testing::open_fresh(dir);
  for (const char* key : {"poll/w/n", "poll/w/n/acct", "seen/w/n", "autoreply/w/n", "conn/w/n/x",
                          "poll/w/n2", "poll/w/other", "poll/w*/n", "poll/x/n"})
    ASSERT_TRUE(store::write_cursor(db, key, "1", 1));
  ASSERT_TRUE(clear_trigger_positions(db, "w", {"n"}));
  // Three of the nine keys are gone: poll/w/n, its longer form poll/w/n/acct, and seen/w/n. The
  // inner query sorts first so that the joined text has a stable order.
  EXPECT_EQ(store::testing::query_text(db, "SELECT group_concat(key) FROM (SELECT key FROM cursors ORDER BY key)"),
            "autoreply/w/n,conn/w/n/x,poll/w*/n,poll/w/n2,poll/w/other,poll/x/n");
  // A pattern character in an id matches only itself.
  ASSERT_TRUE(clear_trigger_positions(db, "w*", {"n"}));
  EXPECT_EQ(store::testing::query_text(db, "SELECT count(*) FROM cursors WHERE key = 'poll/x/n'"), "1");
}

TEST(SwitchOn, TheTriggersWhosePositionsSurvive) {
  for (const char* kept : {"jira.trigger.quiet", "github.trigger.new_push",
                           "outlook.calendar.trigger.starting_soon", "gcloud.trigger.new_error_kind"})
    EXPECT_FALSE(resets_position_on_switch_on(kept)) << kept;
  for (const char* cleared : {"jira.trigger.done", "gmail.trigger.new_email", "local.folder.watch"})
    EXPECT_TRUE(resets_position_on_switch_on(cleared)) << cleared;
}

TEST(PipelinesStore, NoDatabaseAndNoReasonSaysNoDatabase) {
  engine::Pipelines p;
  // With an empty reason the message falls back to "no database".
  p.store = store::make_shared_store(store::PipelinesStore::unavailable(""));
  auto list = list_pipelines(p);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message, "Pipelines are unavailable: no database");
  // A fresh entry is still built from what it is given.
  Workflow wf;
  wf.id = "w";
  wf.name = "Given";
  auto item = pipeline_list_item(p, wf);
  EXPECT_EQ(item.workflow.name, "Given");
  // A workflow without nodes has no trigger, and that is the one problem reported.
  EXPECT_EQ(item.problems,
            (std::vector<std::string>{"Add a trigger (such as Schedule) to start the pipeline."}));
}

}  // namespace
}  // namespace talvick::pipelines::service
