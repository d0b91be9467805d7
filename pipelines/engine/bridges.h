// The blocking bridge: engine threads (runs, trigger checks, node tests) call the host
// synchronously, while the accounts service, the mail transport, web fetches, MCP tool calls
// and local chat requests are asynchronous and live on the application's async runtime.
// `BridgeRuntime::run` hands one piece of asynchronous work to the runtime and blocks the
// calling thread until its one result comes back.
//
// Every wait has a time limit (from `BridgeLimits`): a hung service ends the wait with the
// caller's own plain sentence, and the abandoned work is cancelled on the runtime. When the
// program stops (`stop`), or the runtime drops the work unfinished, waiting callers return at
// once with the "shutting down" answer of their kind.
#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/asio.h"
#include "core/caller_loop.h"
#include "core/runtime.h"

namespace talvick::pipelines::engine {

// How long an engine thread waits for each kind of bridged work. Tests shorten them.
struct BridgeLimits {
  std::chrono::milliseconds account_call = std::chrono::minutes(5);
  // Longer than a two-pass fetch of 180 s each behind a queued job of the same account.
  std::chrono::milliseconds mail_job = std::chrono::minutes(15);
  std::chrono::milliseconds mcp_tool = std::chrono::minutes(10);
  std::chrono::milliseconds local_chat = std::chrono::minutes(10);
};

// How one bridged call ended.
template <class T>
struct BridgeOutcome {
  enum class Kind {
    Answered,  // `value` holds the work's result, failure or not
    TimedOut,  // the limit passed first; the work is cancelled on the runtime (`started`: it
               // had begun, so what it sends may have gone out)
    Closed,    // the program is stopping, or the runtime dropped the work unfinished
    Failed,    // the work threw; `failure` holds its text
  };
  Kind kind = Kind::Closed;
  std::optional<T> value;
  std::string failure;
  bool started = false;  // the work began on the runtime
};

namespace detail {

struct BridgeWait {
  std::mutex mutex;
  std::condition_variable cv;
  bool finished = false;  // answered, failed or closed
  bool closed = false;
  std::string failure;
  bool failed = false;
  bool timed_out = false;
  bool started = false;
  // Stops the caller's own loop, for work that runs there (`run_here`).
  std::function<void()> interrupt;
  // Told on the caller's loop when the wait is finished there (`run_here`).
  std::function<void()> on_finish;
};

template <class T>
struct BridgeSlot : BridgeWait {
  std::optional<T> value;
};

// The sending half, owned by the task: a task that ends without sending (the runtime dropped
// it) closes the channel.
template <class T>
class BridgeSender {
 public:
  explicit BridgeSender(std::shared_ptr<BridgeSlot<T>> slot) : slot_(std::move(slot)) {}
  BridgeSender(const BridgeSender&) = delete;
  BridgeSender& operator=(const BridgeSender&) = delete;
  ~BridgeSender() {
    finish([](BridgeSlot<T>& s) { s.closed = true; });
  }

  void send(T value) {
    finish([&](BridgeSlot<T>& s) { s.value.emplace(std::move(value)); });
  }
  void time_out() {
    finish([](BridgeSlot<T>& s) { s.timed_out = true; });
  }
  // The work begins: from now on a time-out may leave its request sent.
  void start() {
    if (!slot_) return;
    std::lock_guard guard(slot_->mutex);
    slot_->started = true;
  }
  void fail(std::string text) {
    finish([&](BridgeSlot<T>& s) {
      s.failed = true;
      s.failure = std::move(text);
    });
  }

