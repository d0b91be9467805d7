// The Trello card steps and triggers against our TLS Trello peer, through the real accounts
// service, keychain and store.
#include "pipelines/nodes/trello/cards.h"

#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "pipelines/nodes/trello/trello_fixture.h"

namespace talvick::pipelines::nodes::trello {
namespace {

using registry::StepFailed;
using registry::StepOutcome;
using registry::StepOutput;
using RunFn = StepOutcome (*)(const registry::StepContext&, const Json&, const Json&);

const std::string kCard = "5f1a2b3c4d5e6f7a8b9c0d1e";

// Calls the step functions and the polls directly, with the fixture's host and a peer that plays
// Trello. The peer keeps boards, cards and a request log, so a test can check both what a step
// returned and what it really sent. Steps use the account "tr" unless a test passes std::nullopt.
class TrelloCardsTest : public TrelloPeerTest {
 protected:
  TrelloCardsTest() {
    peer.set_board_name(kBoard, "Website");
    peer.set_board_name(kOther, "Other");
    // Members are id, full name and username. Mentions are posted with the username (@zir), while
    // results list the full name (Zir).
    peer.add_member(kBoard, {"m-zir", "Zir", "zir"});
    peer.add_member(kBoard, {"m-ben", "Ben", "ben"});
    peer.add_member(kBoard, {"m-me", "Me Myself", "me"});
  }

  // Builds a new context for each call, so what one step leaves for the next has to be in the host
  // or the peer. Passing std::nullopt as the account stands for a step with none chosen.
  StepOutcome run(RunFn fn, const Json& settings, const Json& input = nullptr,
                  registry::DryRun dry = registry::DryRun::No,
                  std::optional<std::string> account = std::string("tr")) {
    registry::StepContext c{std::move(account), host, "n1", 0, info, hidden, 0, dry};
    return fn(c, settings, input);
  }
  // ADD_FAILURE is not fatal: after a failed step the test goes on with a null Json, and the
  // comparisons after it report their own mismatches too.
  static Json output(const StepOutcome& o) {
    if (auto* f = std::get_if<StepFailed>(&o)) ADD_FAILURE() << f->error.message;
    auto* out = std::get_if<StepOutput>(&o);
    return out ? out->value : Json();
  }
  // The placeholder text makes an unexpected success show up as a message mismatch, with no need
  // to test the variant first.
  static std::string failure(const StepOutcome& o) {
    auto* f = std::get_if<StepFailed>(&o);
    return f ? f->error.message : std::string("(no failure)");
  }
  // A new poll state for every check, as the engine builds one whenever the triggers are set up.
  engine::TriggerItems check(TrelloPollKind kind, const Json& settings, std::uint64_t at = kNow) {
    // Since the poll object is thrown away, what two calls share is the position in the host's
    // cursors, under "trello/wf/t1/tr". The kind is not part of that key, so a test that mixes
    // kinds needs separate trigger ids.
    TrelloCardPoll poll(kind, settings, "wf/t1", std::string("tr"), shared_host);
    return poll.poll(at);
  }

  // The deleter does nothing because the fixture keeps the host. With the default one, the last
  // poll to let go would delete an object this pointer doesn't own.
  std::shared_ptr<engine::PipelineHost> shared_host{&host, [](engine::PipelineHost*) {}};
};

// ---------------------------------------------------------------------------------------------
// Lookups and the card item

TEST_F(TrelloCardsTest, BoardsByNameOrAddressAndListsByName) {
  // This board is closed and also has a hyphen in its id. Its address fails as malformed, while
  // bclosed0 below, closed too, is found by address. So only the "Old" case shows that closed
  // boards are left out of the search by name.
  peer.set_board_name("b-closed", "Old");
  peer.close_board("b-closed");
  struct Case {
    std::string text;
    std::string id;       // empty: fails
    std::string message;  // the failure
  };
  // Names are trimmed and matched without regard to ASCII case, but accents count: "Wébsite" is
  // not "Website". An address may lack its scheme and may carry a slug after the id, but "?x"
  // right behind the id spoils it. A scheme in capitals isn't recognised as an address, so that
  // text is looked up as a name and fails with the other message.
  const Case cases[] = {
      {"  Website ", kBoard, ""},
      {"WEBSITE", kBoard, ""},
      {"https://trello.com/b/" + kBoard + "/website-slug", kBoard, ""},
      {"trello.com/b/" + kBoard, kBoard, ""},
      {"https://trello.com/b/b-closed", "", "“https://trello.com/b/b-closed” isn't a Trello board address."},
      {"https://trello.com/b/", "", "“https://trello.com/b/” isn't a Trello board address."},
      {"https://trello.com/b/" + kBoard + "?x", "", "“https://trello.com/b/" + kBoard + "?x” isn't a Trello board address."},
      {"HTTPS://trello.com/b/" + kBoard, "", "There's no open Trello board called “HTTPS://trello.com/b/" + kBoard + "”."},
      {"Old", "", "There's no open Trello board called “Old”."},
      {"Wébsite", "", "There's no open Trello board called “Wébsite”."},
  };
  for (const Case& c : cases) {
    auto found = find_trello_board(host, "tr", c.text);
    if (c.id.empty()) {
      ASSERT_FALSE(found) << c.text;
      EXPECT_EQ(found.error().message, c.message);
      // Both kinds of failure, the malformed address and the unknown name, carry the same status.
      EXPECT_EQ(found.error().status, 404);
    } else {
      ASSERT_TRUE(found) << c.text << ": " << found.error().message;
      EXPECT_EQ(found->id, c.id);
      // The result has the board's own spelling, not the typed one: "WEBSITE" still gives
      // "Website".
      EXPECT_EQ(found->name, "Website");
    }
  }
  // A closed board's address still finds it.
  peer.add_list({"l-old", "bclosed0", "Old list", Json(1)});
  peer.set_board_name("bclosed0", "Old");
  peer.close_board("bclosed0");
  auto closed = find_trello_board(host, "tr", "https://trello.com/b/bclosed0");
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->name, "Old");

