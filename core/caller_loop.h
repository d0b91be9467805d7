// An event loop of the calling thread's own. A thread that would hand a coroutine to the async
// runtime and sleep until it ends (an engine thread making one request after another) runs it
// here instead: the coroutine, and what it waits for on this loop (the HTTP client's transfers
// among them), run on the caller's thread, and no worker has to be woken for it and then wake
// the caller in turn. Work the coroutine hands to other executors still runs there.
//
// The loop runs only while its thread is inside `run_here`: anything left on it when the
// coroutine ends (a detached task) waits for the thread's next `run_here`. Hand such work to the
// runtime instead.
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/asio.h"

namespace talvick::core {

class CallerLoop {
 public:
  // This thread's loop, made on first use.
  static CallerLoop& this_thread();
  // The loop this thread is running now (inside `run_here`), or none.
  static CallerLoop* running();
  // Whether `executor` belongs to the loop this thread is running now.
  static bool runs(const asio::any_io_executor& executor);

  [[nodiscard]] asio::io_context& io() { return *io_; }

  // Something kept for the rest of the current run by its key (nullptr when none): a client
  // keeps its per-loop state here, and `at_end` hands it back when the run ends.
  [[nodiscard]] std::shared_ptr<void> attached(const void* key) const;
  void attach(const void* key, std::shared_ptr<void> value, std::function<void()> at_end);

  // Something kept by its key from run to run, for as long as this loop's event loop lives: a
  // client keeps the state it registers with the loop here, so that a run does not build it
  // anew. `at_drop` lets go of what it holds on the loop; it is called before the loop is made
  // anew (after an interrupt) and before the loop goes. `stale` tells whether an entry is of no
  // more use (its owner is gone): those are dropped whenever something new is kept.
  [[nodiscard]] std::shared_ptr<void> kept(const void* key) const;
  void keep(const void* key, std::shared_ptr<void> value, std::function<void()> at_drop,
            std::function<bool()> stale);
  void drop_kept(const void* key);

  // Stops the loop's current or next run from any thread: `run` returns Interrupted. It stays
  // harmless after the loop has been made anew.
  struct Stopper {
    std::mutex mutex;
    asio::io_context* io = nullptr;
    bool stopped = false;
    // Called by an interrupt as well, while the thread waits outside the loop (see `solo`).
    void (*wake)(void* context) = nullptr;
    void* wake_context = nullptr;
  };
  struct Interrupt {
    std::shared_ptr<Stopper> stopper;
    void operator()() const;
  };
  [[nodiscard]] Interrupt interrupt() { return Interrupt{stopper_}; }
  // Whether an interrupt has come for the current or next run.
  [[nodiscard]] bool interrupted() const;

  // The next run (or the current one) waits on one thing at a time, apart from a time limit
  // that ends it at `limit` (the run's own end, or a timer on the loop). A client may then wait for its
  // one thing on the thread itself, outside the event loop (nothing else on the loop needs it
  // meanwhile), as long as it comes back to the loop by `limit` and an interrupt wakes it: it
  // names how while it waits (`wake_by`). Forgotten when the run ends.
  struct Solo {
    std::optional<std::chrono::steady_clock::time_point> limit;
  };
  void expect_solo(Solo solo) { solo_ = solo; }
  [[nodiscard]] const std::optional<Solo>& solo() const { return solo_; }
  // `wake(context)` is called by an interrupt until it is named again (nullptr: no more).
  // False when the loop is interrupted already (and nothing is named).
  bool wake_by(void (*wake)(void*), void* context);

  enum class Ended { Done, Interrupted, Expired };
  // Runs the loop until `done` is set by a handler on it, an interrupt comes, or `until` passes.
  // After an interrupt the loop is made anew (the work left on it is dropped), so the next run
  // starts clean.
  Ended run(const bool& done, std::optional<std::chrono::steady_clock::time_point> until = std::nullopt);
  // Drops the work left on the loop (made anew), outside a run.
  void drop_pending() { renew(); }

  CallerLoop();
  ~CallerLoop();
  CallerLoop(const CallerLoop&) = delete;
  CallerLoop& operator=(const CallerLoop&) = delete;

 private:
  struct Attachment {
    const void* key;
    std::shared_ptr<void> value;
    std::function<void()> at_end;
  };
  struct Kept {
    const void* key;
    std::shared_ptr<void> value;
    std::function<void()> at_drop;
    std::function<bool()> stale;
  };
  void end_run();
  void drop_all_kept();

  void renew();

  std::unique_ptr<asio::io_context> io_;
  std::shared_ptr<Stopper> stopper_;
  std::vector<Attachment> attachments_;
  std::vector<Kept> kept_;
  std::optional<Solo> solo_;
  bool running_ = false;
};

// Runs the coroutine on the calling thread's own loop and returns its result. Called from
// inside a run of this thread's loop (nested), it runs the coroutine on `fallback` and waits.
template <class T>
T run_here(asio::awaitable<T> task, asio::io_context& fallback) {
  if (CallerLoop::running()) return asio::co_spawn(fallback, std::move(task), asio::use_future).get();
  CallerLoop& loop = CallerLoop::this_thread();
  using Kept = std::conditional_t<std::is_void_v<T>, bool, T>;
  std::optional<Kept> out;
  std::exception_ptr failure;
  bool done = false;
  asio::co_spawn(
      loop.io(),
      [&out, t = std::move(task)]() mutable -> asio::awaitable<void> {
        if constexpr (std::is_void_v<T>) {
          co_await std::move(t);
          out.emplace(true);
        } else {
          out.emplace(co_await std::move(t));
        }
      },
      [&](std::exception_ptr e) {
        failure = e;
        done = true;
      });
  (void)loop.run(done);
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<T>) return std::move(*out);
}

}  // namespace talvick::core
