/*
 * Checks who gets the lock, and when, by running coroutines on a single thread and recording their
 * progress in a vector. In both tests the first coroutine takes the lock and parks on a gate while
 * the others queue behind it. A send on the gate ends that coroutine, and destroying its Held
 * passes the lock on.
 */
#include "core/renewal_lock.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace talvick::core {
namespace {

TEST(RenewalLockTest, WaitersAreServedInArrivalOrder) {
  asio::io_context io;
  RenewalLock lock;
  std::vector<std::string> order;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> gate(io, 1);

  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto held = co_await lock.acquire();
        EXPECT_TRUE(held);
        order.push_back("first");
        co_await gate.async_receive(asio::use_awaitable);
      },
      asio::detached);
  for (std::string name : {"second", "third", "fourth"}) {
    asio::co_spawn(
        io,
        [&, name]() -> asio::awaitable<void> {
          auto held = co_await lock.acquire();
          order.push_back(name);
        },
        asio::detached);
  }
  // poll() runs what is ready and returns without blocking, so the holder is now parked and the
  // three others are queued.
  io.poll();
  EXPECT_EQ(order, std::vector<std::string>{"first"});
  ASSERT_TRUE(gate.try_send(boost::system::error_code{}));
  io.run();
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "third", "fourth"}));

  // Free again: the next one takes it at once.
  bool taken = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto held = co_await lock.acquire();
        taken = true;
      },
      asio::detached);
  // The earlier run() ended for lack of work and left the context stopped; without restart() the
  // next run() would return at once.
  io.restart();
  io.run();
  EXPECT_TRUE(taken);
}

TEST(RenewalLockTest, AWaiterThatGivesUpDoesNotKeepTheLock) {
  asio::io_context io;
  RenewalLock lock;
  std::vector<std::string> order;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> gate(io, 1);
  asio::cancellation_signal give_up;

  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto held = co_await lock.acquire();
        order.push_back("first");
        co_await gate.async_receive(asio::use_awaitable);
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto held = co_await lock.acquire();
        order.push_back(held ? "second" : held.error().message);
      },
      asio::bind_cancellation_slot(give_up.slot(), asio::detached));
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto held = co_await lock.acquire();
        order.push_back("third");
      },
      asio::detached);
  io.poll();
  // The signal reaches only the second coroutine, still queued, so its acquire() returns the error
  // while the first keeps the lock.
  give_up.emit(asio::cancellation_type::terminal);
  io.poll();
  EXPECT_EQ(order, (std::vector<std::string>{"first", "The renewal was cancelled."}));
  ASSERT_TRUE(gate.try_send(boost::system::error_code{}));
  io.run();
  // The third waiter gets the lock directly, which shows that the cancelled one left no stale turn
  // in the queue.
  EXPECT_EQ(order, (std::vector<std::string>{"first", "The renewal was cancelled.", "third"}));
}

}  // namespace
}  // namespace talvick::core