  peer.clear_log();
  // The result has two layers: the outer one says whether the lookup worked, the inner one whether
  // a list was named. Blank text is a success without a list and costs no request, whereas an
  // unknown name fails the outer layer.
  auto blank = find_trello_list(host, "tr", kBoard, "   ");
  ASSERT_TRUE(blank);
  EXPECT_FALSE(*blank);
  EXPECT_TRUE(peer.log().empty());
  auto todo = find_trello_list(host, "tr", kBoard, " to DO ");
  ASSERT_TRUE(todo && *todo);
  EXPECT_EQ((*todo)->id, "l-todo");
  EXPECT_EQ((*todo)->name, "To do");
  auto away = find_trello_list(host, "tr", kBoard, "Elsewhere");
  ASSERT_FALSE(away);
  EXPECT_EQ(away.error().message, "This board has no list called “Elsewhere”.");
}

// Needs no peer or account, because the item is built only from the card's JSON and the three
// texts passed in.
TEST(TrelloCardItem, MembersFromTheCard) {
  Json item = trello_card_item({{"id", "c1"}, {"name", "Fix"}, {"desc", "d"}, {"dueComplete", true},
                                {"due", "2026-10-30T15:00:00.000Z"}, {"url", "https://trello.com/c/x"},
                                {"idList", "l1"}},
                               "Website", "To do", "new");
  // "due" is the date alone, the first ten characters of Trello's time, and "dueAt" keeps the
  // whole value.
  EXPECT_EQ(item["due"], "2026-10-30");
  EXPECT_EQ(item["dueAt"], "2026-10-30T15:00:00.000Z");
  EXPECT_EQ(item["url"], "https://trello.com/c/x");
  EXPECT_EQ(item["gid"], "c1");
  EXPECT_EQ(item["completed"], true);
  EXPECT_EQ(item["project"], "Website");
  // A card that isn't even an object still gives an item with its full set of keys, so later steps
  // can read any of them. Texts fall back to "", while ids, the url and dueAt become null.
  Json empty = trello_card_item(7, "B", "L", "moved");
  EXPECT_EQ(empty, Json({{"id", nullptr}, {"gid", nullptr}, {"name", ""}, {"notes", ""}, {"completed", false},
                         {"due", ""}, {"dueAt", nullptr}, {"url", nullptr}, {"project", "B"}, {"board", "B"},
                         {"list", "L"}, {"listId", nullptr}, {"change", "moved"}, {"service", "trello"}}));
  // A due text whose eleventh byte continues a character is kept whole.
  EXPECT_EQ(trello_card_item({{"due", "2026-10-3\xC3\xA9x"}}, "", "", "")["due"], "2026-10-3\xC3\xA9x");
  // Only the space between date and time is replaced; the second one, before the x, stays.
  EXPECT_EQ(replace_first_space_with_t("2026-10-20 17:00 x"), "2026-10-20T17:00 x");
  EXPECT_EQ(json_value_text(nullptr), "");
  EXPECT_EQ(json_value_text(true), "true");
  // Of the four entries, a and c count. The second has no id, b has a plain string where a list
  // belongs, and in c the number 1 is passed over and the search goes on to "m".
  EXPECT_EQ(card_ids_with_member(Json::parse(R"([{"id":"a","idMembers":["m"]},{"idMembers":["m"]},
      {"id":"b","idMembers":"m"},{"id":"c","idMembers":[1,"m"]}])"), "m"),
            (std::vector<std::string>{"a", "c"}));
}

// ---------------------------------------------------------------------------------------------
// Actions

TEST_F(TrelloCardsTest, CreateCardSendsWhatTheSettingsSay) {
  // The board and list are in lower case here, yet the results below show "Website" and "To do",
  // which are taken from the lookup.
  const Json base = {{"board", "website"}, {"list", "to do"}, {"title", "Fix {{what}}"}};
  Json settings = base;
  settings["due"] = "2026-10-20 17:00";
  settings["position"] = "bottom";
  // The two leading spaces must survive into "desc". Notes are sent as written, unlike the title,
  // which is trimmed.
  settings["notes"] = "  about {{what}}";
  Json out = output(run(trello_create_card_run, settings, {{"what", "login"}}));
  EXPECT_EQ(out["name"], "Fix login");
  EXPECT_EQ(out["board"], "Website");
  EXPECT_EQ(out["list"], "To do");
  EXPECT_EQ(out["change"], "new");
  EXPECT_EQ(out["dueAt"], "2026-10-20T17:00");
  // The body names only the list, since a Trello list already belongs to one board. The due text
  // has its space turned into a T: "2026-10-20 17:00" is sent as "2026-10-20T17:00".
  auto sent = Json::parse(peer.bodies().back());
  EXPECT_EQ(sent, Json({{"name", "Fix login"}, {"desc", "  about login"}, {"pos", "bottom"},
                        {"due", "2026-10-20T17:00"}, {"idList", "l-todo"}}));

  // Clearing here lets the single empty-log check further down cover three cases at once: the
  // blank title, the bad date and the dry run must each end before the first request.
  peer.clear_log();
  // With no input "{{none}}" fills to nothing, and the two spaces left over are trimmed away, so
  // the title is judged after filling and not as typed.
  EXPECT_EQ(failure(run(trello_create_card_run, {{"board", "Website"}, {"list", "To do"}, {"title", "{{none}}  "}})),
            "The card needs a title.");
  Json bad = base;
  bad["due"] = "next Friday";
  EXPECT_EQ(failure(run(trello_create_card_run, bad, {{"what", "x"}})),
            "“next Friday” isn't a date Talvick understands. Use 2026-10-20.");
  Json tested = output(run(trello_create_card_run, base, {{"what", "x"}}, registry::DryRun::Yes));
  // The preview has no idList because a dry run doesn't look the list up. It also shows the
  // defaults: position "top" and an empty description.
  EXPECT_EQ(tested, Json({{"dryRun", true}, {"wouldCreate", {{"name", "Fix x"}, {"desc", ""}, {"pos", "top"}}}}));
  EXPECT_TRUE(peer.log().empty());

  // Board and list are not filled from the input; a failed lookup sends nothing.
  Json placeholder = base;
  placeholder["board"] = "{{board}}";
  EXPECT_EQ(failure(run(trello_create_card_run, placeholder, {{"what", "x"}, {"board", "Website"}})),
            "There's no open Trello board called “{{board}}”.");
  Json no_list = base;
  no_list["list"] = " ";
  EXPECT_EQ(failure(run(trello_create_card_run, no_list, {{"what", "x"}})), "Choose the list the card goes in.");
  // The first step of this test did post a card, so zero holds only because the log was cleared
  // after it. Board lookups may have been sent since, but no card.
  EXPECT_EQ(peer.count("POST"), 0);
  EXPECT_EQ(failure(run(trello_create_card_run, base, nullptr, registry::DryRun::No, std::nullopt)),
            "Choose a Trello account in this step's settings, or put it after a Trello trigger.");
  // The check reports its problems together and in a fixed order. A title that isn't text, here
  // the number 3, counts as empty, and so does a board of spaces.
  EXPECT_EQ(trello_create_card_check({{"board", " "}, {"title", 3}}),
            (std::vector<std::string>{"Board is empty", "List is empty", "Title is empty"}));
}

TEST_F(TrelloCardsTest, CommentsWithMentionsAfterTheGate) {
  // The order of the members matters: "first" must pick Zir, and "everyone" must write @zir before
  // @ben.
  peer.add_card({"5f1a2b3c4d5e6f7a8b9c0d2a", "Mmbr0001", kBoard, "l-todo", "With people", {"m-zir", "m-ben"}});
  const Json card_input = {{"service", "trello"}, {"id", "5f1a2b3c4d5e6f7a8b9c0d2a"}, {"name", "With people"}};
  std::vector<registry::ApprovalRequest> asked;
  // Approves each request with its data unchanged and keeps a copy, so the test can see what the
  // person was asked to approve.
  host.on_notify_approval = [&](registry::ApprovalRequest r) {
    asked.push_back(r);
    return registry::ApprovalDecision::approved(r.data);
  };
  struct Case {
    std::string mention;
    std::string posted;
    Json mentioned;
    bool note;
  };
  // The part before the colon is the posting member as the peer records it, not text sent by the
  // step. Zir is mentioned although the account is Zir's own, so the step doesn't leave out its
  // own account.
  const Case cases[] = {
      {"everyone", "m-zir: @zir @ben Hello", {"Zir", "Ben"}, false},
      {"first", "m-zir: @zir Hello", {"Zir"}, false},
      {"none", "m-zir: Hello", Json::array(), false},
  };
  for (const Case& c : cases) {
    peer.set_me("m-zir");
    Json out = output(run(trello_comment_run, {{"text", "Hello"}, {"mention", c.mention}}, card_input));
    EXPECT_EQ(peer.comments_on("Mmbr0001").back(), c.posted) << c.mention;
    EXPECT_EQ(out["mentioned"], c.mentioned);
    EXPECT_EQ(out["commented"], true);
    EXPECT_EQ(out["name"], "With people");
    EXPECT_EQ(out.contains("mentionNote"), c.note);
  }
  // One request for each of the three runs, which shows that a comment step asks by default. Tests
  // that don't want this set "confirm" to false.
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0].title, "Post this comment on the card?");
  EXPECT_EQ(asked[0].message, "With people");
  // The person approves "Hello" alone, although "@zir @ben Hello" was posted for this case. The
  // mentions are put in front only after the approval.
  EXPECT_EQ(asked[0].data, Json({{"text", "Hello"}}));
  // "none" reads no members.
  EXPECT_EQ(peer.log()[peer.log().size() - 1], "POST /1/cards/5f1a2b3c4d5e6f7a8b9c0d2a/actions/comments");

  // No members: the text goes out alone, with the note.
  Json alone = output(run(trello_comment_run, {{"text", "Hi"}, {"mention", "first"}, {"card", "AbCd1234"}}));
  // With no one to mention, the step still succeeds. The note is how a pipeline can tell this
  // apart from "none", which gives the same empty list but no note.
  EXPECT_EQ(alone["mentionNote"], "No one is assigned, so no one was mentioned.");
  EXPECT_EQ(alone["mentioned"], Json::array());
  // The link is an optional function, so it is tested before it is called. With the card given in
  // the settings and no input, the link still leads to that card.
  EXPECT_EQ(asked.back().link ? (*asked.back().link)(Json()) : "", "https://trello.com/c/AbCd1234");

  // Mentions that push the text past 16000 characters cut it; the same text alone goes whole.
  const std::string long_text(15999, 'x');
  (void)output(run(trello_comment_run, {{"text", long_text}, {"mention", "everyone"}}, card_input));
  // "@zir @ben " adds 10 characters to 15999, making 16009, which is over the limit of 16000.
  const std::string cut = peer.comments_on("Mmbr0001").back();
  EXPECT_EQ(cut.substr(0, 16), "m-zir: @zir @ben");
  // 7 bytes for the peer's "m-zir: ", then 16000 of text, then the ellipsis, which comes on top of
  // the limit and is several bytes long in UTF-8.
  EXPECT_EQ(cut.size(), 7 + 16000 + std::string("…").size());
  (void)output(run(trello_comment_run, {{"text", long_text}}, card_input));
  EXPECT_EQ(peer.comments_on("Mmbr0001").back().size(), 7 + long_text.size());

  // Practice mode posts nothing, reads nothing and remembers nothing.
  peer.clear_log();
  // Taken after real posts, so there are remembered ids to compare with. A practice run that
  // stored an id would change this text.
  const auto own_before = host.cursors()["own-comments/trello"];
  Json practice = output(run(trello_comment_run, {{"text", "Hi"}, {"mention", "everyone"}, {"practice", true}}, card_input));
  EXPECT_EQ(practice["practice"], true);
  EXPECT_TRUE(peer.log().empty());
  EXPECT_EQ(host.cursors()["own-comments/trello"], own_before);
  // A dry run is asked for by the caller and answers with "wouldDo", while practice is a setting
  // of the step and marks its result with "practice".
  Json dry = output(run(trello_comment_run, {{"text", "Hi"}}, card_input, registry::DryRun::Yes));
  EXPECT_EQ(dry["wouldDo"], Json({{"text", "Hi"}}));

  EXPECT_EQ(failure(run(trello_comment_run, {{"text", "  "}}, card_input)), "The comment is empty.");
  // An id in the input counts only when the input's service is Trello. Otherwise an Asana task's
  // id would be used as a card id.
  EXPECT_EQ(failure(run(trello_comment_run, {{"text", "x"}}, {{"service", "asana"}, {"id", "1"}})),
            "There's no Trello card here. Connect this after a Trello trigger or Create card.");
  EXPECT_EQ(failure(run(trello_comment_run, {{"text", "x"}, {"card", "not a card!"}})),
            "“not a card!” isn't a Trello card link or ID.");
  EXPECT_EQ(trello_comment_check({{"card", "not a card!"}}),
            (std::vector<std::string>{"Comment is empty", "Card isn't a Trello card link or ID"}));
  // A placeholder passes the check because its value is known only when the step runs. A fixed
  // text such as "not a card!" can be refused while the settings are still being edited.
  EXPECT_EQ(trello_comment_check({{"card", "{{link}}"}, {"text", "x"}}), std::vector<std::string>{});
}

