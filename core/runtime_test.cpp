#include "core/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace talvick::core {
namespace {

using namespace std::chrono_literals;

// A guard against a hang only: every wait below ends as soon as what it waits for happens.
constexpr auto kHang = 60s;

// Waits until `done` holds, looking every millisecond; false after kHang.
template <class F>
bool eventually(F done) {
  const auto end = std::chrono::steady_clock::now() + kHang;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

struct Gate {
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0;
  bool open = false;
  void arrive() {
    std::lock_guard lock(m);
    ++arrived;
    cv.notify_all();
  }
  bool wait_for_arrivals(int n) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, kHang, [&] { return arrived >= n; });
  }
  void pass() {
    std::unique_lock lock(m);
    cv.wait_for(lock, kHang, [&] { return open; });
  }
  void release() {
    std::lock_guard lock(m);
    open = true;
    cv.notify_all();
  }
};

TEST(BlockingPool, RunsEveryTaskOnceFromManyPosters) {
  std::atomic<int> ran = 0;
  {
    BlockingPool pool(3);
    std::vector<std::thread> posters;
    for (int p = 0; p < 4; ++p)
      posters.emplace_back([&] {
        for (int i = 0; i < 500; ++i) pool.post([&] { ran.fetch_add(1); });
      });
    for (auto& t : posters) t.join();
    ASSERT_TRUE(eventually([&] { return ran.load() == 2000; }));
  }
  EXPECT_EQ(ran.load(), 2000);
}

TEST(BlockingPool, RunsAsManyTasksAtOnceAsItHasThreads) {
  BlockingPool pool(4);
  Gate gate;
  // Each task waits until all four have started: fewer threads would never start the fourth.
  for (int i = 0; i < 4; ++i)
    pool.post([&] {
      gate.arrive();
      gate.pass();
    });
  EXPECT_TRUE(gate.wait_for_arrivals(4));
  gate.release();
  EXPECT_TRUE(eventually([&] { return pool.idle() == 4; }));
}

// Work that comes one task at a time stays on one thread: the one that went idle last.
TEST(BlockingPool, TasksOneAfterAnotherStayOnTheThreadThatWentIdleLast) {
  BlockingPool pool(4);
  ASSERT_TRUE(eventually([&] { return pool.idle() == 4; }));
  // First all four threads are made busy at once, so each has run something.
  Gate gate;
  std::mutex m;
  std::set<std::thread::id> busy;
  for (int i = 0; i < 4; ++i)
    pool.post([&] {
      {
        std::lock_guard lock(m);
        busy.insert(std::this_thread::get_id());
      }
      gate.arrive();
      gate.pass();
    });
  ASSERT_TRUE(gate.wait_for_arrivals(4));
  EXPECT_EQ(busy.size(), 4u);
  gate.release();
  ASSERT_TRUE(eventually([&] { return pool.idle() == 4; }));

  std::set<std::thread::id> used;
  for (int i = 0; i < 50; ++i) {
    std::atomic<bool> done = false;
    pool.post([&] {
      {
        std::lock_guard lock(m);
        used.insert(std::this_thread::get_id());
      }
      done = true;
    });
    ASSERT_TRUE(eventually([&] { return done.load() && pool.idle() == 4; }));
  }
  EXPECT_EQ(used.size(), 1u);
}

TEST(BlockingPool, StopFinishesRunningTasksAndDropsWaitingOnes) {
  auto pool = std::make_unique<BlockingPool>(1);
  Gate gate;
  std::atomic<bool> first_ended = false, second_ran = false;
  auto held = std::make_shared<int>(7);
  std::weak_ptr<int> watch = held;
  pool->post([&] {
    gate.arrive();
    gate.pass();
    first_ended = true;
  });
  ASSERT_TRUE(gate.wait_for_arrivals(1));
  pool->post([&, held = std::move(held)] { second_ran = true; });
  std::thread stopper([&] { pool->stop(); });
  // Once the pool is stopping it refuses tasks at once (and lets go of what they hold); until then
  // a task waits behind the running one, and must never run either.
  ASSERT_TRUE(eventually([&] {
    auto probe = std::make_shared<int>(1);
    std::weak_ptr<int> seen = probe;
    pool->post([&, probe = std::move(probe)] { second_ran = true; });
    return seen.expired();
  }));
  gate.release();
  stopper.join();
  EXPECT_TRUE(first_ended.load());
  EXPECT_FALSE(second_ran.load());
  EXPECT_TRUE(watch.expired());
  pool.reset();
  EXPECT_FALSE(second_ran.load());
}

TEST(Runtime, BlockingWorkRunsOffTheCaller) {
  Runtime runtime(1, 2);
  std::promise<std::thread::id> where;
  auto got = where.get_future();
  runtime.spawn_blocking([&] { where.set_value(std::this_thread::get_id()); });
  ASSERT_EQ(got.wait_for(kHang), std::future_status::ready);
  EXPECT_NE(got.get(), std::this_thread::get_id());
  runtime.shutdown();
}

// The lane is one thread of its own: work posted from anywhere runs there, and what the blocking
// pool hands back while the runtime shuts down still arrives, since the lane stops last.
TEST(Runtime, TheLaneIsOneThreadThatStopsAfterTheBlockingPool) {
  Runtime runtime(3, 2);
  const auto lane = runtime.lane();
  std::mutex m;
  std::set<std::thread::id> threads;
  std::atomic<int> ran = 0;
  for (int i = 0; i < 200; ++i) {
    asio::post(runtime.executor(), [&, lane] {
      asio::post(lane, [&] {
        std::lock_guard lock(m);
        threads.insert(std::this_thread::get_id());
        ++ran;
      });
    });
  }
  ASSERT_TRUE(eventually([&] { return ran.load() == 200; }));
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
  // The same lane every time.
  EXPECT_TRUE(runtime.lane() == lane);

  Gate gate;
  std::atomic<bool> handed_back = false;
  runtime.spawn_blocking([&, lane] {
    gate.arrive();
    std::this_thread::sleep_for(50ms);  // still running when shutdown begins
    asio::post(lane, [&] { handed_back = true; });
  });
  ASSERT_TRUE(gate.wait_for_arrivals(1));
  runtime.shutdown();
  EXPECT_TRUE(handed_back.load());
  // After shutdown the lane takes work and never runs it.
  std::atomic<bool> late = false;
  asio::post(runtime.lane(), [&] { late = true; });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(late.load());
}

}  // namespace
}  // namespace talvick::core
