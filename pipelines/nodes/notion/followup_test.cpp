/*
 * Runs the Notion follow-up tracker against an in-process peer that stands in for the Notion API,
 * so requests, clock and page state are under the test's control. Settings are resolved into a
 * scope, the scope shapes the page query, and the pages read become follow-up items. The done
 * watch adds state: a JSON memory passed from call to call, which must be seeded by done_items
 * before done_since_list can notice a page moving into done. Tests therefore change the peer
 * between two calls and compare what the second reports.
 */
#include "pipelines/nodes/notion/followup.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "pipelines/nodes/notion/notion_fixture.h"

namespace talvick::pipelines::nodes::notion {
namespace {

using trackers::FollowedItem;

// Supplies the settings and page edits shared by the tests. The tracker's methods are const, so
// what it remembers between calls lives in the Json each test passes in.
class NotionFollowupTest : public NotionPeerTest {
 protected:
  Json settings(Json extra = Json::object()) {
    Json s = {{"database", kDatabase}, {"statusProperty", ""}, {"doneOption", ""}, {"dateProperty", "due"},
              {"peopleProperty", "Owner"}, {"every", "30"}};
    // Merges by top-level key: a key in `extra` replaces the default, and a new one such as
    // datePropertyName is added.
    s.update(extra);
    return s;
  }
  // The number is padded to twelve digits to keep the id in UUID form: 2 ends in 000000000002. A
  // test that needs the page again rebuilds the id with the same format string.
  void add_open(int n, std::int64_t created = 0) {
    add_page(fmt::format("bbbbbbbb-0000-4000-8000-{:012d}", n), "Open " + std::to_string(n), "s-doing", "In progress",
             created);
  }
  void set_status(const std::string& id, const std::string& option, const std::string& name) {
    // This property id is also the one expected in the query filter and in the watch's
    // fingerprint, so the three have to stay equal.
    peer.set_property(id, "Status", test::NotionPeer::status_value("%3AUPp", option, name));
  }
  NotionFollowupTracker tracker;
};

TEST_F(NotionFollowupTest, ScopeReadsPropertiesAndDoneNames) {
  auto scope = resolve_notion_scope(*host, "nt", settings());
  ASSERT_TRUE(scope) << scope.error().message;
  EXPECT_EQ(scope->data_source_id, kSource);
  EXPECT_EQ(scope->title, "Launch tasks");
  ASSERT_TRUE(scope->status_property);
  EXPECT_EQ(scope->status_property->name, "Status");  // the first Status property, by name
  EXPECT_EQ(scope->done_names, std::set<std::string>{"Done"});
  EXPECT_EQ(scope->date_property->name, "Due");
  EXPECT_EQ(watching_fingerprint(*scope), Json::parse(R"({"dataSource":")" + kSource + R"(","status":"%3AUPp","done":["Done"]})"));

  // The option may be given by id: s-lost resolves to the name Lost. It adds to the names already
  // counted as done instead of replacing them.
  EXPECT_EQ(resolve_notion_scope(*host, "nt", settings({{"doneOption", "s-lost"}}))->done_names,
            (std::set<std::string>{"Done", "Lost"}));
  // A name is accepted as well as an id, and the spaces around it are trimmed.
  EXPECT_EQ(resolve_notion_scope(*host, "nt", settings({{"doneOption", " Shipped "}}))->done_names,
            (std::set<std::string>{"Done", "Shipped"}));
  // The star means no status property at all, which leaves nothing to derive done names from.
  auto none = resolve_notion_scope(*host, "nt", settings({{"statusProperty", "*"}}));
  EXPECT_FALSE(none->status_property);
  EXPECT_TRUE(none->done_names.empty());
  // Here a property is chosen but yields no done names, a separate case from the star; the done
  // watch answers each with its own message.
  EXPECT_TRUE(resolve_notion_scope(*host, "nt", settings({{"statusProperty", "stg"}}))->done_names.empty());
  // The saved id no longer matches a property, so the message falls back on the name stored beside
  // it.
  auto gone = resolve_notion_scope(*host, "nt", settings({{"dateProperty", "gone"}, {"datePropertyName", "Deadline"}}));
  EXPECT_EQ(gone.error().message, "This database has no date property “Deadline” any more. Choose it again.");
}

TEST_F(NotionFollowupTest, OpenPagesLeaveOutDoneOnesAndStopPastTheCap) {
  set_status(kPage, "s-done", "Done");
  add_open(1);
  peer.clear_log();
  auto items = tracker.list_open_items(*host, "nt", settings());
  ASSERT_TRUE(items) << items.error().message;
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0].title, "Open 1");
  EXPECT_EQ((*items)[0].project, "Launch tasks");
  EXPECT_EQ((*items)[0].status, "In progress");
  EXPECT_FALSE((*items)[0].done);
  const Json query = peer.bodies().back();
  // The filter names the property by id but the option by name, so done_names has to hold names.
  EXPECT_EQ(query["filter"], Json::parse(R"({"and":[{"property":"%3AUPp","status":{"does_not_equal":"Done"}}]})"));

