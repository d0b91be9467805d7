// The update hub through the real accounts service against the Telegram stand-in
// (tests/support/telegram_peer.h): getUpdates as a POST with the token only in the path, every
// update to every subscriber once and in order, the offset confirming what was read, and the
// waits Telegram's refusals ask for.
#include "tests/support/telegram_peer.h"

#include <gtest/gtest.h>

#include <mutex>

#include "core/endpoints.h"
#include "core/runtime.h"
#include "pipelines/auth/bot_accounts.h"
#include "pipelines/auth/renew.h"
#include "pipelines/live/telegram_hub.h"
#include "tests/support/account_road.h"
#include "tests/support/eventually.h"
#include "tests/support/test_ca.h"
#include "tests/support/test_endpoints.h"

namespace talvick::pipelines::live {
namespace {

using namespace std::chrono_literals;
using test::TelegramPeer;

constexpr std::uint64_t kNow = 1'800'000'000'000;

class TelegramPeerTest : public ::testing::Test {
 protected:
  TelegramPeerTest()
      : scoped([this](core::Endpoints& e) {
          e.telegram_api = peer.origin();
          e.test.extra_ca_pem = ca.ca_pem();
        }) {
    accounts->run_blocking = [this](std::function<void()> f) {
      runtime.spawn_blocking(std::move(f));
    };
    auto added = runtime.block_on(
        auth::add_bot_account(accounts, "telegram", peer.token, std::nullopt, kNow));
    EXPECT_TRUE(added) << (added ? "" : added.error().message);
    if (added) account = added->id;
  }
  ~TelegramPeerTest() override {
    if (hub_) {
      hub_->unsubscribe("a");
      hub_->unsubscribe("b");
      clock->advance(301'000);
      // The held poll answers now; then the loop sees nobody wants it.
      peer.answer_held_polls();
      EXPECT_TRUE(test::eventually([&] { return hub_->tasks_running() == 0; }));
    }
  }

  // A one-second long poll; waits are recorded and slept for a millisecond.
  TelegramUpdateHub& hub() {
    LiveTimings timings = TelegramUpdateHub::telegram_timings();
    timings.sleep_slice = 24h;
    hub_ = std::make_shared<TelegramUpdateHub>(
        runtime.executor(), telegram_poll_port(accounts), [this] { ++wakes; }, clock, timings, 1,
        [this](Ms d) -> core::asio::awaitable<void> {
          {
            std::lock_guard guard(mutex);
            waits.push_back(d);
          }
          core::asio::steady_timer timer(co_await core::asio::this_coro::executor, 1ms);
          co_await timer.async_wait(core::asio::as_tuple(core::asio::use_awaitable));
        });
    return *hub_;
  }
  // Subscribes until `n` events were taken for the key.
  std::vector<Json> take(const std::string& key, std::size_t n) {
    std::vector<Json> got;
    (void)test::eventually([&] {
      auto batch = hub_->subscribe(account, key);
      if (batch) got.insert(got.end(), batch->events.begin(), batch->events.end());
      return got.size() >= n;
    });
    return got;
  }
  std::vector<Ms> waited() {
    std::lock_guard guard(mutex);
    return waits;
  }

  test::TestCa ca;
  TelegramPeer peer{ca};
  test::AccountRoad road{kNow};
  core::Runtime& runtime = road.runtime;
  std::shared_ptr<auth::AccountsContext> accounts = road.accounts;
  test::ScopedEndpoints scoped;
  std::shared_ptr<core::ManualClock> clock = std::make_shared<core::ManualClock>();
  std::shared_ptr<TelegramUpdateHub> hub_;
  std::string account;
  std::atomic<int> wakes{0};
  std::mutex mutex;
  std::vector<Ms> waits;
};

TEST_F(TelegramPeerTest, OnePollServesBothSubscribersInOrderAndConfirmsWhatItRead) {
  auto& h = hub();
  ASSERT_TRUE(h.subscribe(account, "a"));
  ASSERT_TRUE(h.subscribe(account, "b"));
  ASSERT_TRUE(test::eventually([&] { return peer.polls_held() == 1; }));
  const auto first = peer.user_writes("one");
  peer.send_burst(150);  // more than one answer's 100
  auto a = take("a", 151);
  auto b = take("b", 151);
  ASSERT_EQ(a.size(), 151u);
  EXPECT_EQ(a, b);
  for (std::size_t i = 0; i < a.size(); ++i)
    EXPECT_EQ(a[i]["update_id"], first + static_cast<std::int64_t>(i)) << i;
  EXPECT_EQ(a[0]["message"]["text"], "one");
  EXPECT_EQ(a[150]["message"]["text"], "hello 149");
  // A burst's updates are written as any other message: the sender, their private chat, the date.
  const std::int64_t next_message = a[0]["message"]["message_id"].get<std::int64_t>() + 1;
  EXPECT_EQ(a[1], (Json{{"update_id", first + 1},
                        {"envelopeType", "telegram"},
                        {"message",
                         {{"message_id", next_message},
                          {"from", peer.sender},
                          {"chat", {{"id", 42}, {"type", "private"}}},
                          {"date", 1767000000},
                          {"text", "hello 0"}}}}));
  EXPECT_GE(wakes.load(), 1);
  // The next poll's offset confirms them all: the stand-in forgets them, and nothing comes twice.
  ASSERT_TRUE(test::eventually([&] { return peer.pending() == 0; }));
  EXPECT_EQ(h.next_offset(account), first + 151);
  auto rest = h.subscribe(account, "a");
  ASSERT_TRUE(rest);
  EXPECT_TRUE(rest->events.empty());
  EXPECT_EQ(rest->info["botUsername"], "helper_bot");

  const auto polls = peer.calls_of("getUpdates");
  ASSERT_GE(polls.size(), 3u);
  for (const auto& p : polls) {
    EXPECT_TRUE(p.token_ok);
    EXPECT_EQ(p.http_method, "POST");
    EXPECT_TRUE(p.content_type.starts_with("application/json")) << p.content_type;
    EXPECT_EQ(p.params["timeout"], 1);
    EXPECT_EQ(p.params["allowed_updates"], Json::array({"message", "channel_post"}));
  }
  EXPECT_FALSE(polls[0].params.contains("offset"));
  EXPECT_EQ(polls.back().params["offset"], first + 151);
}

TEST_F(TelegramPeerTest, WaitsAsTelegramsRefusalsAskAndGoesOnAfter) {
  // 429 waits its retry_after, a 500 then the back-off (2 s after one failure), a conflict thirty
  // seconds; after each
  // the poll goes on and the update still comes, once.
  peer.fail_next_rate_limited("getUpdates", 7);
  peer.fail_next_server_error("getUpdates");
  peer.user_writes("after the faults");
  auto& h = hub();
  ASSERT_TRUE(h.subscribe(account, "a"));
  auto got = take("a", 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["message"]["text"], "after the faults");
  EXPECT_EQ(waited(), (std::vector<Ms>{7s, 2s}));

  // A second reader of the same bot ends the hub's held poll: a conflict, then thirty seconds.
  ASSERT_TRUE(test::eventually([&] { return peer.polls_held() == 1; }));
  {
    core::HttpRequest other;
    other.method = "POST";
    other.url = peer.origin() + "/bot" + peer.token + "/getUpdates";
    other.headers.emplace_back("Content-Type", "application/json");
    other.body = R"({"timeout":0})";
    auto answer = runtime.block_on(accounts->http->send(std::move(other)));
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->status, 200);
  }
  ASSERT_TRUE(test::eventually([&] { return waited().size() >= 3; }));
  EXPECT_EQ(waited()[2], 30s);
  const auto conflicts = peer.calls_of("getUpdates");
  EXPECT_TRUE(std::any_of(conflicts.begin(), conflicts.end(),
                          [](const auto& c) { return c.status == 409; }));
}

// Telegram repeating the poll's request (its path holds the bot token) in a refusal: the
// connection's state and the line on standard error have Telegram's words, not the token.
TEST_F(TelegramPeerTest, ARefusalThatRepeatsThePathHasTheTokenHidden) {
  const std::string marker = "plain-refusal-2b7a";
  const std::string secret = peer.token.substr(peer.token.find(':') + 1);
  // Refused again on each try, so that the failed state is there to be read.
  for (int i = 0; i < 50; ++i)
    peer.fail_next_refusal("getUpdates", 400, "Bad Request: " + marker + " " + std::string(test::kEchoedRequest));
  testing::internal::CaptureStderr();
  auto& h = hub();
  ASSERT_TRUE(h.subscribe(account, "a"));
  std::string status;
  const bool failed = test::eventually([&] {
    auto s = h.connections().status(account);
    if (s && s->kind == ConnectionStatus::Kind::Failed) status = s->message;
    return !status.empty();
  });
  const std::string logged = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(failed);
  for (const std::string& text : {status, logged}) {
    EXPECT_NE(text.find(marker), std::string::npos) << text;
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace talvick::pipelines::live
