// The text sends through the real accounts service against a Telegram Bot API server of ours on
// loopback TLS (the run's CA): the token only in the path, "me" put in place by the service, the
// parts and reply of a long message, the card's edits, Telegram's 429 and 401, and practice mode
// sending nothing.
#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "core/endpoints.h"
#include "core/http.h"
#include "core/runtime.h"
#include "pipelines/auth/bot_accounts.h"
#include "pipelines/auth/credentials.h"
#include "pipelines/auth/requests.h"
#include "pipelines/engine/host.h"
#include "pipelines/nodes/telegram/actions.h"
#include "pipelines/store/test_support.h"
#include "platform/fake/memory_secret_store.h"
#include "tests/support/loopback_http.h"
#include "tests/support/test_ca.h"
#include "tests/support/test_endpoints.h"

namespace talvick::pipelines::nodes::telegram {
namespace {

constexpr std::uint64_t kNow = 1'767'000'600'000;
constexpr std::string_view kToken = "123456:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";

class TelegramSendTest : public ::testing::Test {
 protected:
  TelegramSendTest()
      : server(ca, [this](const test::HttpExchange& x) { return answer(x); }),
        shared(store::make_shared_store(store::PipelinesStore::open(
            store::OpenedDatabase{store::testing::open_fresh(dir), 0}, std::nullopt))),
        scoped([this](core::Endpoints& e) {
          e.telegram_api = server.origin();
          e.test.extra_ca_pem = ca.ca_pem();
        }) {
    accounts->store = shared;
    accounts->secrets = secrets;
    accounts->http = std::make_shared<core::HttpClient>(runtime);
    auto added = runtime.block_on(auth::add_bot_account(accounts, "telegram", std::string(kToken), std::nullopt, kNow));
    EXPECT_TRUE(added) << (added ? "" : added.error().message);
    if (added) account = added->id;
    host->on_account_call = [this](const std::string& id, engine::ApiRequest request) {
      return runtime.block_on(auth::send_account_request(accounts, id, std::move(request), kNow));
    };
  }
  ~TelegramSendTest() override { accounts->http.reset(); }

  test::HttpReply answer(const test::HttpExchange& x) {
    std::lock_guard guard(mutex);
    const std::string mine = "/bot" + std::string(kToken) + "/";
    // A revoked token: every method refuses it, getMe too.
    if (revoked) return {401, R"({"ok":false,"error_code":401,"description":"Unauthorized"})"};
    if (x.target == mine + "getMe")
      return {200, R"({"ok":true,"result":{"id":123456,"is_bot":true,"first_name":"Helper","username":"helper_bot"}})"};
    if (x.target != mine + "sendMessage") return {404, R"({"ok":false,"error_code":404,"description":"Not Found"})"};
    if (!faults.empty()) {
      auto reply = faults.front();
      faults.pop_front();
      revoked = reply.status == 401;
      return reply;
    }
    sent.push_back(core::Json::parse(x.body));
    return {200, core::Json{{"ok", true}, {"result", {{"message_id", sent.size()}}}}.dump()};
  }
  void link_phone(const std::string& chat) {
    auto bot = auth::load_bot_credential(*secrets, account);
    ASSERT_TRUE(bot && *bot);
    (*bot)->me_chat = chat;
    ASSERT_TRUE(secrets->set(auth::account_secret_entry(account), auth::write_bot_credential(**bot)));
  }
  std::vector<Json> sends() {
    std::lock_guard guard(mutex);
    return sent;
  }

  registry::StepOutcome run(registry::RunFunction fn, Json settings, const Json& input = nullptr) {
    host->on_notify_approval = [this](registry::ApprovalRequest r) {
      cards.push_back(r);
      Json data = r.data;
      if (edit_card) edit_card(data);
      return registry::ApprovalDecision::approved(data);
    };
    registry::StepContext c{account, *host, "n1", static_cast<std::int64_t>(kNow), info, hidden, 0, registry::DryRun::No};
    return fn(c, settings, input);
  }
  static Json output(const registry::StepOutcome& o) {
    if (auto* f = std::get_if<registry::StepFailed>(&o)) ADD_FAILURE() << f->error.message;
    auto* out = std::get_if<registry::StepOutput>(&o);
    return out ? out->value : Json();
  }
  static const registry::StepError* failed(const registry::StepOutcome& o) {
    auto* f = std::get_if<registry::StepFailed>(&o);
    return f ? &f->error : nullptr;
  }

