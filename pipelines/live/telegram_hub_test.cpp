// The update hub's loop against a scripted accounts service and a manual clock: what each
// getUpdates asks for, what the subscribers get, and how long it waits after each failure.
#include "pipelines/live/telegram_hub.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <variant>
#include <vector>

#include "core/runtime.h"
#include "tests/support/eventually.h"

namespace talvick::pipelines::live {
namespace {

using namespace std::chrono_literals;

Json updates(std::vector<Json> list) { return Json{{"ok", true}, {"result", Json(std::move(list))}}; }
Json message(std::int64_t id) {
  return Json{{"update_id", id}, {"message", {{"message_id", id}, {"text", "m" + std::to_string(id)}}}};
}

class TelegramHubTest : public ::testing::Test {
 protected:
  using Answer = std::variant<Json, PollFailure>;

  // Each poll takes the next scripted answer; with none left it answers an empty batch.
  std::shared_ptr<TelegramUpdateHub> hub(LiveTimings timings = TelegramUpdateHub::telegram_timings()) {
    TelegramPollPort port;
    port.identity = [this](std::string) -> core::asio::awaitable<std::expected<Json, PollFailure>> {
      std::lock_guard guard(mutex_);
      ++identity_reads_;
      if (identity_failure_) co_return std::unexpected(*identity_failure_);
      co_return Json{{"botId", "1"}, {"botUsername", "helper_bot"}, {"meChat", ""}, {"ownerId", ""}};
    };
    port.get_updates = [this](std::string, Json body) -> core::asio::awaitable<std::expected<PolledAnswer, PollFailure>> {
      std::optional<Answer> next;
      {
        std::lock_guard guard(mutex_);
        bodies_.push_back(body);
        if (!script_.empty()) {
          next = script_.front();
          script_.pop_front();
        }
      }
      if (!next) {
        // An idle long poll: a short real pause, then nothing new.
        core::asio::steady_timer timer(co_await core::asio::this_coro::executor, 2ms);
        co_await timer.async_wait(core::asio::as_tuple(core::asio::use_awaitable));
        co_return scan_polled_answer(updates({}).dump());
      }
      if (auto* failure = std::get_if<PollFailure>(&*next)) co_return std::unexpected(*failure);
      co_return scan_polled_answer(std::get<Json>(*next).dump());
    };
    TelegramUpdateHub::Sleeper sleeper = [this](Ms d) -> core::asio::awaitable<void> {
      {
        std::lock_guard guard(mutex_);
        slices_.push_back(d);
      }
      core::asio::steady_timer timer(co_await core::asio::this_coro::executor, 1ms);
      co_await timer.async_wait(core::asio::as_tuple(core::asio::use_awaitable));
    };
    return std::make_shared<TelegramUpdateHub>(runtime_.executor(), port, [this] { ++wakes_; }, clock_,
                                               timings, 25, sleeper);
  }
  void script(std::vector<Answer> answers) {
    std::lock_guard guard(mutex_);
    script_.insert(script_.end(), answers.begin(), answers.end());
  }
  std::size_t polls() {
    std::lock_guard guard(mutex_);
    return bodies_.size();
  }
  std::vector<Json> bodies() {
    std::lock_guard guard(mutex_);
    return bodies_;
  }
  int identity_reads() {
    std::lock_guard guard(mutex_);
    return identity_reads_;
  }
  std::vector<Ms> slices() {
    std::lock_guard guard(mutex_);
    return slices_;
  }
  // Subscribes until `n` events were taken for the key.
  std::vector<Json> take(TelegramUpdateHub& h, const std::string& key, std::size_t n) {
    std::vector<Json> got;
    (void)test::eventually([&] {
      auto batch = h.subscribe("bot-1", key);
      if (batch) got.insert(got.end(), batch->events.begin(), batch->events.end());
      return got.size() >= n;
    });
    return got;
  }
  void finish(TelegramUpdateHub& h) {
    h.unsubscribe("a");
    h.unsubscribe("b");
    h.unsubscribe("t");
    clock_->advance(301'000);
    EXPECT_TRUE(test::eventually([&] { return h.tasks_running() == 0; }));
  }

  std::shared_ptr<core::ManualClock> clock_ = std::make_shared<core::ManualClock>();
  core::Runtime runtime_{2, 2};
  std::mutex mutex_;
  std::deque<Answer> script_;
  std::vector<Json> bodies_;
  std::vector<Ms> slices_;
  std::optional<PollFailure> identity_failure_;
  int identity_reads_ = 0;
  std::atomic<int> wakes_{0};
};

TEST_F(TelegramHubTest, OneLoopServesEverySubscriberOnceWithTheHighestOffset) {
  auto h = hub();
  ASSERT_TRUE(h->subscribe("bot-1", "a"));
  ASSERT_TRUE(h->subscribe("bot-1", "b"));  // a second subscriber starts no second loop
  ASSERT_TRUE(test::eventually([&] { return polls() >= 1; }));
  script({updates({message(5), message(7), message(6)}),
          // 7 again, and ids that aren't 64-bit signed integers: nothing delivered, no wake.
          updates({message(7), Json{{"update_id", "9"}}, Json{{"update_id", 1.5}},
                   Json{{"update_id", 18446744073709551615ull}}, Json{{"message", {}}}, Json("x")}),
          Json{{"ok", true}}});
  auto a = take(*h, "a", 3);
  auto b = take(*h, "b", 3);
  ASSERT_TRUE(test::eventually([&] { return polls() >= 5; }));
  EXPECT_EQ(h->tasks_running(), 1);
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a[0]["update_id"], 5);
  EXPECT_EQ(a[2]["update_id"], 6);
  EXPECT_EQ(a[1]["envelopeType"], "telegram");
  EXPECT_EQ(a[1]["message"]["text"], "m7");
  auto rest = h->subscribe("bot-1", "a");
  ASSERT_TRUE(rest);
  EXPECT_TRUE(rest->events.empty());
  EXPECT_EQ(wakes_.load(), 1);
  EXPECT_EQ(h->next_offset("bot-1"), 8);

