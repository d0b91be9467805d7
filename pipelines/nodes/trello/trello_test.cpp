#include "pipelines/nodes/trello/trello.h"

#include <gtest/gtest.h>

#include "core/http.h"
#include "core/runtime.h"
#include "pipelines/auth/credentials.h"
#include "pipelines/auth/accounts.h"
#include "pipelines/auth/requests.h"
#include "pipelines/engine/host.h"
#include "pipelines/store/test_support.h"
#include "platform/fake/memory_secret_store.h"
#include "tests/support/test_ca.h"
#include "tests/support/test_endpoints.h"
#include "tests/support/trello_peer.h"

namespace talvick::pipelines::nodes::trello {
namespace {

constexpr std::uint64_t kNow = 1'800'000'000'000;
const std::string kBoard = "b0000000000000000000000a";
const std::string kOther = "b0000000000000000000000z";

TEST(TrelloReading, CardReferences) {
  struct Case {
    const char* text;
    std::optional<std::string> ref;
  };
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
  EXPECT_EQ(trello_card_ref_from_setting({{"task", "{{id}}"}}, "task", card),
            "5f1a2b3c4d5e6f7a8b9c0d1e");
  EXPECT_EQ(trello_card_ref_from_setting({{"task", " "}}, "task", {{"service", "asana"}}).error().message,
            "There's no Trello card here. Connect this after a Trello trigger or Create card.");
  EXPECT_EQ(trello_card_ref_from_setting({{"task", "not a card!"}}, "task", nullptr).error().message,
            "“not a card!” isn't a Trello card link or ID.");
  EXPECT_EQ(trello_card_link("AbCd1234", nullptr), "https://trello.com/c/AbCd1234");
  Json with_url = card;
  with_url["url"] = "https://trello.com/c/AbCd1234/x";
  EXPECT_EQ(trello_card_link("5f1a2b3c4d5e6f7a8b9c0d1e", with_url), "https://trello.com/c/AbCd1234/x");
  with_url["url"] = "https://trello.com.evil.example/c/x";
  EXPECT_EQ(trello_card_link("5f1a2b3c4d5e6f7a8b9c0d1e", with_url), std::nullopt);
  EXPECT_EQ(trello_card_link("5f1a2b3c4d5e6f7a8b9c0d1e", nullptr), std::nullopt);
  EXPECT_EQ(trello_set_status_check({{"board", "*"}, {"status", " "}}),
            (std::vector<std::string>{"Choose a board", "Choose the status"}));
}

// The steps go through the real accounts service, keychain and store to our TLS Trello peer.
class TrelloPeerTest : public ::testing::Test {
 protected:
  TrelloPeerTest()
      : shared(store::make_shared_store(store::PipelinesStore::open(
            store::OpenedDatabase{store::testing::open_fresh(dir), 0}, std::nullopt))),
        server(ca, [this](const test::HttpExchange& x) { return peer.handle(x); }),
        scoped([this](core::Endpoints& e) {
          e.trello_api = server.origin();
          e.test.extra_ca_pem = ca.ca_pem();
        }) {
    accounts->store = shared;
    accounts->secrets = keychain;
    accounts->http = std::make_shared<core::HttpClient>(runtime);
    auth::Account a;
    a.id = "tr";
    a.provider = "trello";
    a.subject = "sub-tr";
    a.display_name = "Ann";
    a.client_id = "personal-access-token";
    a.created_ms = a.updated_ms = 1000;
    a.last_refreshed_ms = a.signed_in_ms = kNow;
    EXPECT_TRUE(auth::save_account(*shared, a));
    EXPECT_TRUE(keychain->set(auth::account_secret_entry(a.id),
                              R"({"clientId":"personal-access-token","accessToken":"key1:tr-tok"})"));
    host.on_account_call = [this](const std::string& id, engine::ApiRequest request) {
      return runtime.block_on(auth::send_account_request(accounts, id, std::move(request), kNow));
    };
    for (auto [id, name, pos] : {std::tuple{"l-done", "Done", Json(16384)},
                                 std::tuple{"l-doing", "Doing", Json(8192.5)},
                                 std::tuple{"l-todo", "To do", Json(nullptr)}})
      peer.add_list({id, kBoard, name, pos});
    peer.add_list({"l-away", kOther, "Elsewhere", Json(1)});
    peer.add_card({"5f1a2b3c4d5e6f7a8b9c0d1e", "AbCd1234", kBoard, "l-todo", "Fix login"});
    peer.add_card({"5f1a2b3c4d5e6f7a8b9c0d1f", "ZzZz9999", kOther, "l-away", "Other board"});
  }
  ~TrelloPeerTest() override { accounts->http.reset(); }

