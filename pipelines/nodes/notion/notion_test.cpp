/*
 * Runs the Notion status mover, the database lookup and the new-item trigger against a fake Notion
 * peer that logs requests and keeps its own clock. Each test seeds the peer, makes calls through
 * the shared host, then checks the results and often the requests sent. Polls get their time as an
 * argument, while pages added without a time take the peer's clock, so that clock has to be moved
 * before adding a page that should count as later. Polls with the same node key and token share
 * one cursor in the host.
 */
#include "pipelines/nodes/notion/notion.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "pipelines/nodes/notion/notion_fixture.h"
#include "pipelines/registry/node_ops.h"
#include "pipelines/trackers/status.h"

namespace talvick::pipelines::nodes::notion {
namespace {

using registry::StepFailed;
using registry::StepOutput;

const std::string kLink = "https://www.notion.so/Send-the-launch-email-1a2b3c4d5e6f4a7b8c9d0e1f2a3b4c5d";

// Each group adds 1000 to the position and the place in option_ids adds the rest: d is second in
// the second group, so it gets 1000 + 1 = 1001. An option with no name shows its id, one with no
// id is dropped (eight go in, seven come out), and one that no group lists is unordered.
TEST(NotionStatusChoices, OrdersByGroupLevelAndPlace) {
  const Json options = Json::parse(R"([{"id":"a","name":"Backlog"},{"id":"b"},{"id":"c","name":"Doing"},
    {"id":"d","name":"Review"},{"id":"e","name":"Shipped"},{"id":"f","name":"Blocked"},{"id":"g","name":"Loose"},{"name":"no id"}])");
  const Json groups = Json::parse(R"([{"name":"Backlog","option_ids":["a","b"]},{"name":"IN PROGRESS","option_ids":["c","d"]},
    {"name":"Done","option_ids":["e"]},{"name":"Blocked","option_ids":["f"]}])");
  auto got = status_choices(options, "status", groups);
  ASSERT_EQ(got.size(), 7u);
  const std::vector<std::tuple<std::string, std::string, bool, std::int64_t>> want = {
      {"a", "Backlog", true, 0}, {"b", "b", true, 1},       {"c", "Doing", true, 1000}, {"d", "Review", true, 1001},
      {"e", "Shipped", true, 2000}, {"f", "Blocked", true, 3000}, {"g", "Loose", false, 0}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    const auto& [id, name, ordered, position] = want[i];
    EXPECT_EQ(got[i].id, id);
    EXPECT_EQ(got[i].name, name);
    EXPECT_EQ(got[i].ordered, ordered) << id;
    if (ordered) {
      EXPECT_EQ(got[i].position, position) << id;
    }
  }
  for (const auto& s : status_choices(options, "select", groups)) EXPECT_FALSE(s.ordered) << s.id;

  // Property A has the id Status while another property is named Status, so the first lookup shows
  // that an id match beats a name match. The second has an unknown id and falls back to the name;
  // the third matches neither and gives null.
  const Json page = Json::parse(R"({"properties":{"A":{"id":"Status","type":"status"},"Status":{"id":"zz","type":"select"}}})");
  EXPECT_EQ(page_property_value({"Status", "Status", "status"}, page)["type"], "status");
  EXPECT_EQ(page_property_value({"nope", "Status", "select"}, page)["id"], "zz");
  EXPECT_TRUE(page_property_value({"nope", "gone", ""}, page).is_null());
}