  const auto sent = bodies();
  // The first poll of the run carries no offset; after 5, 7, 6 every poll asks from 8.
  EXPECT_EQ(sent[0].dump(), R"({"allowed_updates":["message","channel_post"],"timeout":25})");
  std::size_t first_with = 0;
  while (first_with < sent.size() && !sent[first_with].contains("offset")) ++first_with;
  ASSERT_LT(first_with, sent.size());
  for (std::size_t i = first_with; i < sent.size(); ++i) EXPECT_EQ(sent[i]["offset"], 8) << i;
  EXPECT_EQ(sent.back().dump(), R"({"allowed_updates":["message","channel_post"],"offset":8,"timeout":25})");
  auto batch = h->subscribe("bot-1", "a");
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->info["botUsername"], "helper_bot");
  EXPECT_EQ(batch->connects, 1u);

  // The loop ends once nobody asked for five minutes; the offset outlives it.
  finish(*h);
  const auto before = polls();
  ASSERT_TRUE(h->subscribe("bot-1", "t"));
  ASSERT_TRUE(test::eventually([&] { return polls() > before; }));
  EXPECT_EQ(bodies()[before]["offset"], 8);
  finish(*h);
}

// An answer's updates are queued while the next poll travels: a poll that fails next, or a "ok":
// false in a successful answer, still leaves every update read before it in the queue, and the
// offset after them.
TEST_F(TelegramHubTest, WhatWasReadBeforeAFailureIsQueued) {
  auto h = hub();
  ASSERT_TRUE(h->subscribe("bot-1", "a"));
  ASSERT_TRUE(test::eventually([&] { return polls() >= 1; }));
  script({updates({message(11), message(12)}), PollFailure{"Telegram answered HTTP 502", 502, std::nullopt},
          updates({message(13)}), Json{{"ok", false}, {"description", "Bad Request: wrong offset"}}});
  auto a = take(*h, "a", 3);
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0]["update_id"], 11);
  EXPECT_EQ(a[2]["update_id"], 13);
  EXPECT_EQ(h->next_offset("bot-1"), 14);
  ASSERT_TRUE(test::eventually([&] { return slices().size() >= 2; }));
  // After the failure the polls ask from where the answer before it left off, then from 14.
  std::vector<Json> offsets;
  for (const auto& body : bodies())
    if (body.contains("offset") && (offsets.empty() || offsets.back() != body["offset"])) offsets.push_back(body["offset"]);
  EXPECT_EQ(offsets, (std::vector<Json>{13, 14}));
  finish(*h);
}

