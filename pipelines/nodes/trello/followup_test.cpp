/*
 * Checks the Trello follow-up helpers first on literal JSON and then, through the fixture, against
 * a scripted Trello peer. The card tests hold the one-pass reader and the tree reader to the same
 * facts, so a change to one has to be matched in the other. The peer tests add cards, comments and
 * moves, run a follow-up check at a chosen time, and look at the returned items and at the request
 * log. Time is passed in as a number, so the thresholds are exact and nothing waits on a clock.
 */
#include "pipelines/nodes/trello/followup.h"

#include <gtest/gtest.h>

#include "core/local_time.h"
#include "pipelines/nodes/trello/trello_fixture.h"
#include "tests/support/trello_cards_check.h"

namespace talvick::pipelines::nodes::trello {
namespace {

// The parse result is dereferenced unchecked, so pass well-formed timestamps only.
std::int64_t at(const char* utc) { return *core::parse_timestamp_ms(utc); }

// The list of cards read in one pass against the tree: the same texts taken and the same facts
// noted of each card, and the open items made of them.
TEST(TrelloCardsScan, ReadsAsTheTree) {
  // The 3 among the members is there to be dropped, and idBoard and desc are members the card
  // facts have no field for. The same text feeds the comparison of both readers at the end of this
  // test.
  const std::string full =
      R"({"id":"5f000000aaaaaaaaaaaaaaaa","name":"Fix","idList":"l1","idBoard":"b1","idMembers":["m1","m9",3],)"
      R"("due":"2026-10-27T11:30:00.000Z","dueComplete":false,"closed":false,"shortUrl":"https://trello.com/c/AbCd1234",)"
      R"("shortLink":"AbCd1234","desc":"x"})";
  // Nesting is counted over the whole text. Cutting two brackets from each end leaves 124 levels,
  // and the surrounding array and object bring that to 126. The too_deep value keeps its 127,
  // which makes 129 inside a card and 128 inside a plain object.
  const std::string deep = std::string(126, '[') + std::string(126, ']');
  const std::string too_deep = std::string(127, '[') + std::string(127, ']');
  const std::vector<std::string> texts = {
      "[" + full + "]", "[" + full + "," + full + "]",
      // Escapes in every string that is read.
      R"([{"id":"\u0035f","name":"Won\u2019t \"do\"\n","idList":"l\u0031","due":"2026-10-27T11:30:00Z\u0020",)"
      R"("shortUrl":"https:\/\/trello.com\/c\/x","shortLink":"\ud83d\ude00","idMembers":["m\u0031","A\\B"]}])",
      // A member twice: the later one is read, whole.
      R"([{"id":"1","id":"2","name":"a","name":7,"idMembers":["m1"],"idMembers":["m2","m3"],"closed":true,"closed":false}])",
      R"([{"dueComplete":true,"dueComplete":null,"shortUrl":"u","shortUrl":{"x":1},"idList":"l","idList":["l"]}])",
      R"([{"idMembers":["m1"],"idMembers":"m2"},{"due":"2026-01-01","due":null,"closed":false,"closed":true}])",
      // Members of other types, and elements that are no objects.
      R"([1,null,"x",[],{},true,{"idMembers":[null,1,{},[],"m",true]},{"dueComplete":1,"closed":"true"}])",
      R"([{"id":5,"name":["n"],"idList":{"id":"l"},"due":20261027,"shortUrl":null,"shortLink":false}])",
      R"([{"dueComplete":"true","closed":1.0},{"dueComplete":[true]},{"closed":{"closed":true}}])",
      R"({"cards":[{"id":"1"}]})", "{}", "[]", "3", "null", "\"x\"", " \n[] \t", R"([[{"id":"1"}]])",
      // Deep values where nothing is read and inside a card, at the limit and past it.
      "[{\"desc\":" + deep.substr(2, deep.size() - 4) + "}]", "[{\"idMembers\":" + deep.substr(2, deep.size() - 4) + "}]",
      "[{\"x\":" + too_deep + "}]", "{\"y\":" + too_deep + "}",
      // Texts the reader refuses.
      "", " ", ("[" + full + "]").substr(0, 120), "[" + full + "]x", R"([{"id":"1",}])", R"([{"id":"1"},])",
      R"([{"name":"a\u00"}])", "[{\"name\":\"\xff\"}]", "[{\"name\":\"a\x01\"}]", R"([{"x":03}])", R"([{"x":1e999}])",
      R"([{"id":"\ud800"}])", R"([{"closed":tru}])", R"([{"idMembers":["m1",]}])",
  };
  // No difference also covers refused texts: both readers have to refuse the same ones. The text
  // is printed on failure because the loop gives no other hint of which entry broke.
  for (const std::string& text : texts) EXPECT_EQ(test::trello_cards_difference(text), std::nullopt) << text;

