// The Telegram phone link through the headless shell, against a Telegram Bot API server of ours
// on loopback TLS (the run's CA): getMe, a getUpdates long poll that hands out the updates the
// test queues (honouring "offset"), and sendMessage, which it records.
#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <thread>

#include "core/oauth_loopback.h"
#include "pipelines/auth/accounts.h"
#include "pipelines/auth/records.h"
#include "pipelines/auth/telegram_link.h"
#include "pipelines/live/telegram_hub.h"
#include "pipelines/service/upkeep.h"
#include "tests/support/eventually.h"
#include "tests/support/loopback_http.h"
#include "tests/support/pipelines_commands.h"
#include "tests/support/test_ca.h"
#include "tests/support/test_endpoints.h"

namespace talvick::app {
namespace {

namespace auth = pipelines::auth;
namespace live = pipelines::live;
using namespace std::chrono_literals;
using test::HttpExchange;
using test::HttpReply;

constexpr std::string_view kToken = "123456:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
constexpr std::string_view kRefused = "654321:BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB";

class TelegramLinkTest : public ::testing::Test {
 protected:
  TelegramLinkTest()
      : server(ca, [this](const HttpExchange& x) { return answer(x); }),
        scoped([this](core::Endpoints& e) {
          e.telegram_api = server.origin();
          e.telegram_link = "https://t.example";
          e.test.extra_ca_pem = ca.ca_pem();
        }) {
    accounts = pipelines::service::make_accounts_context(
        {&c.runtime, c.p_shared(), c.keychain, &c.app(), &core::system_clock()});
    accounts->telegram_limits = {5ms, 300'000ms};
    // The bots' update hub as the program starts it, with a one-second long poll and short wait
    // slices, so a poll ends soon after its last subscriber.
    live::LiveTimings timings = live::TelegramUpdateHub::telegram_timings();
    timings.sleep_slice = 20ms;
    hub = std::make_shared<live::TelegramUpdateHub>(
        c.runtime.executor(), live::telegram_poll_port(accounts), [] {},
        std::shared_ptr<core::Clock>(&core::system_clock(), [](core::Clock*) {}), timings, 1);
    accounts->telegram_live = hub;
    c.states.manage(accounts);
    bot = c.ok("pipelines_add_bot_account", {{"provider", "telegram"}, {"token", kToken}})["id"].get<std::string>();
  }
  ~TelegramLinkTest() override {
    auth::telegram_link_cancel();
    // The bots' polls end with their last subscriber, before the runtime goes.
    EXPECT_TRUE(test::eventually([&] {
      for (const auto& a : c.ok("pipelines_accounts"))
        if (polling(a["id"].get<std::string>())) return false;
      return true;
    }));
  }

  HttpReply answer(const HttpExchange& x) {
    const std::string path = x.target.substr(0, x.target.find('?'));
    const std::string mine = "/bot" + std::string(kToken) + "/";
    if (path == mine + "getMe" || path == "/bot" + std::string(kRefused) + "/getMe")
      return HttpReply{200, R"({"ok":true,"result":{"id":123456,"is_bot":true,"first_name":"Helper","username":"helper_bot"}})"};
    if (path == mine + "getUpdates") {
      std::this_thread::sleep_for(20ms);  // a long poll that ends quickly
      // A POST with a JSON body; nothing in the query.
      const auto asked = core::Json::parse(x.body, nullptr, false);
      const bool well_formed = x.method == "POST" && x.target == path && asked.is_object() &&
                               asked.value("timeout", 0) == 1 &&
                               asked.value("allowed_updates", core::Json()) ==
                                   core::Json::array({"message", "channel_post"});
      const std::int64_t offset = asked.is_object() ? asked.value("offset", std::int64_t{0}) : 0;
      std::lock_guard guard(mutex);
      ++polls;
      if (!well_formed) ++malformed_polls;
      core::Json result = core::Json::array();
      for (const auto& u : updates)
        if (u["update_id"].get<std::int64_t>() >= offset) result.push_back(u);
      return HttpReply{200, core::Json{{"ok", true}, {"result", result}}.dump()};
    }
    if (path == mine + "sendMessage") {
      std::lock_guard guard(mutex);
      sent.push_back(core::Json::parse(x.body));
      return HttpReply{200, R"({"ok":true,"result":{"message_id":9}})"};
    }
    return HttpReply{401, R"({"ok":false,"error_code":401,"description":"Unauthorized"})"};
  }

  // A message to the bot; the chat is the sender's own unless told.
  void queue(std::string text, std::string type = "private", bool from_bot = false, std::int64_t chat = 42) {
    std::lock_guard guard(mutex);
    updates.push_back({{"update_id", ++last_update},
                       {"message",
                        {{"message_id", last_update},
                         {"from", {{"id", 42}, {"is_bot", from_bot}, {"first_name", "Ann"}, {"last_name", "Smith"}, {"username", "ann"}}},
                         {"chat", {{"id", chat}, {"type", type}}},
                         {"text", std::move(text)}}}});
  }

  test::PipelinesCommands c;
  test::TestCa ca;
  std::mutex mutex;
  std::deque<core::Json> updates;
  std::vector<core::Json> sent;
  std::int64_t last_update = 100;
  int polls = 0;
  int malformed_polls = 0;
  test::LoopbackTlsServer server;
  test::ScopedEndpoints scoped;
  std::shared_ptr<auth::AccountsContext> accounts;
  std::shared_ptr<live::TelegramUpdateHub> hub;
  std::string bot;

  // Whether the bot's long poll runs (it ends after its last subscriber is gone).
  bool polling(const std::string& id) { return hub->connections().status(id).has_value(); }
};

TEST_F(TelegramLinkTest, StartWaitAndConfirmLinkThePersonsOwnChat) {
  auto started = c.ok("pipelines_telegram_link_start", {{"accountId", bot}});
  const std::string code = started["code"];
  ASSERT_EQ(code.size(), 24u);
  EXPECT_TRUE(code.starts_with("talvick-"));
  EXPECT_EQ(started["link"], "https://t.example/helper_bot?start=" + code);
  EXPECT_EQ(started["botUsername"], "helper_bot");
  EXPECT_TRUE(c.ok("pipelines_telegram_link_open", {{"accountId", bot}}).is_null());
  EXPECT_EQ(c.app().opened_urls().back(), started["link"]);

  // Passed over: a group, another code, a bot, a chat that isn't the sender's; then the Start.
  queue("/start " + code, "group", false, -5);
  queue("/start talvick-0000000000000000");
  queue("/start " + code, "private", true);
  queue("/start " + code, "private", false, 77);
  queue("hello");
  queue(" /start " + code + " ");
  auto found = c.ok("pipelines_telegram_link_wait", {{"accountId", bot}});
  EXPECT_EQ(found, (core::Json{{"name", "Ann Smith"}, {"username", "ann"}, {"viaCode", true}}));

  auto linked = c.ok("pipelines_telegram_link_confirm", {{"accountId", bot}});
  EXPECT_EQ(linked["email"], "@helper_bot · sends to Ann Smith");
  EXPECT_EQ(std::count(linked["scopes"].begin(), linked["scopes"].end(), "telegram:linked"), 1);
  {
    std::lock_guard guard(mutex);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], (core::Json{{"chat_id", "42"},
                                   {"text", "Talvick is linked to this chat. Your pipelines can now send you messages here."}}));
  }
  auto stored = auth::load_bot_credential(*c.keychain, bot);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->me_chat, "42");
  EXPECT_EQ((*stored)->me_name, "Ann Smith");
  EXPECT_EQ(c.refused("pipelines_telegram_link_confirm", {{"accountId", bot}}), "Click Link my phone again.");