 private:
  template <class F>
  void finish(F&& fill) {
    if (!slot_) return;
    std::function<void()> told;
    {
      std::lock_guard guard(slot_->mutex);
      if (!slot_->finished) {
        fill(*slot_);
        slot_->finished = true;
      }
      told = std::move(slot_->on_finish);
    }
    slot_->cv.notify_all();
    slot_.reset();
    if (told) told();
  }
  std::shared_ptr<BridgeSlot<T>> slot_;
};

// The work races a timer of the caller's limit, so that hung work is cancelled on the runtime
// when the caller stops waiting for it.
template <class T>
core::asio::awaitable<void> bridge_task(std::shared_ptr<BridgeSender<T>> sender,
                                        std::function<core::asio::awaitable<T>()> work,
                                        std::chrono::milliseconds limit) {
  using namespace core::asio::experimental::awaitable_operators;
  bool answered = false;
  std::string failure;
  bool timed_out = false;
  sender->start();
  // The answer goes to the caller as soon as the work has it, not after the race has also
  // wound up the cancelled timer (one more turn of the event loop, often on another thread).
  // Work that still answers after the limit (cancelled, it ends with a value) answers nobody.
  auto answer = [&]() -> core::asio::awaitable<void> {
    T value = co_await work();
    if (timed_out) co_return;
    sender->send(std::move(value));
    answered = true;
  };
  // The limit is told at once, while the cancelled work may still be winding up. Its wait ends
  // as a value, cancelled or not: a cancelled wait that threw would cost every answered call an
  // exception.
  auto expire = [&](core::asio::steady_timer& timer) -> core::asio::awaitable<void> {
    auto [ec] = co_await timer.async_wait(core::asio::as_tuple(core::asio::use_awaitable));
    if (ec || answered) co_return;
    timed_out = true;
    sender->time_out();
  };
  try {
    core::asio::steady_timer timer(co_await core::asio::this_coro::executor, limit);
    (void)co_await (answer() || expire(timer));
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown failure";
  }
  if (answered) co_return;
  if (timed_out) {
    sender->time_out();
  } else {
    sender->fail(std::move(failure));
  }
}

// The work on the caller's own loop, whose run ends at the limit: no timer races it there.
template <class T>
core::asio::awaitable<void> bridge_here_task(std::shared_ptr<BridgeSender<T>> sender,
                                             std::function<core::asio::awaitable<T>()> work) {
  std::string failure;
  sender->start();
  try {
    // Work that still answers after the limit (cancelled, it ends with a value) answers nobody.
    sender->send(co_await work());
    co_return;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown failure";
  }
  sender->fail(std::move(failure));
}

}  // namespace detail

class BridgeRuntime {
 public:
  // `runtime` must outlive the bridge's calls.
  explicit BridgeRuntime(core::Runtime& runtime) : runtime_(&runtime) {}
  BridgeRuntime(const BridgeRuntime&) = delete;
  BridgeRuntime& operator=(const BridgeRuntime&) = delete;

  // Runs `work()` on the runtime and waits at most `limit` for its result. The work owns its
  // inputs (it must not borrow from the caller, who may be gone when it ends).
  template <class T>
  BridgeOutcome<T> run(std::function<core::asio::awaitable<T>()> work,
                       std::chrono::milliseconds limit) {
    using Outcome = BridgeOutcome<T>;
    auto slot = std::make_shared<detail::BridgeSlot<T>>();
    auto registration = enrol(slot);
    if (!registration) return Outcome{Outcome::Kind::Closed, std::nullopt, {}};

    auto sender = std::make_shared<detail::BridgeSender<T>>(slot);
    core::asio::co_spawn(runtime_->io(),
                         detail::bridge_task<T>(std::move(sender), std::move(work), limit),
                         [](std::exception_ptr) {});

    Outcome outcome;
    {
      std::unique_lock lock(slot->mutex);
      bool in_time = slot->cv.wait_for(lock, limit, [&] { return slot->finished; });
      outcome = read_outcome(*slot, !in_time);
    }
    withdraw(*registration);
    return outcome;
  }