// Sixteen comment steps at once: every posted id is remembered.
TEST_F(TrelloCardsTest, SixteenCommentsAtOnceKeepSixteenIds) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([this, i] {
      // Each thread has its own vector in place of the fixture's, so that the sixteen contexts
      // share only the host and info.
      std::vector<std::string> own_hidden;
      registry::StepContext c{std::string("tr"), host, "n" + std::to_string(i), 0, info, own_hidden, 0,
                              registry::DryRun::No};
      (void)trello_comment_run(c, {{"text", "hi"}, {"confirm", false}, {"card", "AbCd1234"}}, nullptr);
    });
  // The stored ids may be read only after the last thread has ended; before that the count could
  // be short for no fault of the store.
  for (auto& t : threads) t.join();
  // The ids are kept as one JSON array under one key. If two steps both read it, added their id
  // and wrote it back, one id would be lost and the array would hold fewer than sixteen.
  auto ids = Json::parse(host.cursors()["own-comments/trello"]);
  EXPECT_EQ(ids.size(), 16u);
  for (const Json& id : ids) EXPECT_TRUE(trackers::is_own_comment(host, "trello", id.get<std::string>()));
}

TEST_F(TrelloCardsTest, MoveCardToAListOfItsBoard) {
  const Json card_input = {{"service", "trello"}, {"id", kCard}, {"board", "Website"}};
  // Unlike in Create card, the list is filled from the input here: "{{to}}" becomes "doing", which
  // then matches the list "Doing" without regard to case.
  Json out = output(run(trello_move_card_run, {{"list", "{{to}}"}}, {{"service", "trello"}, {"id", kCard}, {"board", "Website"}, {"to", "doing"}}));
  EXPECT_EQ(out["list"], "Doing");
  EXPECT_EQ(out["board"], "Website");
  EXPECT_EQ(out["change"], "moved");
  EXPECT_EQ(out["listId"], "l-doing");
  // Asks the peer itself, since the step could report the new list without having moved the card.
  EXPECT_EQ(peer.card_list(kCard), "l-doing");

  peer.clear_log();
  // A dry run repeats the name from the settings without looking it up, so it doesn't show that
  // the board has such a list.
  EXPECT_EQ(output(run(trello_move_card_run, {{"list", "Done"}}, card_input, registry::DryRun::Yes)),
            Json({{"dryRun", true}, {"wouldMoveTo", "Done"}}));
  EXPECT_TRUE(peer.log().empty());
  EXPECT_EQ(failure(run(trello_move_card_run, {{"list", "Done"}}, {{"service", "asana"}, {"id", "1"}})),
            "There's no Trello card here. Connect this after a Trello trigger or Create card.");
  EXPECT_EQ(failure(run(trello_move_card_run, {{"list", " Elsewhere "}}, card_input)),
            "This board has no list called “Elsewhere”.");
  EXPECT_EQ(failure(run(trello_move_card_run, {{"list", " "}}, card_input)), "Name the list to move the card to.");
  // Neither the dry run nor the failures since the log was cleared may have changed a card.
  EXPECT_EQ(peer.count("PUT"), 0);
  // A card id from an earlier step reaches the path as one segment.
  (void)run(trello_move_card_run, {{"list", "Done"}}, {{"service", "trello"}, {"id", "../boards/x"}});
  // The slashes must be encoded. Sent as they are, "../boards/x" would climb out of /1/cards/ and
  // name a board instead of a card. This read is also the last request, so nothing is moved once
  // it fails.
  EXPECT_EQ(peer.log().back(), "GET /1/cards/..%2Fboards%2Fx");
  EXPECT_EQ(trello_move_card_check({{"list", ""}}), std::vector<std::string>{"Move to list is empty"});
}