  for (int i = 2; i <= 160; ++i) add_open(i);
  peer.clear_log();
  auto many = tracker.list_open_items(*host, "nt", settings());
  ASSERT_TRUE(many);
  EXPECT_EQ(many->size(), 151u);  // one past the cap: the shared check refuses it
  // The pages added here all have titles, so an empty one shows that entry 151 is only a marker
  // for "more than 150", not a converted page.
  EXPECT_TRUE((*many)[150].title.empty());
  // 160 open pages at 100 per request: the second request already passes the cap, so reading stops
  // there.
  EXPECT_EQ(peer.count("POST"), 2u);
}

TEST_F(NotionFollowupTest, OnePastedPageAndItsComments) {
  peer.clear_log();
  EXPECT_EQ(tracker.fetch_followed_item(*host, "nt", "x/../../databases/1").error().message,
            "That isn't a Notion page link or ID.");
  // The bad reference has to be refused before any request is sent, so its path segments never
  // reach a URL.
  EXPECT_TRUE(peer.log().empty());
  auto item = tracker.fetch_followed_item(*host, "nt", "https://www.notion.so/Send-1a2b3c4d5e6f4a7b8c9d0e1f2a3b4c5d");
  ASSERT_TRUE(item) << item.error().message;
  EXPECT_EQ(item->title, "Send the launch email");
  EXPECT_EQ(item->project, "Launch tasks");
  EXPECT_FALSE(item->done);
  peer.trash(kPage);
  // A page in the trash counts as done even though its status was not changed.
  EXPECT_TRUE(tracker.fetch_followed_item(*host, "nt", kPage)->done);

  auto none = tracker.comments_since(*host, "nt", *item, {}, kNow);
  ASSERT_TRUE(none) << none.error().message;
  // Two layers: the call succeeded, and the optional inside it is empty because there is no
  // comment.
  EXPECT_FALSE(*none);
  peer.set_comment_capability(false);
  EXPECT_EQ(tracker.comments_since(*host, "nt", *item, {}, kNow).error().message,
            "This Notion connection can't read comments. In Notion, open the integration's Capabilities and turn on "
            "Read comments.");
}