  // Runs `work()` on the calling thread's own loop (core/caller_loop.h): work that is a short
  // exchange with a service, made one after another by an engine thread, so that no runtime
  // worker is woken for it. The loop's run ends at the limit, and the work is then cancelled
  // there; stopping the program stops the caller's loop. Called on a thread that runs its loop
  // already, it is `run`.
  template <class T>
  BridgeOutcome<T> run_here(std::function<core::asio::awaitable<T>()> work,
                            std::chrono::milliseconds limit) {
    using Outcome = BridgeOutcome<T>;
    if (core::CallerLoop::running()) return run<T>(std::move(work), limit);
    auto slot = std::make_shared<detail::BridgeSlot<T>>();
    core::CallerLoop& loop = core::CallerLoop::this_thread();
    slot->interrupt = loop.interrupt();
    auto registration = enrol(slot);
    if (!registration) return Outcome{Outcome::Kind::Closed, std::nullopt, {}};
    bool finished = false;
    bool done = false;
    slot->on_finish = [&finished] { finished = true; };
    core::asio::cancellation_signal cancel;
    core::asio::co_spawn(loop.io(),
                         detail::bridge_here_task<T>(std::make_shared<detail::BridgeSender<T>>(slot),
                                                     std::move(work)),
                         core::asio::bind_cancellation_slot(cancel.slot(),
                                                            [&done](std::exception_ptr) { done = true; }));
    // The work is one exchange at a time, ended only by its limit: what it waits for may be
    // waited for on this thread outside the loop, until the limit.
    const auto now = std::chrono::steady_clock::now();
    // A limit beyond any run's length is none (and can't overflow the clock).
    const auto until = limit < std::chrono::hours(24 * 365) ? now + limit
                                                            : std::chrono::steady_clock::time_point::max();
    loop.expect_solo({until});
    const auto ended = loop.run(finished, until);
    if (ended == core::CallerLoop::Ended::Expired) {
      // The caller is told of the limit at once, and the work is cancelled.
      {
        std::lock_guard lock(slot->mutex);
        if (!slot->finished) {
          slot->timed_out = true;
          slot->finished = true;
        }
      }
      cancel.emit(core::asio::cancellation_type::terminal);
    }
    // The caller has its answer once the wait is finished; work cancelled by the limit gets a
    // moment to wind up, and what still hangs after it is dropped with the loop.
    if (ended != core::CallerLoop::Ended::Interrupted && !done &&
        loop.run(done, std::chrono::steady_clock::now() + kWindUp) != core::CallerLoop::Ended::Done)
      loop.drop_pending();
    {
      // A late answer must not tell this caller's gone frame.
      std::lock_guard lock(slot->mutex);
      slot->on_finish = nullptr;
    }
    withdraw(*registration);
    std::lock_guard lock(slot->mutex);
    return read_outcome(*slot, false);
  }

  // What the slot holds, read under its lock; `gave_up`: the caller stopped waiting first.
  template <class T>
  static BridgeOutcome<T> read_outcome(detail::BridgeSlot<T>& slot, bool gave_up) {
    using Outcome = BridgeOutcome<T>;
    Outcome outcome;
    outcome.started = slot.started;
    if (gave_up || slot.timed_out) {
      outcome.kind = Outcome::Kind::TimedOut;
    } else if (slot.value) {
      outcome.kind = Outcome::Kind::Answered;
      outcome.value = std::move(slot.value);
    } else if (slot.failed) {
      outcome.kind = Outcome::Kind::Failed;
      outcome.failure = slot.failure;
    } else {
      outcome.kind = Outcome::Kind::Closed;
    }
    // Nobody takes the result any more: whatever the task sends later is dropped.
    slot.finished = true;
    return outcome;
  }

  // How long work cancelled by its limit may take to wind up on the caller's loop.
  static constexpr std::chrono::milliseconds kWindUp{1'000};

  // The program is stopping: callers waiting now return Closed, later calls return it at once.
  void stop();
  [[nodiscard]] bool stopped() const;

 private:
  using Waits = std::list<std::shared_ptr<detail::BridgeWait>>;
  std::optional<Waits::iterator> enrol(std::shared_ptr<detail::BridgeWait> wait);
  void withdraw(Waits::iterator it);

  core::Runtime* runtime_;
  mutable std::mutex mutex_;
  bool stopped_ = false;
  Waits waits_;
};

}  // namespace talvick::pipelines::engine