TEST_F(NotionPeerTest, DatabasesResolveToTheirDataSource) {
  auto source = notion_data_source_id(*host, "nt", "https://www.notion.so/acme/8a3c2f1e9b7d4c5a8e6f0b1d2c3a4e5f?v=1");
  ASSERT_TRUE(source) << source.error().message;
  EXPECT_EQ(*source, kSource);
  // A pasted data source id: the database lookup fails, the data source answers.
  auto direct = notion_data_source_id(*host, "nt", "5d6e7f801a2b4c3d8e9fa0b1c2d3e4f5");
  ASSERT_TRUE(direct) << direct.error().message;
  EXPECT_EQ(*direct, kSource);
  peer.clear_log();
  auto missing = notion_data_source_id(*host, "nt", "ffffffffffffffffffffffffffffffff");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().status, 404);
  EXPECT_EQ(missing.error().message,
            "Notion can't find that database, or your token can't open it (is it in the token's workspace? An "
            "integration's secret also needs ••• → Connections).");
  // Two requests: the database lookup, then the data source lookup that is tried when the first
  // fails.
  EXPECT_EQ(peer.log().size(), 2u);
  peer.clear_log();
  auto bad = notion_data_source_id(*host, "nt", "https://www.notion.so/acme/Tasks-123");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "Paste the database's address (Share → Copy link) or its id.");
  EXPECT_TRUE(peer.log().empty());

  auto me = notion_own_user_id(*host, "nt");
  ASSERT_TRUE(me);
  EXPECT_EQ(*me, "u-me");
  // A token may belong to a bot rather than a person. The user who owns the bot then counts as the
  // own user, so u-owner comes back and not bot-1.
  peer.set_me({{"object", "user"}, {"id", "bot-1"}, {"type", "bot"}, {"bot", {{"owner", {{"type", "user"}, {"user", {{"id", "u-owner"}}}}}}}});
  EXPECT_EQ(notion_own_user_id(*host, "nt").value_or(""), "u-owner");
  peer.set_me({{"object", "user"}, {"id", "bot-1"}, {"type", "bot"}, {"bot", {{"owner", {{"type", "workspace"}}}}}});
  EXPECT_EQ(notion_own_user_id(*host, "nt").error().status, 502);
}

class NotionMoverTest : public NotionPeerTest {
 protected:
  // Goes through trackers::set_status_run, so the rules about direction are tested together with
  // Notion's mover. With the default null input, the page has to come from the task setting.
  registry::StepOutcome move(const Json& settings, const Json& input = nullptr) {
    return trackers::set_status_run(mover, context(), settings, input);
  }
  Json settings(std::string task, std::string status, std::string name) {
    return {{"database", kDatabase}, {"statusProperty", "%3AUPp"}, {"task", std::move(task)},
            {"status", std::move(status)}, {"statusName", std::move(name)}};
  }
  NotionStatusMover mover;
};

TEST_F(NotionMoverTest, MovesForwardByGroupsOnce) {
  auto statuses = mover.list_statuses(*host, "nt", settings("", "", ""));
  ASSERT_TRUE(statuses) << statuses.error().message;
  ASSERT_EQ(statuses->size(), 5u);
  EXPECT_EQ((*statuses)[2].position, 1001);
  EXPECT_FALSE((*statuses)[4].ordered);

  peer.clear_log();
  auto out = move(settings(kLink, "s-doing", "In progress"));
  ASSERT_TRUE(std::holds_alternative<StepOutput>(out)) << std::get<StepFailed>(out).error.message;
  EXPECT_EQ(std::get<StepOutput>(out).value["status"], Json({{"from", "Not started"}, {"to", "In progress"}, {"moved", true}}));
  EXPECT_EQ(peer.option_of(kPage, "Status"), "In progress");
  ASSERT_EQ(peer.count("PATCH"), 1u);
  // The body is keyed by the property's name although the settings gave its id, and it picks the
  // option by id.
  EXPECT_EQ(peer.bodies().back(), Json::parse(R"({"properties":{"Status":{"status":{"id":"s-doing"}}}})"));

  // Moving to the same status and moving back to an earlier one both succeed with moved false, and
  // the PATCH count stays at one because neither sends a write.
  auto again = move(settings(kLink, "s-doing", "In progress"));
  EXPECT_EQ(std::get<StepOutput>(again).value["status"]["moved"], false);
  auto back = move(settings(kLink, "s-todo", "Not started"));
  EXPECT_EQ(std::get<StepOutput>(back).value["status"]["moved"], false);
  EXPECT_EQ(peer.count("PATCH"), 1u);

  // By the trigger item's id, by name of the property, and a page with no status at all.
  add_page("3c4d5e6f-7a8b-4c9d-8e0f-1a2b3c4d5e6f", "Book the venue", "", "");
  // With a blank task the page is taken from the input item. An empty status has no place in the
  // order to compare, yet the page may still move.
  Json s = settings("", "s-review", "In review");
  s["statusProperty"] = "Status";
  auto empty = move(s, Json{{"service", "notion"}, {"id", "3c4d5e6f-7a8b-4c9d-8e0f-1a2b3c4d5e6f"}});
  ASSERT_TRUE(std::holds_alternative<StepOutput>(empty)) << std::get<StepFailed>(empty).error.message;
  EXPECT_EQ(std::get<StepOutput>(empty).value["status"], Json({{"from", "no Status"}, {"to", "In review"}, {"moved", true}}));
}