  registry::StepOutcome move(const Json& settings, const Json& input = nullptr) {
    registry::StepContext c{std::string("tr"), host, "n1", 0, info, hidden, 0, registry::DryRun::No};
    return trackers::set_status_run(mover, c, settings, input);
  }

  test::TestCa ca;
  store::testing::TempDir dir;
  std::shared_ptr<store::SharedStore> shared;
  std::shared_ptr<platform::fake::MemorySecretStore> keychain =
      std::make_shared<platform::fake::MemorySecretStore>();
  std::shared_ptr<auth::AccountsContext> accounts = std::make_shared<auth::AccountsContext>();
  test::TrelloPeer peer;
  test::LoopbackTlsServer server;
  test::ScopedEndpoints scoped;
  core::Runtime runtime{2, 1};
  engine::TestHost host;
  registry::RunInfo info{"run", "wf", "Cards", "t"};
  std::vector<std::string> hidden;
  TrelloStatusMover mover;
};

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
  peer.move_card("AbCd1234", "l-done");
  auto past = move(settings);
  EXPECT_EQ(std::get<registry::StepOutput>(past).value["status"]["why"],
            "It's already Done, which is past Doing, so Talvick left it there.");
  EXPECT_EQ(peer.count("PUT"), 1);
}

TEST_F(TrelloPeerTest, OtherBoardsBlankBoardsAndFailures) {
  const Json other = {{"board", kBoard}, {"task", "ZzZz9999"}, {"status", "l-doing"}};
  for (bool forward : {true, false}) {
    Json s = other;
    s["onlyForward"] = forward;
    auto out = move(s);
    ASSERT_TRUE(std::holds_alternative<registry::StepOutput>(out));
    EXPECT_EQ(std::get<registry::StepOutput>(out).value["status"]["why"],
              "This card is on another board, so Talvick left it.");
  }
  EXPECT_EQ(peer.count("PUT"), 0);

  auto blank = move({{"board", "*"}, {"task", "AbCd1234"}, {"status", "l-doing"}});
  ASSERT_TRUE(std::holds_alternative<registry::StepFailed>(blank));
  EXPECT_EQ(std::get<registry::StepFailed>(blank).error.message, "Choose a board in this step's settings.");
  EXPECT_FALSE(std::get<registry::StepFailed>(blank).error.retryable);

  peer.fail_next({429, R"({"message":"Rate limit"})", "application/json", {{"Retry-After", "3"}}});
  auto limited = move({{"board", kBoard}, {"task", "AbCd1234"}, {"status", "l-doing"}});
  ASSERT_TRUE(std::holds_alternative<registry::StepFailed>(limited));
  EXPECT_TRUE(std::get<registry::StepFailed>(limited).error.retryable);

  // A board id that isn't one reaches the path as one encoded segment only.
  auto odd = trello_board_lists(host, "tr", "../cards/AbCd1234");
  ASSERT_TRUE(odd);
  EXPECT_TRUE(odd->empty());
  EXPECT_EQ(peer.log().back(), "GET /1/boards/..%2Fcards%2FAbCd1234/lists");
}

}  // namespace
}  // namespace talvick::pipelines::nodes::trello