  // A bare "/start" in an open chat matches without the code; linking again keeps one marker.
  auto again = c.ok("pipelines_telegram_link_start", {{"accountId", bot}});
  queue("/start");
  EXPECT_EQ(c.ok("pipelines_telegram_link_wait", {{"accountId", bot}})["viaCode"], false);
  auto relinked = c.ok("pipelines_telegram_link_confirm", {{"accountId", bot}});
  EXPECT_EQ(std::count(relinked["scopes"].begin(), relinked["scopes"].end(), "telegram:linked"), 1);
  EXPECT_EQ(c.refused("pipelines_telegram_link_open", {{"accountId", bot}}), "Click Link my phone again.");
}

TEST_F(TelegramLinkTest, CancelTheDeadlineAndARefusedTokenEndTheWait) {
  // Cancelled while it waits; the confirm after it finds no link.
  (void)c.ok("pipelines_telegram_link_start", {{"accountId", bot}});
  std::thread cancel([] {
    std::this_thread::sleep_for(150ms);
    auth::telegram_link_cancel();
  });
  EXPECT_EQ(c.refused("pipelines_telegram_link_wait", {{"accountId", bot}}), "cancelled");
  cancel.join();
  EXPECT_EQ(c.refused("pipelines_telegram_link_confirm", {{"accountId", bot}}), "Click Link my phone again.");

  // Nobody presses Start in time.
  accounts->telegram_limits.link_deadline = 200ms;
  (void)c.ok("pipelines_telegram_link_start", {{"accountId", bot}});
  EXPECT_EQ(c.refused("pipelines_telegram_link_wait", {{"accountId", bot}}),
            "Nobody pressed Start in the bot within five minutes. Try again.");

  // A bot whose token Telegram refuses: the hub's failure ends the wait.
  auto refused = c.ok("pipelines_add_bot_account", {{"provider", "telegram"}, {"token", kRefused}});
  accounts->telegram_limits.link_deadline = 5'000ms;
  (void)c.ok("pipelines_telegram_link_start", {{"accountId", refused["id"]}});
  const std::string why = c.refused("pipelines_telegram_link_wait", {{"accountId", refused["id"]}});
  EXPECT_NE(why.find("token"), std::string::npos) << why;

  // Not a Telegram account.
  EXPECT_EQ(c.refused("pipelines_telegram_link_start", {{"accountId", "nobody"}}), "That account was removed.");
}

TEST_F(TelegramLinkTest, EverySubscriberOfABotGetsEachUpdateOnce) {
  const auto fetch = [&](const std::string& key) {
    return hub->subscribe(bot, key);
  };
  ASSERT_TRUE(fetch("a"));
  ASSERT_TRUE(fetch("b"));
  queue("one");
  queue("two");
  std::vector<core::Json> a, b;
  for (int i = 0; i < 200 && (a.size() < 2 || b.size() < 2); ++i) {
    auto for_a = fetch("a");
    auto for_b = fetch("b");
    ASSERT_TRUE(for_a && for_b);
    a.insert(a.end(), for_a->events.begin(), for_a->events.end());
    b.insert(b.end(), for_b->events.begin(), for_b->events.end());
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a[1]["message"]["text"], "two");
  EXPECT_TRUE(polling(bot));
  EXPECT_EQ(hub->tasks_running(), 1);
  hub->unsubscribe("a");
  hub->unsubscribe("b");
  EXPECT_TRUE(test::eventually([&] { return !polling(bot); }));
  std::lock_guard guard(mutex);
  EXPECT_EQ(malformed_polls, 0);
  EXPECT_EQ(auth::remove_linked_scope({"telegram:send", "telegram:linked", "x", "telegram:linked"}),
            (std::vector<std::string>{"telegram:send", "x"}));
}

}  // namespace
}  // namespace talvick::app
