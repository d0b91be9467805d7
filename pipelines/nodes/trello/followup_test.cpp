#include "pipelines/nodes/trello/followup.h"

#include <gtest/gtest.h>

#include "core/local_time.h"
#include "pipelines/nodes/trello/trello_fixture.h"

namespace talvick::pipelines::nodes::trello {
namespace {

std::int64_t at(const char* utc) { return *core::parse_timestamp_ms(utc); }

TEST(TrelloFollowupSettings, ScopeAndDoneRule) {
  EXPECT_EQ(trello_followup_scope({{"board", " b1 "}, {"list", "*"}})->board, "b1");
  EXPECT_EQ(trello_followup_scope({{"board", "b1"}, {"list", " l1 "}})->list, "l1");
  EXPECT_EQ(trello_followup_scope({{"board", "b1"}, {"list", " "}})->list, std::nullopt);
  for (const Json& board : {Json("*"), Json(" "), Json(7)})
    EXPECT_EQ(trello_followup_scope({{"board", board}}).error().message,
              "Choose a board in this trigger's settings.");
  EXPECT_TRUE(std::holds_alternative<DueComplete>(trello_done_rule({{"doneWhen", "dueComplete"}, {"doneList", "l"}})));
  EXPECT_EQ(std::get<DoneList>(trello_done_rule({{"doneWhen", " dueComplete"}, {"doneList", "l"}})).list, "l");
  EXPECT_TRUE(std::holds_alternative<std::monostate>(trello_done_rule({{"doneWhen", "list"}, {"doneList", "*"}})));

  TrelloBoardInfo info{"Launch", {{"m1", "Ann", "ann"}}, {{"l1", "Doing"}}};
  auto item = trello_card_to_item({{"id", "5f000000aaaaaaaaaaaaaaaa"},
                                   {"name", "Fix"},
                                   {"shortLink", "AbCd1234"},
                                   {"idList", "l1"},
                                   {"idMembers", {"m1", "m9", 3}},
                                   {"due", "2026-10-27T11:30:00.000Z"}},
                                  info, false);
  EXPECT_EQ(item.created_at, 0x5f000000LL * 1000);
  EXPECT_EQ(item.link, "https://trello.com/c/AbCd1234");
  EXPECT_EQ(item.status, "Doing");
  ASSERT_EQ(item.assignees.size(), 2u);
  EXPECT_EQ(item.assignees[1], (TrackerPerson{"m9", "", std::nullopt}));
  EXPECT_EQ(std::get<std::int64_t>(item.due), at("2026-10-27T11:30:00Z"));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(
      trello_card_to_item({{"id", "1234567"}, {"due", "2026-10-27T11:30:00Z"}, {"dueComplete", true}}, info, false).due));
  EXPECT_EQ(trello_card_to_item({{"id", "1234567"}}, info, false).created_at, 0);
  EXPECT_EQ(trello_person_from_member({{"id", "x"}, {"fullName", ""}, {"username", "zed"}}),
            (TrackerPerson{"x", "zed", "zed"}));
  EXPECT_TRUE(trello_card_is_done(std::monostate{}, {{"closed", true}}));
}

class TrelloFollowupTest : public TrelloPeerTest {
 protected:
  TrelloFollowupTest() {
    peer.set_board_name(kBoard, "Launch");
    peer.add_member(kBoard, {"m-ann", "Ann", "ann"});
    peer.add_member(kBoard, {"m-me", "Me", "me"});
    host_ptr = std::shared_ptr<engine::PipelineHost>(&host, [](engine::PipelineHost*) {});
  }
  // The engine rebuilds its polls between checks; only the stored memory carries over.
  engine::TriggerItems check(trackers::FollowupKind kind, const Json& settings, std::int64_t now) {
    trackers::FollowupPoll poll(tracker, kind, settings, "wf/n1", std::string("tr"), host_ptr);
    return poll.poll(static_cast<std::uint64_t>(now));
  }
  std::shared_ptr<TrelloFollowupTracker> tracker = std::make_shared<TrelloFollowupTracker>();
  std::shared_ptr<engine::PipelineHost> host_ptr;
};

TEST_F(TrelloFollowupTest, QuietCardsReadCommentsOncePerBoardAndSkipOwnComments) {
  // Card ids carry their making time: 0x6a000000 seconds is 2026-05-25.
  const std::int64_t made = 0x6a000000LL * 1000;
  peer.add_card({"6a000000aaaaaaaaaaaaaaaa", "QuietOne", kBoard, "l-todo", "Quiet one", {"m-ann"}});
  peer.add_card({"6a000000bbbbbbbbbbbbbbbb", "TalkedTo", kBoard, "l-todo", "Talked to", {"m-ann"}});
  const Json settings = {{"board", kBoard}, {"quietFor", "72"}};
  const std::int64_t now = made + 100 * 3'600'000LL;
  peer.comment("TalkedTo", "c-ann", "m-ann", core::format_utc_ms(now - 3'600'000));
  peer.comment("QuietOne", "c-mine", "m-me", core::format_utc_ms(now - 3'600'000));
  trackers::remember_own_comment(host, "trello", "tr", "c-mine");

  auto items = check(trackers::FollowupKind::Quiet, settings, now);
  ASSERT_TRUE(items) << items.error().message;
  // The fixture's older card first, then the one whose only comment is the program's own.
  ASSERT_EQ(items->size(), 2u) << Json(*items).dump();
  EXPECT_EQ((*items)[0]["title"], "Fix login");
  EXPECT_EQ((*items)[1]["title"], "Quiet one");
  EXPECT_EQ((*items)[1]["project"], "Launch");
  EXPECT_EQ((*items)[1]["status"], "To do");
  EXPECT_EQ((*items)[1]["assignee"], "Ann");
  EXPECT_EQ((*items)[1]["quietDays"], 4);
  int action_reads = 0;
  for (const auto& l : peer.log()) action_reads += l.ends_with("/actions") ? 1 : 0;
  EXPECT_EQ(action_reads, 1);  // two cards, one board: one comment read

  // Rebuilt poll, same memory: nothing twice. Ann's comment ages into quiet 72 h after it.
  auto again = check(trackers::FollowupKind::Quiet, settings, now + 3'600'000);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
  auto later = check(trackers::FollowupKind::Quiet, settings, now + 71 * 3'600'000LL);
  ASSERT_TRUE(later);
  ASSERT_EQ(later->size(), 1u);
  EXPECT_EQ((*later)[0]["title"], "Talked to");
  EXPECT_EQ((*later)[0]["lastCommentBy"], "Ann");

  FollowedItem stranger;
  stranger.id = "6a000000cccccccccccccccc";
  EXPECT_EQ(tracker->comments_since(host, "tr", stranger, {}, now).error().message,
            "Talvick lost track of this card's board. It tries again next check.");
}

TEST_F(TrelloFollowupTest, DoneByListMovesOncePerCard) {
  peer.add_card({"6a000000dddddddddddddddd", "Shipping", kBoard, "l-doing", "Ship it", {"m-ann"}});
  const Json settings = {{"board", kBoard}, {"doneWhen", "list"}, {"doneList", "l-done"}};
  const std::int64_t start = at("2026-06-01T10:00:00Z");
  auto first = check(trackers::FollowupKind::Done, settings, start);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(first->empty());
  peer.move_card("Shipping", "l-done", "2026-06-01T10:05:00.000Z");
  peer.move_card("Shipping", "l-doing", "2026-06-01T10:06:00.000Z");
  peer.move_card("Shipping", "l-done", "2026-06-01T10:07:00.000Z");
  auto done = check(trackers::FollowupKind::Done, settings, start + 600'000);
  ASSERT_TRUE(done) << done.error().message;
  ASSERT_EQ(done->size(), 1u) << Json(*done).dump();
  EXPECT_EQ((*done)[0]["doneAt"], "2026-06-01T10:07:00.000Z");
  EXPECT_EQ((*done)[0]["status"], "Done");
  auto quiet = check(trackers::FollowupKind::Done, settings, start + 1'200'000);
  ASSERT_TRUE(quiet);
  EXPECT_TRUE(quiet->empty());

  auto fails = tracker->done_since(host, "tr", {{"board", kBoard}, {"doneWhen", "list"}}, start);
  ASSERT_FALSE(fails);
  EXPECT_EQ(fails.error().message, "Choose the list cards go to when they're done, in this trigger's settings.");
}

TEST_F(TrelloFollowupTest, ActionPagesAndTheirLimit) {
  peer.add_bulk_comments(kBoard, "6a000000eeeeeeeeeeeeeeee", 1000, "2026-06-01T10:00:00.000Z");
  auto read = trello_board_actions(host, "tr", kBoard, "commentCard", "2026-05-01T00:00:00.000Z");
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->size(), 1000u);
  int pages = 0;
  for (const auto& l : peer.log()) pages += l.ends_with("/actions") ? 1 : 0;
  EXPECT_EQ(pages, 2);  // the second page is empty
  peer.add_bulk_comments(kBoard, "6a000000eeeeeeeeeeeeeeee", 9000, "2026-05-31T10:00:00.000Z");
  auto too_many = trello_board_actions(host, "tr", kBoard, "commentCard", "2026-05-01T00:00:00.000Z");
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().message,
            "This board has more than 10,000 recent changes to read in one check. Pick a quieter board.");
  EXPECT_EQ(trello_own_member_id(host, "tr"), std::string("m-me"));
}

}  // namespace
}  // namespace talvick::pipelines::nodes::trello