TEST_F(NotionMoverTest, LeavesOtherDatabasesAndRefusesWhatIsNoPage) {
  peer.clear_log();
  // The database is checked whichever way onlyForward is set, and a page elsewhere is a successful
  // step that moved nothing, not a failure.
  for (bool forward : {true, false}) {
    Json s = settings(kOtherPage, "s-doing", "In progress");
    s["onlyForward"] = forward;
    auto out = move(s);
    ASSERT_TRUE(std::holds_alternative<StepOutput>(out)) << std::get<StepFailed>(out).error.message;
    EXPECT_EQ(std::get<StepOutput>(out).value["status"]["why"], "This page is in another database, so Talvick left it.");
  }
  EXPECT_EQ(peer.count("PATCH"), 0u);

  // An input id that isn't an id never reaches a path.
  peer.clear_log();
  // The last two hold a full id with a query after it or a path part before it. They have to be
  // refused whole, not cut down to the id inside.
  for (const char* id : {"x/../../databases/1", "1a2b3c4d5e6f4a7b8c9d0e1f2a3b4c5d?filter=1", "../1a2b3c4d5e6f4a7b8c9d0e1f2a3b4c5d"}) {
    auto out = move(settings("", "s-doing", "In progress"), Json{{"service", "notion"}, {"id", id}});
    ASSERT_TRUE(std::holds_alternative<StepFailed>(out)) << id;
    EXPECT_EQ(std::get<StepFailed>(out).error.message,
              "There's no Notion page here. Paste its address in the settings, or connect this after a Notion step.");
  }
  // An item from another service can name its Notion page in a task object. An unreadable id there
  // gets the message that quotes it, and it too stops before a request.
  auto pushed = move(settings("", "s-doing", "In progress"),
                     Json{{"service", "github"}, {"task", {{"tool", "notion"}, {"id", "x/../../databases/1"}}}});
  ASSERT_TRUE(std::holds_alternative<StepFailed>(pushed));
  EXPECT_EQ(std::get<StepFailed>(pushed).error.message, "“x/../../databases/1” isn't a Notion page address or id.");
  EXPECT_TRUE(peer.log().empty());

  Json gone = settings(kLink, "s-doing", "In progress");
  gone["statusProperty"] = "due";
  gone["statusPropertyName"] = "Due";
  auto wrong = move(gone);
  ASSERT_TRUE(std::holds_alternative<StepFailed>(wrong));
  EXPECT_EQ(std::get<StepFailed>(wrong).error.message,
            "This database has no Status or Select property “Due” any more. Choose it again.");
}