TEST_F(NotionFollowupTest, DoneWatchReportsPagesThatMoveIntoDone) {
  add_open(1);
  add_open(2);
  Json memory;
  ASSERT_TRUE(tracker.done_items(*host, "nt", settings(), kNow, memory));
  EXPECT_EQ(memory["pages"].size(), 3u);
  // Zero marks a page seen open; a finished page holds its done time instead.
  EXPECT_EQ(memory["pages"][kPage], 0);

  // The clock moves before the status edit because the done time is expected to be that of the
  // edit, kNow + 60'000, not the time of the call.
  peer.set_clock(kNow + 60'000);
  set_status(kPage, "s-done", "Done");
  peer.trash(fmt::format("bbbbbbbb-0000-4000-8000-{:012d}", 2));
  auto done = tracker.done_since_list(*host, "nt", settings(), kNow, memory);
  ASSERT_TRUE(done) << done.error().message;
  ASSERT_EQ(done->size(), 1u);
  EXPECT_EQ((*done)[0].id, kPage);
  EXPECT_EQ((*done)[0].done_at, kNow + 60'000);
  EXPECT_EQ(memory["pages"][kPage], kNow + 60'000);
  // A page thrown away is never reported: the query leaves it out, as Notion's does.

  // The same finished time comes again while the entry lasts; the shared code passes it on once.
  auto again = tracker.done_since_list(*host, "nt", settings(), kNow + 30'000, memory);
  // `since` is kNow + 30'000, still before the remembered kNow + 60'000, so the entry qualifies
  // again.
  ASSERT_EQ(again->size(), 1u);
  EXPECT_EQ((*again)[0].done_at, kNow + 60'000);

  // Another done option: another watch, started afresh, nothing reported.
  auto changed = tracker.done_since_list(*host, "nt", settings({{"doneOption", "Lost"}}), kNow + 120'000, memory);
  ASSERT_TRUE(changed);
  EXPECT_TRUE(changed->empty());
  // The new fingerprint is stored in the same memory, so the next call compares against the new
  // option set.
  EXPECT_EQ(memory["watching"]["done"], Json::parse(R"(["Done","Lost"])"));

  EXPECT_EQ(tracker.done_items(*host, "nt", settings({{"statusProperty", "*"}}), kNow, memory).error().message,
            "Choose the status property in this trigger's settings.");
  EXPECT_EQ(tracker.done_items(*host, "nt", settings({{"statusProperty", "stg"}}), kNow, memory).error().message,
            "Choose the option that means done, in this trigger's settings.");
}

TEST_F(NotionFollowupTest, DoneWatchForgetsOpenEntriesPastThreeHundred) {
  add_open(1);
  Json memory;
  ASSERT_TRUE(tracker.done_items(*host, "nt", settings(), kNow, memory));
  // Ids that match no page on the peer, marked as open. With the two real pages they make 302
  // entries, past the limit of 300.
  for (int i = 0; i < 300; ++i) memory["pages"][fmt::format("cccccccc-0000-4000-8000-{:012d}", i)] = 0;
  ASSERT_EQ(memory["pages"].size(), 302u);
  peer.set_clock(kNow + 60'000);
  auto done = tracker.done_since_list(*host, "nt", settings(), kNow, memory);
  ASSERT_TRUE(done) << done.error().message;
  // Only the pages open now are remembered again.
  EXPECT_EQ(memory["pages"].size(), 2u);
  EXPECT_TRUE(memory["pages"].contains(kPage));
}

TEST_F(NotionFollowupTest, TheDoneTriggerStartsFromNowThenReportsOnce) {
  // The poll object keeps the watch between calls, so the same one has to be used for all three
  // polls.
  trackers::FollowupPoll poll(std::make_shared<NotionFollowupTracker>(), trackers::FollowupKind::Done, settings(),
                              "wf/done", std::string("nt"), host);
  auto first = poll.poll(kNow);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(first->empty());
  peer.set_clock(kNow + 60'000);
  set_status(kPage, "s-done", "Done");
  auto second = poll.poll(kNow + 1'800'000);
  ASSERT_TRUE(second) << second.error().message;
  ASSERT_EQ(second->size(), 1u);
  EXPECT_EQ((*second)[0]["title"], "Send the launch email");
  EXPECT_EQ((*second)[0]["peopleProperty"], "Owner");
  auto third = poll.poll(kNow + 3'600'000);
  ASSERT_TRUE(third);
  // The tracker itself may repeat a finished page while it remembers it; the poll is what reduces
  // that to one report.
  EXPECT_TRUE(third->empty());
}


// Covers the path where done pages can't be left out by the query and have to be dropped after
// reading, which makes the read itself the limit.
TEST_F(NotionFollowupTest, ManyDoneNamesGoUnfilteredAndACutListIsRefused) {
  // 101 options in the Complete group: too many for a filter.
  Json options = Json::array({{{"id", "open"}, {"name", "Open"}}});
  Json complete = Json::array();
  for (int i = 0; i < 101; ++i) {
    options.push_back({{"id", "d" + std::to_string(i)}, {"name", "Done " + std::to_string(i)}});
    complete.push_back("d" + std::to_string(i));
  }
  const std::string database = "44444444-9b7d-4c5a-8e6f-0b1d2c3a4e5f", source = "44444444-1a2b-4c3d-8e9f-a0b1c2d3e4f5";
  peer.add_database(database, source,
                    {{"Name", {{"id", "title"}, {"type", "title"}, {"title", Json::object()}}},
                     {"Status", test::NotionPeer::status_schema(
                                    "st", options,
                                    Json::array({{{"name", "To-do"}, {"option_ids", {"open"}}},
                                                 {{"name", "Complete"}, {"option_ids", complete}}}))}});
  auto add = [&](int n, const std::string& option, const std::string& name) {
    test::NotionPeer::Page p;
    p.id = fmt::format("dddddddd-0000-4000-8000-{:012d}", n);
    p.data_source = source;
    // Gives each page its own creation time, rising with its number.
    p.created = kNow + n;
    p.properties = {{"Name", test::NotionPeer::title_value("P" + std::to_string(n))},
                    {"Status", test::NotionPeer::status_value("st", option, name)}};
    peer.add_page(p);
  };
  for (int i = 0; i < 5; ++i) add(i, "open", "Open");
  peer.clear_log();
  auto few = tracker.list_open_items(*host, "nt", settings({{"database", database}, {"dateProperty", ""}, {"peopleProperty", ""}}));
  ASSERT_TRUE(few) << few.error().message;
  EXPECT_EQ(few->size(), 5u);
  EXPECT_FALSE(peer.bodies().back().contains("filter"));

  // Now 260 pages, of which only the first 5 are open. At 100 per request the full list would take
  // three requests.
  for (int i = 5; i < 260; ++i) add(i, "d1", "Done 1");
  auto cut = tracker.list_open_items(*host, "nt", settings({{"database", database}, {"dateProperty", ""}, {"peopleProperty", ""}}));
  ASSERT_FALSE(cut);
  // The open count is far below 150, so the refusal comes from the list being cut short: open
  // pages could lie in the unread part, and returning the few found would pass off a partial list
  // as whole.
  EXPECT_EQ(cut.error().message, "This database has more than 150 open tasks. Pick a smaller project, list or sprint.");
  EXPECT_EQ(cut.error().status, 400);
}

}  // namespace
}  // namespace talvick::pipelines::nodes::notion
