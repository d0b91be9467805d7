/*
 * Checks the life of waiting questions: numbering, answering, expiry, mass refusal and loss of the
 * asker. Asks run on the runtime's threads while the test thread polls the list and answers. Each
 * test waits for its futures before it ends, because a running ask points into the fixture.
 */
#include "mcp_server/gate/pending.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "core/runtime.h"

namespace talvick::mcp_server::gate {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

struct Fixture : ::testing::Test {
  core::Runtime runtime{2, 1};
  core::ManualClock clock;
  std::atomic<int> changes{0};
  // Declared after the clock and the counter because it refers to both.
  PendingRequests pending{[this] { ++changes; }, clock};

  std::future<AskAnswer> ask(Question q, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return asio::co_spawn(runtime.io(), pending.ask(std::move(q), limit), asio::use_future);
  }
  // Waits until `n` questions are in the map.
  std::vector<PendingRequest> wait_for(std::size_t n) {
    // The ask registers on another thread, so its entry may not be there yet. After 500 tries of 5
    // ms, at least 2.5 seconds, the list is returned whatever its size, and the caller's size
    // check fails.
    for (int i = 0; i < 500; ++i) {
      auto w = pending.waiting();
      if (w.size() == n) return w;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pending.waiting();
  }
};

TEST_F(Fixture, IdsCountFromOneAndAnswersArriveOnce) {
  auto first = ask(PairQuestion{"A", "l", {}, {}});
  // Waiting here before the second ask makes sure that the first one gets number 1.
  auto w = wait_for(1);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_TRUE(w[0].id.ends_with("-1")) << w[0].id;
  EXPECT_EQ(w[0].expires_ms - w[0].created_ms, 30'000u);
  auto second = ask(CallQuestion{"A", "run_flow", "t", "p"});
  w = wait_for(2);
  ASSERT_EQ(w.size(), 2u);
  EXPECT_TRUE(w[1].id.ends_with("-2")) << w[1].id;
  EXPECT_TRUE(pending.has_waiting_call("A"));
  EXPECT_FALSE(pending.has_waiting_call("B"));

  ASSERT_TRUE(pending.answer(w[0].id, true));
  EXPECT_EQ(first.get(), AskAnswer::Allowed);
  auto again = pending.answer(w[0].id, false);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, kNotWaiting);
  ASSERT_TRUE(pending.answer(w[1].id, false));
  EXPECT_EQ(second.get(), AskAnswer::Declined);
  EXPECT_TRUE(pending.waiting().empty());
}

TEST_F(Fixture, AnUnansweredQuestionLeavesAtItsDeadline) {
  auto asked = ask(PairQuestion{"A", "l", {}, {}}, std::chrono::milliseconds(50));
  EXPECT_EQ(asked.get(), AskAnswer::Unanswered);
  // No polling is needed: the withdrawal runs as the ask's body ends, before its future becomes
  // ready.
  EXPECT_TRUE(pending.waiting().empty());
  EXPECT_EQ(changes.load(), 2);  // shown, then gone
}

TEST_F(Fixture, TurningOffDeclinesEveryQuestionWithOneEvent) {
  auto pair = ask(PairQuestion{"A", "l", {}, {}});
  auto call = ask(CallQuestion{"B", "get_pipeline", "t", "p"});
  wait_for(2);
  const int before = changes.load();
  pending.decline_all();
  EXPECT_EQ(pair.get(), AskAnswer::Declined);
  EXPECT_EQ(call.get(), AskAnswer::Declined);
  // One more, not three: the two woken asks find their entries already taken and stay silent.
  EXPECT_EQ(changes.load(), before + 1);
  EXPECT_TRUE(pending.waiting().empty());
}

TEST_F(Fixture, AQuestionWhoseAskerWentAwayIsWithdrawn) {
  asio::steady_timer gone(runtime.io(), std::chrono::milliseconds(50));
  auto race = asio::co_spawn(
      runtime.io(),
      [&]() -> asio::awaitable<void> {
        auto asking = pending.ask(PairQuestion{"A", "l", {}, {}}, std::chrono::seconds(60));
        auto waiting = gone.async_wait(asio::use_awaitable);
        co_await (std::move(asking) || std::move(waiting));
      },
      asio::use_future);
  // The lambda refers to `gone` and `pending`, so the task must end before they do.
  race.get();
  EXPECT_TRUE(pending.waiting().empty());
}

}  // namespace
}  // namespace talvick::mcp_server::gate