  test::TestCa ca;
  std::mutex mutex;
  std::vector<Json> sent;
  std::deque<test::HttpReply> faults;
  bool revoked = false;
  test::LoopbackTlsServer server;
  store::testing::TempDir dir;
  std::shared_ptr<store::SharedStore> shared;
  test::ScopedEndpoints scoped;
  core::Runtime runtime{2, 2};
  std::shared_ptr<platform::fake::MemorySecretStore> secrets = std::make_shared<platform::fake::MemorySecretStore>();
  std::shared_ptr<auth::AccountsContext> accounts = std::make_shared<auth::AccountsContext>();
  std::shared_ptr<engine::TestHost> host = std::make_shared<engine::TestHost>();
  std::string account;
  registry::RunInfo info{"run", "wf", "Alerts", "t"};
  std::vector<std::string> hidden;
  std::vector<registry::ApprovalRequest> cards;
  std::function<void(Json&)> edit_card;
};

TEST_F(TelegramSendTest, ALongMessageGoesInPartsWithTheReplyOnTheFirst) {
  const std::string text(5000, 'x');
  auto out = output(run(run_send_message,
                        {{"to", " -1001234567890 "}, {"text", "{{body}}"}, {"replyTo", "{{messageId}}"},
                         {"silent", true}, {"confirm", true}},
                        {{"body", text}, {"messageId", 57}}));
  auto got = sends();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["chat_id"], -1001234567890LL);
  EXPECT_EQ(got[0]["text"].get<std::string>().size(), 4096u);
  EXPECT_EQ(got[1]["text"].get<std::string>().size(), 904u);
  EXPECT_EQ(got[0]["reply_parameters"], (Json{{"message_id", 57}, {"allow_sending_without_reply", true}}));
  EXPECT_FALSE(got[1].contains("reply_parameters"));
  EXPECT_EQ(got[0]["disable_notification"], true);
  EXPECT_EQ(got[0]["link_preview_options"], (Json{{"is_disabled", false}}));
  EXPECT_EQ(out["sent"], (Json{{"messageIds", {1, 2}}, {"parts", 2}, {"text", text}}));
  EXPECT_EQ(out["messageId"], 57);
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0].title, "Send a Telegram message?");

  // The card's edits are what goes out; an @channel gets its public link on the card.
  edit_card = [](Json& data) {
    data["text"] = "edited";
    data["to"] = "@news";
  };
  out = output(run(run_send_message, {{"to", "@news"}, {"text", "draft"}, {"replyTo", "abc"}, {"confirm", true}}));
  got = sends();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2]["text"], "edited");
  EXPECT_FALSE(got[2].contains("reply_parameters"));
  EXPECT_EQ(out["sent"]["text"], "edited");
  ASSERT_TRUE(cards.back().link);
  EXPECT_EQ((*cards.back().link)(cards.back().data), "https://t.me/news");
}

TEST_F(TelegramSendTest, NotifyMyPhoneNeedsTheLinkedChatAndBoldsTheTitle) {
  const Json settings = {{"title", "Hi"}, {"text", " "}, {"confirm", false}};
  auto refused = run(run_notify_phone, settings);
  ASSERT_TRUE(failed(refused));
  EXPECT_EQ(failed(refused)->message, "Link your phone first: Pipelines → Accounts → Telegram → Link my phone.");
  EXPECT_TRUE(sends().empty());

  link_phone("42");
  (void)output(run(run_notify_phone, settings));
  auto got = sends();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["chat_id"], 42);
  EXPECT_EQ(got[0]["text"], "Hi");
  EXPECT_EQ(got[0]["entities"], Json::array({{{"type", "bold"}, {"offset", 0}, {"length", 2}}}));

  // A blank title: the text unchanged, no bold; both blank: nothing to send.
  (void)output(run(run_notify_phone, {{"title", " "}, {"text", " done "}, {"confirm", false}}));
  got = sends();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1]["text"], " done ");
  EXPECT_FALSE(got[1].contains("entities"));
  auto empty = run(run_notify_phone, {{"title", ""}, {"text", ""}, {"confirm", false}});
  ASSERT_TRUE(failed(empty));
  EXPECT_EQ(failed(empty)->message, "There's nothing to send: the message is empty.");
}

TEST_F(TelegramSendTest, RefusalsAndWaitsNeverShowTheToken) {
  {
    std::lock_guard guard(mutex);
    faults.push_back({429, R"({"ok":false,"error_code":429,"description":"Too Many Requests: retry after 90","parameters":{"retry_after":90}})"});
    faults.push_back({429, R"({"ok":false,"error_code":429,"description":"Too Many Requests","parameters":{"retry_after":259200}})"});
    faults.push_back({401, R"({"ok":false,"error_code":401,"description":"Unauthorized"})"});
  }
  struct Case {
    std::optional<bool> retryable;  // none: the engine's rule for an account that needs a new token
    std::optional<std::uint64_t> wait_ms;
    std::string starts;
  };
  const std::vector<Case> cases = {
      {true, 90'000, "Telegram asked Talvick to slow down"},
      {true, 24ULL * 3600 * 1000, "Telegram asked Talvick to slow down"},
      {std::nullopt, std::nullopt, "Telegram no longer accepts this bot's token"},
  };
  for (const auto& c : cases) {
    auto o = run(run_send_message, {{"to", "12"}, {"text", "hi"}, {"confirm", false}});
    ASSERT_TRUE(failed(o)) << c.starts;
    EXPECT_TRUE(failed(o)->message.starts_with(c.starts)) << failed(o)->message;
    EXPECT_EQ(failed(o)->message.find("123456:"), std::string::npos);
    if (c.retryable) EXPECT_EQ(failed(o)->retryable, *c.retryable) << c.starts;
    EXPECT_EQ(failed(o)->wait_ms, c.wait_ms) << c.starts;
  }
  EXPECT_TRUE(sends().empty());
}

TEST_F(TelegramSendTest, PracticeModeAndBadSettingsSendNothing) {
  auto practice = run(run_send_message, {{"to", "me"}, {"text", "hi"}, {"practice", true}});
  EXPECT_FALSE(failed(practice));
  // A bad "To" is reported before the missing account.
  account.clear();
  auto bad_to = run(run_send_message, {{"to", "my_channel"}, {"text", "hi"}});
  ASSERT_TRUE(failed(bad_to));
  EXPECT_EQ(failed(bad_to)->message, "\u201cTo\u201d is me, a chat ID (a number), or a channel's @username.");
  auto no_bot = run(run_send_message, {{"to", "me"}, {"text", "hi"}});
  ASSERT_TRUE(failed(no_bot));
  EXPECT_EQ(failed(no_bot)->message,
            "Choose a Telegram bot in this step's settings, or put it after a Telegram trigger.");
  EXPECT_TRUE(sends().empty());
}

}  // namespace
}  // namespace talvick::pipelines::nodes::telegram
