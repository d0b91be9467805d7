// One holder at a time, waiters served in arrival order, held across network waits: the lock
// that lets exactly one sign-in renewal run while the others wait for its result.
#pragma once

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "core/asio.h"
#include "core/result.h"

namespace talvick::core {

// One renewal at a time across all accounts, held across its network requests. Waiters are
// served in arrival order. A waiter whose wait is cancelled leaves the queue (or, when the lock
// was already handed to it, passes it on) and gets a Cancelled error.
class RenewalLock {
 public:
  class Held {
   public:
    Held(Held&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    Held& operator=(Held&&) = delete;
    ~Held() {
      if (lock_) lock_->release();
    }

   private:
    friend class RenewalLock;
    explicit Held(RenewalLock* lock) : lock_(lock) {}
    RenewalLock* lock_;
  };

  [[nodiscard]] asio::awaitable<Result<Held>> acquire();

 private:
  using Turn = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  void release();

  std::mutex mutex_;
  bool held_ = false;
  std::deque<std::shared_ptr<Turn>> waiting_;
};

}  // namespace talvick::core
