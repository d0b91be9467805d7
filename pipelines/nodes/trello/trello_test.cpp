/*
 * Checks the Trello steps from the text that names a card to the card's move on the board. One
 * test calls the parsing and link helpers directly; the others use the fixture, where calls pass
 * through the test host and the accounts service to the peer. Assertions look at what the step
 * returned and, for moves, at what the peer recorded. Each test gets a fresh peer, but within a
 * test its cards and request counts carry over, so the order of the calls matters.
 */
#include "pipelines/nodes/trello/trello.h"

#include <gtest/gtest.h>

#include "pipelines/engine/invoke.h"
#include "pipelines/nodes/trello/options.h"
#include "pipelines/nodes/trello/trello_fixture.h"
#include "pipelines/registry/choices.h"

namespace talvick::pipelines::nodes::trello {
namespace {


TEST(TrelloReading, CardReferences) {
  struct Case {
    const char* text;
    std::optional<std::string> ref;
  };
  // In a link the reference ends at the next slash, question mark or hash, and around a bare id
  // the spaces are trimmed. The 24-character id passes and the same id with one more character
  // fails. A link with nothing after /c/ gives no value, not an empty string.
  const Case cases[] = {
      {"https://trello.com/c/AbCd1234/17-fix-the-login", "AbCd1234"},
      {"https://trello.com/c/AbCd1234?filter=x", "AbCd1234"},
      {"https://trello.com/c/AbCd1234#comment", "AbCd1234"},
      {"  5f1a2b3c4d5e6f7a8b9c0d1e ", "5f1a2b3c4d5e6f7a8b9c0d1e"},
      {"5f1a2b3c4d5e6f7a8b9c0d1e0", std::nullopt},  // 25 characters
      {"ab-cd", std::nullopt},
      {"cärd", std::nullopt},
      {"https://trello.com/c/", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_trello_card_ref(c.text), c.ref) << c.text;

  const Json card = {{"service", "trello"}, {"id", "5f1a2b3c4d5e6f7a8b9c0d1e"}};
  // The setting may be a template: {{id}} is filled from the incoming item before the result is
  // read as a card reference.
  EXPECT_EQ(trello_card_ref_from_setting({{"task", "{{id}}"}}, "task", card),
            "5f1a2b3c4d5e6f7a8b9c0d1e");
  // A blank setting leaves only the input to go on, and this input comes from another service, so
  // the message says what to connect.
  EXPECT_EQ(trello_card_ref_from_setting({{"task", " "}}, "task", {{"service", "asana"}}).error().message,
            "There's no Trello card here. Connect this after a Trello trigger or Create card.");
  EXPECT_EQ(trello_card_ref_from_setting({{"task", "not a card!"}}, "task", nullptr).error().message,
            "“not a card!” isn't a Trello card link or ID.");
  // A short link is enough to build the card's address. The 24-character id isn't, so for that the
  // link has to come from the input's "url", and without one there is no link.
  EXPECT_EQ(trello_card_link("AbCd1234", nullptr), "https://trello.com/c/AbCd1234");
  Json with_url = card;
  with_url["url"] = "https://trello.com/c/AbCd1234/x";
  EXPECT_EQ(trello_card_link("5f1a2b3c4d5e6f7a8b9c0d1e", with_url), "https://trello.com/c/AbCd1234/x");
  with_url["url"] = "https://trello.com.evil.example/c/x";
  EXPECT_EQ(trello_card_link("5f1a2b3c4d5e6f7a8b9c0d1e", with_url), std::nullopt);
  EXPECT_EQ(trello_card_link("5f1a2b3c4d5e6f7a8b9c0d1e", nullptr), std::nullopt);
  // Both gaps are reported at once, and "*" and a lone space count as not chosen.
  EXPECT_EQ(trello_set_status_check({{"board", "*"}, {"status", " "}}),
            (std::vector<std::string>{"Choose a board", "Choose the status"}));
}

TEST_F(TrelloPeerTest, ListsInPositionOrderAndMovesForwardOnce) {
  auto lists = trello_board_lists(host, "tr", kBoard);
  ASSERT_TRUE(lists) << lists.error().message;
  EXPECT_EQ(*lists, (std::vector<TrelloIdName>{{"l-todo", "To do"}, {"l-doing", "Doing"}, {"l-done", "Done"}}));

  const Json settings = {{"board", kBoard}, {"task", "https://trello.com/c/AbCd1234/fix"},
                         {"status", "l-doing"}, {"statusName", "Doing"}};
  auto out = move(settings);
  ASSERT_TRUE(std::holds_alternative<registry::StepOutput>(out))
      << std::get<registry::StepFailed>(out).error.message;
  EXPECT_EQ(std::get<registry::StepOutput>(out).value["status"],
            Json({{"from", "To do"}, {"to", "Doing"}, {"moved", true}}));
  EXPECT_EQ(peer.card_list("AbCd1234"), "l-doing");
  EXPECT_EQ(peer.count("PUT"), 1);

  // Already there: no PUT. Past it: left there.
  auto again = move(settings);
  EXPECT_EQ(std::get<registry::StepOutput>(again).value["status"]["why"], "It's already Doing.");
  // The card is moved on the peer itself, which adds no PUT. Done is third and the target Doing is
  // second, so the step would have to go backwards; the settings don't mention onlyForward, so
  // this also pins its default.
  peer.move_card("AbCd1234", "l-done");
  auto past = move(settings);
  EXPECT_EQ(std::get<registry::StepOutput>(past).value["status"]["why"],
            "It's already Done, which is past Doing, so Talvick left it there.");
  // The count runs from the start of the test, so 1 means that the first move is still the only
  // write.
  EXPECT_EQ(peer.count("PUT"), 1);
}

// As Trello does, the peer answers a read with the object's id and the fields asked for, or with
// every field when none are named.
TEST_F(TrelloPeerTest, AnswersWithTheFieldsAskedFor) {
  const auto read = [&](engine::Pairs query) {
    engine::ApiRequest r;
    r.path = "cards/AbCd1234";
    r.query = std::move(query);
    auto answer = engine::call_service_json(host, "tr", r);
    EXPECT_TRUE(answer) << answer.error().message;
    std::vector<std::string> names;
    // A failed read gives an empty list of names, so the comparisons below fail instead of reading
    // an answer that isn't there.
    if (answer)
      for (const auto& [name, value] : answer->items()) names.push_back(name);
    return names;
  };
  EXPECT_EQ(read({{"fields", "idList,name"}}), (std::vector<std::string>{"id", "idList", "name"}));
  EXPECT_EQ(read({{"fields", "idBoard"}}), (std::vector<std::string>{"id", "idBoard"}));
  EXPECT_GT(read({}).size(), 8u);
  EXPECT_EQ(read({{"fields", "all"}}), read({}));
}

TEST_F(TrelloPeerTest, OtherBoardsBlankBoardsAndFailures) {
  const Json other = {{"board", kBoard}, {"task", "ZzZz9999"}, {"status", "l-doing"}};
  // The board rule must hold with onlyForward off as well, since that setting is about order
  // within one board.
  for (bool forward : {true, false}) {
    Json s = other;
    s["onlyForward"] = forward;
    auto out = move(s);
    // Leaving a card alone is a finished step with a reason in its output, not a failure.
    ASSERT_TRUE(std::holds_alternative<registry::StepOutput>(out));
    EXPECT_EQ(std::get<registry::StepOutput>(out).value["status"]["why"],
              "This card is on another board, so Talvick left it.");
  }
  EXPECT_EQ(peer.count("PUT"), 0);

  auto blank = move({{"board", "*"}, {"task", "AbCd1234"}, {"status", "l-doing"}});
  ASSERT_TRUE(std::holds_alternative<registry::StepFailed>(blank));
  EXPECT_EQ(std::get<registry::StepFailed>(blank).error.message, "Choose a board in this step's settings.");
  // Trying again can't fill in a missing setting, so this failure must not be retryable, unlike
  // the rate limit below.
  EXPECT_FALSE(std::get<registry::StepFailed>(blank).error.retryable);

  peer.fail_next({429, R"({"message":"Rate limit"})", "application/json", {{"Retry-After", "3"}}});
  auto limited = move({{"board", kBoard}, {"task", "AbCd1234"}, {"status", "l-doing"}});
  ASSERT_TRUE(std::holds_alternative<registry::StepFailed>(limited));
  EXPECT_TRUE(std::get<registry::StepFailed>(limited).error.retryable);

  // A board id that isn't one reaches the path as one encoded segment only.
  auto odd = trello_board_lists(host, "tr", "../cards/AbCd1234");
  ASSERT_TRUE(odd);
  EXPECT_TRUE(odd->empty());
  // The slashes become %2F. Left as they were, the two dots would climb out of boards/ and the
  // request would ask for cards/AbCd1234/lists.
  EXPECT_EQ(peer.log().back(), "GET /1/boards/..%2Fcards%2FAbCd1234/lists");
}

TEST_F(TrelloPeerTest, OptionListsThroughTheOptionCommand) {
  peer.set_board_name(kBoard, "Launch");
  // The host is a member of the fixture, so the shared pointer gets a deleter that does nothing;
  // the usual one would delete an object it doesn't own.
  auto shared_host = std::shared_ptr<engine::PipelineHost>(&host, [](engine::PipelineHost*) {});
  std::vector<registry::OptionSource> sources = {trello_option_source(shared_host)};
  registry::OptionListCache cache;
  core::ManualClock clock(kNow);
  auto load = [&](std::string what, std::map<std::string, std::string> parent,
                  std::optional<std::string> account = std::string("tr")) {
    registry::OptionListRequest r{"trello", std::move(what), std::move(account), std::move(parent)};
    return registry::load_cloud_options(r, sources, cache, clock);
  };
  auto boards = load("boards", {});
  ASSERT_TRUE(boards) << boards.error().message;
  EXPECT_EQ(*boards, (std::vector<registry::CloudOption>{{kBoard, "Launch", std::nullopt}}));
  // Both names must give the same three lists in board order, because a status here is a list.
  for (const char* what : {"lists", "statuses"}) {
    auto lists = load(what, {{"board", kBoard}});
    ASSERT_TRUE(lists) << lists.error().message;
    ASSERT_EQ(lists->size(), 3u);
    EXPECT_EQ((*lists)[0].name, "To do");
    EXPECT_EQ((*lists)[2].name, "Done");
  }
  EXPECT_EQ(load("lists", {}).error().message, "Choose a board first.");
  EXPECT_EQ(load("boards", {}, std::nullopt).error().message,
            "Connect this step to a Trello account first.");
  // This calls the loader directly, past the cache and the source lookup, to see how it answers a
  // kind of option it doesn't offer.
  registry::OptionListRequest cards{"trello", "cards", std::string("tr"), {}};
  EXPECT_EQ(load_trello_options(host, cards).error().message, "Trello has no cards to choose.");
}

}  // namespace
}  // namespace talvick::pipelines::nodes::trello