// ---------------------------------------------------------------------------------------------
// Trigger polls

TEST_F(TrelloCardsTest, FirstCheckOnlyRecordsThePosition) {
  // This card is made before the first check so that there is an event the trigger must not
  // report.
  peer.create_card({"6b0000000000000000000001", "Old00001", kBoard, "l-todo", "Old"});
  peer.clear_log();
  auto first = check(TrelloPollKind::New, {{"board", "Website"}});
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(first->empty());
  const auto targets = peer.targets();
  // The first check asks for one action only, because it needs just the newest id as its starting
  // position. The filter covers the ways a card can arrive on a board, including copies and moves
  // from another board.
  EXPECT_EQ(targets.back(),
            "GET /1/boards/" + kBoard +
                "/actions?filter=createCard%2CcopyCard%2CconvertToCardFromCheckItem%2CmoveCardToBoard&limit=1");
  // The key is made of the service, the trigger id and the account.
  const std::string key = "trello/wf/t1/tr";
  const Json saved = Json::parse(host.cursors()[key]);
  EXPECT_EQ(saved["board"], kBoard);
  // The id of the last action seen. The next check must send it as "since", which is compared
  // further down.
  const std::string last = saved["last"];

  // 30 new cards: the 25 newest come, oldest first.
  for (int i = 0; i < 30; ++i)
    peer.create_card({fmt::format("6c00000000000000000000{:02}", i), fmt::format("New{:05}", i), kBoard, "l-todo",
                      "Card " + std::to_string(i)});
  peer.clear_log();
  auto next = check(TrelloPollKind::New, {{"board", "Website"}});
  ASSERT_TRUE(next) << next.error().message;
  ASSERT_EQ(next->size(), 25u);
  // The 30 events fit in one page of 50, but only 25 items are passed on: cards 0 to 4 are dropped
  // and 5 to 29 remain, in the order they were made.
  EXPECT_EQ((*next)[0]["name"], "Card 5");
  EXPECT_EQ((*next)[24]["name"], "Card 29");
  EXPECT_EQ((*next)[0]["change"], "new");
  EXPECT_EQ((*next)[0]["list"], "To do");
  EXPECT_NE(peer.targets()[1].find("limit=50&since=" + last), std::string::npos) << peer.targets()[1];
  // The position moved past the whole page, so the five dropped cards don't come in a later check
  // either.
  auto again = check(TrelloPollKind::New, {{"board", "Website"}});
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());

  // Another board chosen: a first check again.
  peer.create_card({"6d0000000000000000000001", "Oth00001", kOther, "l-away", "Away"});
  // The saved position belongs to another board, so it can't be used as "since" here. The card
  // "Away" is therefore not reported, and the entry under the same key is replaced with one for
  // the new board.
  auto other = check(TrelloPollKind::New, {{"board", "Other"}});
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->empty());
  EXPECT_EQ(Json::parse(host.cursors()[key])["board"], kOther);
}