  // Three cards, each finished in a different way: the first by its list, the second by being
  // closed, the third by its due flag.
  auto cards = scan_trello_cards("[" + full + R"(,{"id":"5f000001bbbbbbbbbbbbbbbb","closed":true},)"
                                 R"({"id":"5f000002cccccccccccccccc","dueComplete":true}])");
  ASSERT_TRUE(cards);
  ASSERT_EQ(cards->size(), 3u);
  EXPECT_EQ((*cards)[0].members, (std::vector<std::string>{"m1", "m9"}));
  EXPECT_TRUE(trello_card_facts_done(DueComplete{}, (*cards)[2]));
  // This card has no list at all, which has to count as not being in the done list, even though
  // its due date is complete.
  EXPECT_FALSE(trello_card_facts_done(DoneList{"l9"}, (*cards)[2]));
  EXPECT_TRUE(trello_card_facts_done(std::monostate{}, (*cards)[1]));
  EXPECT_TRUE(trello_card_facts_done(DoneList{"l1"}, (*cards)[0]));
  TrelloBoardInfo info{"Launch", {{"m1", "Ann", "ann"}}, {{"l1", "Doing"}}};
  // One card taken by both routes, text to facts to item and tree to item, has to give equal
  // items.
  EXPECT_EQ(trello_card_item((*cards)[0], info, false), trello_card_to_item(*core::parse_json(full), info, false));
}

TEST(TrelloFollowupSettings, ScopeAndDoneRule) {
  EXPECT_EQ(trello_followup_scope({{"board", " b1 "}, {"list", "*"}})->board, "b1");
  EXPECT_EQ(trello_followup_scope({{"board", "b1"}, {"list", " l1 "}})->list, "l1");
  // A blank list means the whole board, so it has to come back as no list and not as an empty id
  // that would match no card.
  EXPECT_EQ(trello_followup_scope({{"board", "b1"}, {"list", " "}})->list, std::nullopt);
  // The star, a blank and a number all count as no board chosen. Unlike the list, the board has no
  // "everything" meaning.
  for (const Json& board : {Json("*"), Json(" "), Json(7)})
    EXPECT_EQ(trello_followup_scope({{"board", board}}).error().message,
              "Choose a board in this trigger's settings.");
  EXPECT_TRUE(std::holds_alternative<DueComplete>(trello_done_rule({{"doneWhen", "dueComplete"}, {"doneList", "l"}})));
  // The doneWhen value is compared exactly: with a leading space it is no longer dueComplete, and
  // the rule falls through to the done list.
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
  // The first eight hex digits of a card id are its creation time in seconds, so 5f000000 becomes
  // 0x5f000000 * 1000 milliseconds.
  EXPECT_EQ(item.created_at, 0x5f000000LL * 1000);
  // Without a shortUrl the link is built from the shortLink.
  EXPECT_EQ(item.link, "https://trello.com/c/AbCd1234");
  EXPECT_EQ(item.status, "Doing");
  // Of m1, m9 and 3, the number is dropped. The unknown m9 stays as a person with an id and an
  // empty name, so the card still counts as assigned.
  ASSERT_EQ(item.assignees.size(), 2u);
  EXPECT_EQ(item.assignees[1], (TrackerPerson{"m9", "", std::nullopt}));
  EXPECT_EQ(std::get<std::int64_t>(item.due), at("2026-10-27T11:30:00Z"));
  // A completed due date is no longer pending, so the item carries none although the card has a
  // readable one.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(
      trello_card_to_item({{"id", "1234567"}, {"due", "2026-10-27T11:30:00Z"}, {"dueComplete", true}}, info, false).due));
  // Seven characters are too few for the eight hex digits of a creation time, which leaves 0.
  EXPECT_EQ(trello_card_to_item({{"id", "1234567"}}, info, false).created_at, 0);
  EXPECT_EQ(trello_person_from_member({{"id", "x"}, {"fullName", ""}, {"username", "zed"}}),
            (TrackerPerson{"x", "zed", "zed"}));
  EXPECT_TRUE(trello_card_is_done(std::monostate{}, {{"closed", true}}));
}