TEST_F(NotionMoverTest, SelectPropertiesMoveOnlyFromMarkedOptions) {
  peer.set_property(kPage, "Stage", {{"id", "stg"}, {"type", "select"}, {"select", {{"id", "x1"}, {"name", "Idea"}}}});
  // A select has no groups and so no order by which to judge forward. A page then moves only from
  // the options listed in before: without the list x1 stays put, and with x1 in it the page moves
  // to x2.
  Json s = {{"database", kDatabase}, {"statusProperty", "stg"}, {"task", kPage}, {"status", "x2"}, {"statusName", "Built"}};
  auto unmarked = move(s);
  EXPECT_EQ(std::get<StepOutput>(unmarked).value["status"]["moved"], false);
  s["before"] = {"x1"};
  peer.clear_log();
  auto marked = move(s);
  ASSERT_TRUE(std::holds_alternative<StepOutput>(marked)) << std::get<StepFailed>(marked).error.message;
  EXPECT_EQ(std::get<StepOutput>(marked).value["status"]["moved"], true);
  EXPECT_EQ(peer.bodies().back(), Json::parse(R"({"properties":{"Stage":{"select":{"id":"x2"}}}})"));
}

class NotionNewItemTest : public NotionPeerTest {
 protected:
  // Settings in extra replace the defaults of the same name. The node key and token are fixed, so
  // two polls made here in one test would read the same cursor.
  NotionItemPoll make(Json extra = Json::object()) {
    Json s = {{"database", kDatabase}, {"when", "created"}, {"onlyMine", false}, {"every", "5"}};
    s.update(extra);
    return NotionItemPoll(s, "wf/n1", std::string("nt"), host);
  }
  // A failed poll gives an empty list, just like a poll with no items, so a test that must tell
  // them apart has to check the result itself.
  static std::vector<std::string> titles(const engine::TriggerItems& items) {
    std::vector<std::string> out;
    if (items)
      for (const Json& i : *items) out.push_back(i["title"].get<std::string>());
    return out;
  }
  // Pads the number to twelve digits to fill the last part of the id: 1 becomes
  // aaaaaaaa-0000-4000-8000-000000000001.
  std::string page_id(int n) { return fmt::format("aaaaaaaa-0000-4000-8000-{:012d}", n); }
};