TEST_F(TrelloCardsTest, KindsFiltersAndOwnComments) {
  const Json board = {{"board", "Website"}};
  // A first check for each kind records the starting position before the events below happen. The
  // ids k plus the kind's number give each kind its own cursor, so checking one doesn't use up the
  // events of another.
  for (auto kind : {TrelloPollKind::New, TrelloPollKind::Moved, TrelloPollKind::Changed, TrelloPollKind::Comment}) {
    TrelloCardPoll poll(kind, board, "k" + std::to_string(static_cast<int>(kind)), std::string("tr"), shared_host);
    ASSERT_TRUE(poll.poll(kNow));
  }
  // A new poll with the same trigger id carries on from the stored position, while the settings
  // may differ from call to call.
  auto check_kind = [&](TrelloPollKind kind, Json settings) {
    TrelloCardPoll poll(kind, settings, "k" + std::to_string(static_cast<int>(kind)), std::string("tr"), shared_host);
    auto items = poll.poll(kNow);
    EXPECT_TRUE(items) << items.error().message;
    return items ? *items : std::vector<Json>{};
  };
  // Someone moves the card twice, renames it twice, sets a due date, comments; the program
  // comments too, and the account comments by hand.
  peer.move_card_now(kCard, "l-doing");
  peer.move_card_now(kCard, "l-done");
  peer.change_card(kCard, "name", "Fix login again");
  peer.change_card(kCard, "name", "Fix login for good");
  peer.change_card(kCard, "due", "2026-10-30T15:00:00.000Z");
  peer.change_card(kCard, "dueComplete", true);
  peer.comment_now(kCard, "Looks good");
  peer.comment_now(kCard, "Mine by hand", "m-me");
  // From here the step posts as the same member who wrote "Mine by hand". The two comments then
  // differ only in that the step's id was remembered.
  peer.set_me("m-me");
  registry::StepContext c{std::string("tr"), host, "n1", 0, info, hidden, 0, registry::DryRun::No};
  ASSERT_TRUE(std::holds_alternative<StepOutput>(
      trello_comment_run(c, {{"text", "From a pipeline"}, {"confirm", false}, {"card", "AbCd1234"}}, nullptr)));
  std::vector<Json> moved = check_kind(TrelloPollKind::Moved, {{"board", "Website"}, {"from", "Doing"}});
  // The card went from To do to Doing and then to Done. Only the second move starts in Doing, so
  // "from" drops the first.
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0]["fromList"], "Doing");
  EXPECT_EQ(moved[0]["list"], "Done");

  const Json changed_settings = {{"board", "Website"}, {"change", "any"}};
  std::vector<Json> changed = check_kind(TrelloPollKind::Changed, changed_settings);
  // Four changes give three items, because the two renames are joined. "before" is the title from
  // before the first of them, "Fix login", and "name" is the title the card has now, "Fix login
  // for good", even in the item about the due date being done.
  ASSERT_EQ(changed.size(), 3u);
  EXPECT_EQ(changed[0]["changed"], "title");
  EXPECT_EQ(changed[0]["before"], "Fix login");
  EXPECT_EQ(changed[1]["changed"], "due date");
  EXPECT_EQ(changed[1]["before"], "");
  EXPECT_EQ(changed[2]["changed"], "done");
  EXPECT_EQ(changed[2]["before"], "false");
  EXPECT_EQ(changed[2]["name"], "Fix login for good");

  std::vector<Json> comments = check_kind(TrelloPollKind::Comment, board);
  // Three comments were made. By default the account's own are skipped, which removes the one
  // written by hand and the one from the pipeline.
  ASSERT_EQ(comments.size(), 1u);
  EXPECT_EQ(comments[0]["comment"], "Looks good");
  EXPECT_EQ(comments[0]["change"], "comment");
  EXPECT_EQ(comments[0]["author"], "");
  // With skipMine off the hand-written one passes; the pipeline's own never does.
  peer.comment_now(kCard, "Again by hand", "m-me");
  ASSERT_TRUE(std::holds_alternative<StepOutput>(
      trello_comment_run(c, {{"text", "From a pipeline again"}, {"confirm", false}, {"card", "AbCd1234"}}, nullptr)));
  std::vector<Json> mine = check_kind(TrelloPollKind::Comment, {{"board", "Website"}, {"skipMine", false}});
  // Two comments are new since the last check. The pipeline's own is recognised by its remembered
  // id and not by its author; otherwise a pipeline that comments on comments would set itself off.
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0]["comment"], "Again by hand");
  EXPECT_EQ(mine[0]["author"], "Me Myself");
  EXPECT_EQ(mine[0]["authorUsername"], "me");

  // With "due" only, a rename is dropped; a card deleted before the check drops its event only.
  check_kind(TrelloPollKind::Changed, changed_settings);
  peer.change_card(kCard, "name", "Renamed");
  // The due date event stays in the board's history after the card is deleted. Reading that card
  // fails, and this must not cost the event of the other card behind it.
  peer.add_card({"5f1a2b3c4d5e6f7a8b9c0d3a", "Gone0001", kBoard, "l-todo", "Gone"});
  peer.change_card("Gone0001", "due", "2026-11-01");
  peer.delete_card("Gone0001");
  peer.change_card(kCard, "due", "2026-12-01");
  // Other settings on the same board keep the stored position; only a change of board starts over.
  std::vector<Json> due = check_kind(TrelloPollKind::Changed, {{"board", "Website"}, {"change", "due"}});
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0]["before"], "2026-10-30T15:00:00.000Z");

  // A list set: an add to another list is dropped.
  peer.create_card({"6e0000000000000000000001", "Inn00001", kBoard, "l-doing", "In doing"});
  peer.create_card({"6e0000000000000000000002", "Inn00002", kBoard, "l-todo", "In todo"});
  std::vector<Json> added = check_kind(TrelloPollKind::New, {{"board", "Website"}, {"list", "doing"}});
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0]["name"], "In doing");
  EXPECT_EQ(added[0]["list"], "Doing");
}