// Gives the tests a board with two members and one tracker that lives for the whole test, while
// each check gets a new poll.
class TrelloFollowupTest : public TrelloPeerTest {
 protected:
  TrelloFollowupTest() {
    peer.set_board_name(kBoard, "Launch");
    peer.add_member(kBoard, {"m-ann", "Ann", "ann"});
    peer.add_member(kBoard, {"m-me", "Me", "me"});
    // The deleter does nothing because the fixture owns the host. An ordinary one would delete an
    // object that was never allocated on its own.
    host_ptr = std::shared_ptr<engine::PipelineHost>(&host, [](engine::PipelineHost*) {});
  }
  // The engine rebuilds its polls between checks; only the stored memory carries over.
  engine::TriggerItems check(trackers::FollowupKind kind, const Json& settings, std::int64_t now) {
    // The workflow key and the account stay the same from check to check, so a new poll finds the
    // memory the previous one stored.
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
  // At 100 hours after creation an uncommented card is past the 72-hour threshold, and 100 / 24
  // rounds down to the 4 quiet days expected below.
  const std::int64_t now = made + 100 * 3'600'000LL;
  peer.comment("TalkedTo", "c-ann", "m-ann", core::format_utc_ms(now - 3'600'000));
  peer.comment("QuietOne", "c-mine", "m-me", core::format_utc_ms(now - 3'600'000));
  // The comment's id has to be remembered before the check. Otherwise the comment of an hour ago
  // would count as activity and keep this card out of the result.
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
  // Counts the requests for board actions in the peer's log, which is how the shared comment read
  // shows from outside.
  int action_reads = 0;
  for (const auto& l : peer.log()) action_reads += l.ends_with("/actions") ? 1 : 0;
  EXPECT_EQ(action_reads, 1);  // two cards, one board: one comment read

  // Rebuilt poll, same memory: nothing twice. Ann's comment ages into quiet 72 h after it.
  auto again = check(trackers::FollowupKind::Quiet, settings, now + 3'600'000);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
  // Ann wrote at now minus 1 hour, so at now plus 71 hours exactly 72 have passed: reaching the
  // threshold is enough. The cards already reported stay out.
  auto later = check(trackers::FollowupKind::Quiet, settings, now + 71 * 3'600'000LL);
  ASSERT_TRUE(later);
  ASSERT_EQ(later->size(), 1u);
  EXPECT_EQ((*later)[0]["title"], "Talked to");
  EXPECT_EQ((*later)[0]["lastCommentBy"], "Ann");

  // This card was never listed, so the tracker holds no board for it. Listing the open items has
  // to come before asking for a card's comments.
  FollowedItem stranger;
  stranger.id = "6a000000cccccccccccccccc";
  EXPECT_EQ(tracker->comments_since(host, "tr", stranger, {}, now).error().message,
            "Talvick lost track of this card's board. It tries again next check.");
}

TEST_F(TrelloFollowupTest, DoneByListMovesOncePerCard) {
  peer.add_card({"6a000000dddddddddddddddd", "Shipping", kBoard, "l-doing", "Ship it", {"m-ann"}});
  const Json settings = {{"board", kBoard}, {"doneWhen", "list"}, {"doneList", "l-done"}};
  const std::int64_t start = at("2026-06-01T10:00:00Z");
  // The first check reports nothing and sets the point from which later moves count.
  auto first = check(trackers::FollowupKind::Done, settings, start);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(first->empty());
  // Into the done list, out again and back in, all before the next check at 10:10. The card has to
  // come out once, with the time of its last arrival.
  peer.move_card("Shipping", "l-done", "2026-06-01T10:05:00.000Z");
  peer.move_card("Shipping", "l-doing", "2026-06-01T10:06:00.000Z");
  peer.move_card("Shipping", "l-done", "2026-06-01T10:07:00.000Z");
  auto done = check(trackers::FollowupKind::Done, settings, start + 600'000);
  ASSERT_TRUE(done) << done.error().message;
  ASSERT_EQ(done->size(), 1u) << Json(*done).dump();
  EXPECT_EQ((*done)[0]["doneAt"], "2026-06-01T10:07:00.000Z");
  EXPECT_EQ((*done)[0]["status"], "Done");
  // The next check, at 10:20, sees no new move and must not report the card again.
  auto quiet = check(trackers::FollowupKind::Done, settings, start + 1'200'000);
  ASSERT_TRUE(quiet);
  EXPECT_TRUE(quiet->empty());

  // Asks the tracker directly. A done rule by list without a list is an error, not an empty
  // result, so the user learns why nothing arrives.
  auto fails = tracker->done_since(host, "tr", {{"board", kBoard}, {"doneWhen", "list"}}, start);
  ASSERT_FALSE(fails);
  EXPECT_EQ(fails.error().message, "Choose the list cards go to when they're done, in this trigger's settings.");
}

TEST_F(TrelloFollowupTest, ActionPagesAndTheirLimit) {
  // Exactly one full page. A full page can't show that it was the last, so a second request is
  // needed to find the end.
  peer.add_bulk_comments(kBoard, "6a000000eeeeeeeeeeeeeeee", 1000, "2026-06-01T10:00:00.000Z");
  auto read = trello_board_actions(host, "tr", kBoard, "commentCard", "2026-05-01T00:00:00.000Z");
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->size(), 1000u);
  int pages = 0;
  for (const auto& l : peer.log()) pages += l.ends_with("/actions") ? 1 : 0;
  EXPECT_EQ(pages, 2);  // the second page is empty
  // Together with the first 1000 this makes 10,000, which fills all ten pages. With the tenth page
  // full the reader can't tell whether more follows, so it fails rather than return a cut list.
  peer.add_bulk_comments(kBoard, "6a000000eeeeeeeeeeeeeeee", 9000, "2026-05-31T10:00:00.000Z");
  auto too_many = trello_board_actions(host, "tr", kBoard, "commentCard", "2026-05-01T00:00:00.000Z");
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().message,
            "This board has more than 10,000 recent changes to read in one check. Pick a quieter board.");
  EXPECT_EQ(trello_own_member_id(host, "tr"), std::string("m-me"));
}

}  // namespace
}  // namespace talvick::pipelines::nodes::trello
