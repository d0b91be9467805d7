#include "core/caller_loop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/runtime.h"

namespace talvick::core {
namespace {

using namespace std::chrono_literals;

TEST(CallerLoop, RunsTheCoroutineHereAndWaitsForOtherExecutors) {
  Runtime runtime{1, 1};
  const auto caller = std::this_thread::get_id();
  auto answer = run_here(
      [&]() -> asio::awaitable<std::pair<bool, int>> {
        const bool here = std::this_thread::get_id() == caller;
        // Work finished on the runtime's thread brings the coroutine back here.
        auto from_worker = co_await asio::co_spawn(
            runtime.io(), []() -> asio::awaitable<int> { co_return 41; }, asio::use_awaitable);
        co_return std::pair{here && std::this_thread::get_id() == caller, from_worker + 1};
      }(),
      runtime.io());
  EXPECT_TRUE(answer.first);
  EXPECT_EQ(answer.second, 42);
  EXPECT_EQ(CallerLoop::running(), nullptr);
}

TEST(CallerLoop, AnExceptionReachesTheCaller) {
  Runtime runtime{1, 1};
  EXPECT_THROW(run_here([]() -> asio::awaitable<int> {
                 throw std::runtime_error("x");
                 co_return 0;
               }(),
                        runtime.io()),
               std::runtime_error);
  EXPECT_EQ(run_here([]() -> asio::awaitable<int> { co_return 3; }(), runtime.io()), 3);
}

// Inside a run of this thread's loop, a nested call goes to the runtime instead of running the
// loop again from within one of its own handlers.
TEST(CallerLoop, ANestedCallRunsOnTheFallback) {
  Runtime runtime{1, 1};
  const int got = run_here(
      [&]() -> asio::awaitable<int> {
        co_return run_here([]() -> asio::awaitable<int> { co_return 5; }(), runtime.io());
      }(),
      runtime.io());
  EXPECT_EQ(got, 5);
}

// An interrupt from another thread ends a run that waits for good; the work left is dropped and
// the next run starts clean, untouched by the interrupt of the one before.
TEST(CallerLoop, AnInterruptEndsTheRunAndTheNextStartsClean) {
  CallerLoop& loop = CallerLoop::this_thread();
  auto interrupt = loop.interrupt();
  bool done = false;
  bool dropped = false;
  struct Marker {
    bool* dropped;
    ~Marker() { *dropped = true; }
  };
  asio::co_spawn(
      loop.io(),
      [&]() -> asio::awaitable<void> {
        Marker marker{&dropped};
        asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
        co_await forever.async_wait(asio::use_awaitable);
        done = true;
      },
      asio::detached);
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    interrupt();
  });
  EXPECT_EQ(loop.run(done), CallerLoop::Ended::Interrupted);
  stopper.join();
  EXPECT_FALSE(done);
  EXPECT_TRUE(dropped);
  interrupt();  // late: reaches no loop any more
  Runtime runtime{1, 1};
  EXPECT_EQ(run_here([]() -> asio::awaitable<int> { co_return 8; }(), runtime.io()), 8);
}

// What a client keeps on the loop stays from run to run. It is let go when it is kept anew, when a
// later entry finds it stale, and before the loop is made anew after an interrupt.
TEST(CallerLoop, KeptStateStaysFromRunToRunUntilTheLoopIsMadeAnew) {
  CallerLoop& loop = CallerLoop::this_thread();
  Runtime runtime{1, 1};
  const int first_key = 0;
  const int second_key = 0;
  int first_dropped = 0;
  int second_dropped = 0;
  bool second_stale = false;
  auto first = std::make_shared<int>(1);
  loop.keep(&first_key, first, [&] { ++first_dropped; }, [] { return false; });
  loop.keep(&second_key, std::make_shared<int>(2), [&] { ++second_dropped; }, [&] { return second_stale; });
  for (int i = 0; i < 2; ++i) EXPECT_EQ(run_here([]() -> asio::awaitable<int> { co_return 1; }(), runtime.io()), 1);
  EXPECT_EQ(loop.kept(&first_key), first);
  EXPECT_EQ(first_dropped + second_dropped, 0);

  second_stale = true;
  auto again = std::make_shared<int>(3);
  loop.keep(&first_key, again, [&] { ++first_dropped; }, [] { return false; });
  EXPECT_EQ(first_dropped, 1);
  EXPECT_EQ(second_dropped, 1);
  EXPECT_EQ(loop.kept(&second_key), nullptr);
  EXPECT_EQ(loop.kept(&first_key), again);

  auto interrupt = loop.interrupt();
  interrupt();
  bool done = false;
  EXPECT_EQ(loop.run(done), CallerLoop::Ended::Interrupted);
  EXPECT_EQ(first_dropped, 2);
  EXPECT_EQ(loop.kept(&first_key), nullptr);
}

}  // namespace
}  // namespace talvick::core