TEST_F(TrelloCardsTest, WaitsWhenTrelloAsksAndFailsWithoutAnAccountOrStore) {
  const Json board = {{"board", "Website"}};
  // One poll is kept for the whole test because the waiting time is held in the object itself, not
  // in the store.
  TrelloCardPoll poll(TrelloPollKind::New, board, "wf/t1", std::string("tr"), shared_host);
  ASSERT_TRUE(poll.poll(kNow));
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::uint64_t wait;
  };
  // Retry-After is in seconds and the wait in milliseconds: 3 gives 3000. Without the header the
  // wait is one minute, and 259200 seconds, three days, is cut to one day.
  const Case cases[] = {{{{"Retry-After", "3"}}, 3'000}, {{}, 60'000}, {{{"Retry-After", "259200"}}, 86'400'000}};
  std::uint64_t now = kNow;
  for (const Case& c : cases) {
    peer.fail_next({429, R"({"message":"Rate limit"})", "application/json", c.headers});
    auto limited = poll.poll(now);
    ASSERT_FALSE(limited);
    EXPECT_EQ(limited.error().message.substr(0, 35), "Trello asked Talvick to slow down: ");
    EXPECT_EQ(poll.retry_at(), now + c.wait);
    peer.clear_log();
    // One millisecond before the time is up, the poll answers with the stored message and sends
    // nothing. At exactly now + wait it asks again, so the limit itself is no longer part of the
    // wait.
    auto held = poll.poll(now + c.wait - 1);
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().message, limited.error().message);
    EXPECT_TRUE(peer.log().empty());
    now += c.wait;
    auto after = poll.poll(now);
    ASSERT_TRUE(after) << after.error().message;
    EXPECT_FALSE(poll.retry_at());
    // The failed check dropped the board: it was looked up again.
    EXPECT_EQ(peer.log().front(), "GET /1/members/me/boards");
  }

  // A failed request leaves the position as it was.
  const std::string before = host.cursors()["trello/wf/t1/tr"];
  peer.create_card({"6f0000000000000000000001", "Fai00001", kBoard, "l-todo", "Later"});
  peer.fail_next({500, "oops", "text/plain"});
  ASSERT_FALSE(poll.poll(now));
  EXPECT_EQ(host.cursors()["trello/wf/t1/tr"], before);
  // Polling again at the same time works, so an ordinary failure sets no waiting time. The card
  // made before the failure arrives now, because the position had not moved.
  auto later = poll.poll(now);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->size(), 1u);

  TrelloCardPoll alone(TrelloPollKind::New, board, "wf/t2", std::nullopt, shared_host);
  peer.clear_log();
  EXPECT_EQ(alone.poll(kNow).error().message, "No Trello account is connected to this trigger.");
  EXPECT_TRUE(peer.log().empty());
  // Without an account the key would end in an empty part. No entry may be saved there.
  EXPECT_FALSE(host.cursors().contains("trello/wf/t2/"));

  // A store that can't be read fails the check and saves nothing.
  host.cursor_store_unreadable = true;
  TrelloCardPoll fresh(TrelloPollKind::New, board, "wf/t3", std::string("tr"), shared_host);
  // An unreadable store must not be taken for a first check. That would save the newest action as
  // the position, and the events since the real one would be lost.
  EXPECT_EQ(fresh.poll(kNow).error().message, "Pipelines are unavailable.");
  host.cursor_store_unreadable = false;
  EXPECT_FALSE(host.cursors().contains("trello/wf/t3/tr"));
}