TEST_F(TelegramHubTest, WaitsAfterEachFailureByStatusAndBacksOff) {
  LiveTimings t = TelegramUpdateHub::telegram_timings();
  struct Case {
    PollFailure failure;
    Ms backoff;
    Ms wait;
  };
  const std::vector<Case> cases = {
      {{"refused", 401, std::nullopt}, 4s, 300s},
      {{"gone", 404, std::nullopt}, 4s, 300s},
      {{"conflict", 409, std::nullopt}, 4s, 30s},
      {{"slow down", 429, Ms(90'000)}, 4s, 90s},
      {{"slow down", 429, Ms(3LL * 24 * 3600 * 1000)}, 4s, 24h},
      {{"slow down", 429, std::nullopt}, 4s, 4s},
      {{"server", 502, std::nullopt}, 16s, 16s},
      {{"no answer", 0, std::nullopt}, 1s, 1s},
      {{"Its token is missing from the keyring.", 0, Ms(300'000)}, 1s, 300s},
  };
  for (const auto& c : cases)
    EXPECT_EQ(telegram_failure_wait(c.failure, c.backoff, t), c.wait) << c.failure.status << " " << c.failure.message;

  // Through the loop: eight failures back off 1, 2, 4 … 60, 60 s; a success starts again at 1 s;
  // a conflict waits 30 s and the subscriber reads its message. One slice per wait here.
  t.sleep_slice = 24h;
  auto h = hub(t);
  std::vector<Answer> answers(8, PollFailure{"Telegram answered HTTP 502", 502, std::nullopt});
  answers.push_back(updates({}));
  answers.push_back(PollFailure{"Telegram answered HTTP 500", 500, std::nullopt});
  for (int i = 0; i < 40; ++i)
    answers.push_back(PollFailure{"Another program is reading this bot's messages.", 409, std::nullopt});
  script(answers);
  ASSERT_TRUE(h->subscribe("bot-1", "a"));
  ASSERT_TRUE(test::eventually([&] { return slices().size() >= 10; }));
  const std::vector<Ms> expected = {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s, 1s, 30s};
  const auto waited = slices();
  EXPECT_EQ(std::vector<Ms>(waited.begin(), waited.begin() + 10), expected);
  std::string failure;
  (void)test::eventually([&] {
    auto batch = h->subscribe("bot-1", "a");
    if (!batch) failure = batch.error().message;
    return !failure.empty();
  });
  EXPECT_EQ(failure, "Another program is reading this bot's messages.");
  finish(*h);
}

TEST_F(TelegramHubTest, LongWaitsAreSleptInSlicesAndEndOnceNobodyListens) {
  {
    std::lock_guard guard(mutex_);
    identity_failure_ = PollFailure{"Its token is missing from the keyring.", 0, Ms(300'000)};
  }
  auto h = hub();
  ASSERT_TRUE(h->subscribe("bot-1", "a"));
  ASSERT_TRUE(test::eventually([&] { return slices().size() >= 3; }));
  EXPECT_EQ(slices()[0], 5s);
  EXPECT_EQ(polls(), 0u);  // no request without a credential
  auto batch = h->subscribe("bot-1", "a");
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().message, "Its token is missing from the keyring.");
  // The subscriber stops asking: the wait ends at its next slice once five minutes passed.
  clock_->advance(300'000);
  EXPECT_TRUE(test::eventually([&] { return h->tasks_running() == 0; }));
  EXPECT_FALSE(h->connections().status("bot-1"));
}

TEST_F(TelegramHubTest, ReadsTheBotsIdentityOnceASecondAndAgainAfterAFailure) {
  auto h = hub();
  ASSERT_TRUE(h->subscribe("bot-1", "a"));
  // Polls back to back on a clock that stands still: the keychain is read for the first only.
  ASSERT_TRUE(test::eventually([&] { return polls() >= 5; }));
  EXPECT_EQ(identity_reads(), 1);
  // 999 ms on, still the same; at 1,000 ms it is read again.
  clock_->advance(999);
  const auto at_999 = polls();
  ASSERT_TRUE(test::eventually([&] { return polls() >= at_999 + 3; }));
  EXPECT_EQ(identity_reads(), 1);
  clock_->advance(1);
  ASSERT_TRUE(test::eventually([&] { return identity_reads() == 2; }));
  // A failed poll: the next one reads it first, without a second passing.
  script({PollFailure{"Telegram answered HTTP 502", 502, std::nullopt}});
  ASSERT_TRUE(test::eventually([&] { return identity_reads() == 3; }));
  const auto after = polls();
  ASSERT_TRUE(test::eventually([&] { return polls() >= after + 3; }));
  EXPECT_EQ(identity_reads(), 3);
  finish(*h);
}

TEST(TelegramPollBody, WritesMembersInOrder) {
  EXPECT_EQ(telegram_poll_body(std::nullopt, 25).dump(),
            R"({"allowed_updates":["message","channel_post"],"timeout":25})");
  EXPECT_EQ(telegram_poll_body(-3, 1).dump(), R"({"allowed_updates":["message","channel_post"],"offset":-3,"timeout":1})");
  auth::BotCredential bot;
  bot.bot_id = "42";
  bot.username = "helper_bot";
  bot.me_chat = "7";
  EXPECT_EQ(bot_identity_info(bot).dump(),
            R"({"botId":"42","botUsername":"helper_bot","meChat":"7","ownerId":""})");
}

}  // namespace
}  // namespace talvick::pipelines::live