TEST_F(NotionNewItemTest, FirstCheckIsSilentThenNewPagesOnceWithATwoMinuteOverlap) {
  add_page(page_id(1), "A minute before", "s-todo", "Not started", kNow - 60'000);
  add_page(page_id(2), "An hour before", "s-todo", "Not started", kNow - 3'600'000);
  NotionItemPoll poll = make();
  auto first = poll.poll(kNow);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(first->empty());
  auto memory = registry::seen_ids_from_memory(host->cursors().at("notion/wf/n1/nt"));
  ASSERT_TRUE(memory);
  // The first check stores the data source and its own time but no ids, not even that of the page
  // made a minute earlier. That is why the second check still reports that page.
  EXPECT_EQ(*memory, (registry::SeenMemory{kSource, kNow, {}}));

  peer.set_clock(kNow + 100'000);
  add_page(page_id(3), "Just added", "s-todo", "Not started");
  add_page(page_id(4), "Thrown away", "s-todo", "Not started");
  peer.trash(page_id(4));
  peer.clear_log();
  auto second = poll.poll(kNow + 300'000);
  EXPECT_EQ(titles(second), (std::vector<std::string>{"A minute before", "Just added"}));
  EXPECT_EQ((*second)[0]["change"], "new");
  EXPECT_EQ((*second)[0]["service"], "notion");
  ASSERT_EQ(peer.bodies().size(), 1u);
  // The filter starts two minutes before the last check: kNow is 08:00:00 UTC, and 120 seconds
  // earlier is 07:58:00.
  EXPECT_EQ(peer.bodies()[0]["filter"],
            Json::parse(R"({"timestamp":"created_time","created_time":{"on_or_after":"2027-01-15T07:58:00.000Z"}})"));
  // The overlap reads them again; they are not passed on twice.
  auto third = poll.poll(kNow + 360'000);
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->empty());
  EXPECT_EQ(peer.count("GET /v1/databases"), 0u);  // the data source is kept between checks
}

TEST_F(NotionNewItemTest, ThirtyNewPagesGiveTheNewestTwentyFive) {
  NotionItemPoll poll = make();
  ASSERT_TRUE(poll.poll(kNow));
  for (int i = 0; i < 30; ++i) {
    peer.set_clock(kNow + 1000 + i);
    add_page(page_id(100 + i), "P" + std::to_string(i), "", "");
  }
  auto items = poll.poll(kNow + 300'000);
  ASSERT_TRUE(items) << items.error().message;
  ASSERT_EQ(items->size(), 25u);
  // The newest 25 of P0 to P29 are P5 to P29, returned oldest first. The next check gives nothing,
  // so P0 to P4 are passed over rather than kept for later.
  EXPECT_EQ((*items)[0]["title"], "P5");
  EXPECT_EQ((*items)[24]["title"], "P29");
  EXPECT_GE(peer.count("POST"), 1u);
  auto none = poll.poll(kNow + 600'000);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(NotionNewItemTest, EditsCountOncePerEdit) {
  NotionItemPoll poll = make({{"when", "edited"}});
  ASSERT_TRUE(poll.poll(kNow));
  // Two edits of one page between checks give one item with the latest value, Built and not Idea.
  // The edit at kNow + 400'000 is news again, so a page id seen before doesn't silence the page.
  peer.set_clock(kNow + 10'000);
  peer.set_property(kPage, "Stage", {{"type", "select"}, {"select", {{"name", "Idea"}}}});
  peer.set_clock(kNow + 20'000);
  peer.set_property(kPage, "Stage", {{"type", "select"}, {"select", {{"name", "Built"}}}});
  auto once = poll.poll(kNow + 300'000);
  ASSERT_TRUE(once) << once.error().message;
  ASSERT_EQ(once->size(), 1u);
  EXPECT_EQ((*once)[0]["change"], "edited");
  EXPECT_EQ((*once)[0]["properties"]["Stage"], "Built");
  EXPECT_TRUE(poll.poll(kNow + 330'000)->empty());
  peer.set_clock(kNow + 400'000);
  peer.set_property(kPage, "Stage", {{"type", "select"}, {"select", {{"name", "Idea"}}}});
  EXPECT_EQ(poll.poll(kNow + 600'000)->size(), 1u);
}

TEST_F(NotionNewItemTest, SlowDownHoldsChecksWithoutAsking) {
  NotionItemPoll poll = make();
  ASSERT_TRUE(poll.poll(kNow));
  peer.fail_next({429, R"({"object":"error","status":429,"code":"rate_limited","message":"Slow down."})",
                  "application/json", {{"Retry-After", "0"}}});
  auto limited = poll.poll(kNow + 300'000);
  ASSERT_FALSE(limited);
  EXPECT_TRUE(limited.error().message.starts_with("Notion asked Talvick to slow down: ")) << limited.error().message;
  ASSERT_TRUE(poll.retry_at());
  // A Retry-After of 0 still holds for at least a second: 300'000 + 1000 = 301'000.
  EXPECT_GE(*poll.retry_at(), static_cast<std::uint64_t>(kNow + 301'000));
  peer.clear_log();
  auto held = poll.poll(kNow + 300'500);
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().message, limited.error().message);
  EXPECT_TRUE(peer.log().empty());
  // After the hold, the data source is looked up again and the memory was kept.
  add_page(page_id(9), "After the hold", "", "");
  // The new page comes through because the saved cursor survived the failure; without it this
  // would be a silent first check. The one database request shows that the failure did drop the
  // kept data source.
  auto after = poll.poll(*poll.retry_at());
  EXPECT_EQ(titles(after), std::vector<std::string>{"After the hold"});
  EXPECT_EQ(peer.count("GET /v1/databases"), 1u);

  // Without a wait the hold is a minute.
  peer.fail_next({429, R"({"object":"error","status":429,"code":"rate_limited","message":"Slow down."})"});
  ASSERT_FALSE(poll.poll(kNow + 900'000));
  ASSERT_TRUE(poll.retry_at());
  EXPECT_EQ(*poll.retry_at(), static_cast<std::uint64_t>(kNow + 960'000));
}

TEST_F(NotionNewItemTest, OnlyMineAndOtherDatabasesAndTheTestRun) {
  NotionItemPoll poll = make({{"onlyMine", true}});
  ASSERT_TRUE(poll.poll(kNow));
  test::NotionPeer::Page mine;
  mine.id = page_id(20);
  mine.data_source = kSource;
  mine.properties = {{"Name", test::NotionPeer::title_value("Mine")},
                     {"Owner", {{"id", "own"}, {"type", "people"}, {"people", Json::array({{{"id", "u-me"}}})}}}};
  peer.set_clock(kNow + 1000);
  peer.add_page(mine);
  peer.set_clock(kNow + 2000);
  add_page(page_id(21), "Theirs", "", "");
  EXPECT_EQ(titles(poll.poll(kNow + 300'000)), std::vector<std::string>{"Mine"});

  // A database setting that names another data source starts afresh.
  NotionItemPoll moved(Json{{"database", "77777777-9b7d-4c5a-8e6f-0b1d2c3a4e5f"}}, "wf/n1", std::string("nt"), host);
  // This poll has the same node key and token, so it finds the first poll's cursor. The link in it
  // names the old data source, which makes this a silent first check that stores the new link.
  auto fresh = moved.poll(kNow + 400'000);
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->empty());
  EXPECT_EQ(registry::seen_ids_from_memory(host->cursors().at("notion/wf/n1/nt"))->link, kOtherSource);

  NotionItemPoll nobody(Json{{"database", kDatabase}}, "wf/n1", std::nullopt, host);
  EXPECT_EQ(nobody.poll(kNow).error().message, "No Notion account is connected to this trigger.");

  // The test run gives the newest page: Theirs was made at kNow + 2000, after Mine at kNow + 1000.
  // With onlyMine set, it gives the page that names the user instead.
  auto sample = notion_new_item_run(context(), Json{{"database", kDatabase}}, nullptr);
  ASSERT_TRUE(std::holds_alternative<StepOutput>(sample)) << std::get<StepFailed>(sample).error.message;
  EXPECT_EQ(std::get<StepOutput>(sample).value["title"], "Theirs");
  auto sample_mine = notion_new_item_run(context(), Json{{"database", kDatabase}, {"onlyMine", true}}, nullptr);
  EXPECT_EQ(std::get<StepOutput>(sample_mine).value["title"], "Mine");
  peer.add_database("66666666-9b7d-4c5a-8e6f-0b1d2c3a4e5f", "66666666-1a2b-4c3d-8e9f-a0b1c2d3e4f5", Json::object());
  auto empty = notion_new_item_run(context(), Json{{"database", "66666666-9b7d-4c5a-8e6f-0b1d2c3a4e5f"}}, nullptr);
  ASSERT_TRUE(std::holds_alternative<StepFailed>(empty));
  EXPECT_EQ(std::get<StepFailed>(empty).error.message, "This database has no items yet.");
  // This run lacks both a token and a database, and the message shows that the account is checked
  // first.
  EXPECT_EQ(std::get<StepFailed>(notion_new_item_run(context(std::nullopt), Json::object(), nullptr)).error.message,
            "Connect this trigger to a Notion account.");
  EXPECT_EQ(notion_database_problems(Json::object()), std::vector<std::string>{"Database isn't a Notion address or id"});
  EXPECT_TRUE(notion_database_problems(Json{{"database", kDatabase}}).empty());
}

}  // namespace
}  // namespace talvick::pipelines::nodes::notion