// ---------------------------------------------------------------------------------------------
// Trigger runs

TEST_F(TrelloCardsTest, TriggerRunsPassTheItemOnOrFetchAnExample) {
  // An input that is there is passed on unchanged, whatever its type, and the settings aren't
  // needed. The cases below have no input and fetch an example instead.
  EXPECT_EQ(output(run(trello_card_trigger_run, {}, 5)), Json(5));
  peer.add_card({"5f1a2b3c4d5e6f7a8b9c0d4a", "Last0001", kBoard, "l-doing", "Last on board"});
  // The example is the card added last to the board. "change" follows the "when" setting, but
  // there is no "before", since no real change stands behind it.
  Json sample = output(run(trello_card_trigger_run, {{"board", "Website"}, {"when", "changed"}}));
  EXPECT_EQ(sample["name"], "Last on board");
  EXPECT_EQ(sample["change"], "changed");
  EXPECT_FALSE(sample.contains("before"));
  Json in_list = output(run(trello_moved_trigger_run, {{"board", "Website"}, {"list", "To do"}}));
  EXPECT_EQ(in_list["name"], "Fix login");
  EXPECT_EQ(in_list["change"], "moved");
  EXPECT_EQ(in_list["list"], "To do");
  EXPECT_EQ(failure(run(trello_card_trigger_run, {{"board", "Website"}, {"onlyMine", true}})),
            "There are no cards here yet.");
  EXPECT_EQ(failure(run(trello_comment_trigger_run, {{"board", "Website"}})),
            "There are no comments on this board yet.");
  // The example needs only the newest comment, so one action is asked for, even when there turns
  // out to be none.
  EXPECT_EQ(peer.targets().back(), "GET /1/boards/" + kBoard + "/actions?filter=commentCard&limit=1");
  peer.comment_now(kCard, "First!");
  Json comment = output(run(trello_comment_trigger_run, {{"board", "Website"}}));
  EXPECT_EQ(comment["comment"], "First!");
  EXPECT_EQ(comment["url"], "https://trello.com/c/AbCd1234");
  EXPECT_EQ(comment["notes"], "");
  EXPECT_EQ(failure(run(trello_comment_trigger_run, {{"board", "Website"}}, nullptr, registry::DryRun::No,
                        std::nullopt)),
            "Connect this trigger to a Trello account.");
  EXPECT_EQ(trello_trigger_check({{"board", "   "}}), std::vector<std::string>{"Board is empty"});
  EXPECT_EQ(trello_trigger_check({{"board", "Website"}}), std::vector<std::string>{});
}

}  // namespace
}  // namespace talvick::pipelines::nodes::trello
