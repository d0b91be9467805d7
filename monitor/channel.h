// An unbounded first-in-first-out channel between threads: many senders, one receiver. Sending
// never blocks; it fails once the channel is closed or its receiver has gone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "core/time.h"

namespace talvick::monitor {

template <class T>
class Channel {
 public:
  // False when the message could not be queued (closed, or the receiver ended).
  bool send(T message) {
    {
      std::lock_guard lock(mutex_);
      if (receiver_gone_ || closed_) return false;
      items_.push_back(std::move(message));
    }
    cv_.notify_one();
    return true;
  }
  // The next message, waiting at most `timeout_ms`; `closed` tells that the channel is closed and
  // empty.
  std::optional<T> receive(core::Millis timeout_ms, bool& closed) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms > 0 ? timeout_ms : 0),
                 [&] { return !items_.empty() || closed_; });
    return take(closed);
  }
  // The next message, waiting as long as it takes; none once closed and empty.
  std::optional<T> receive() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return !items_.empty() || closed_; });
    bool closed = false;
    return take(closed);
  }
  // The senders are done: the receiver ends once the channel is empty.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  // The receiver has gone: later sends fail and what is queued is dropped.
  void receiver_ended() {
    std::lock_guard lock(mutex_);
    receiver_gone_ = true;
    items_.clear();
  }
  [[nodiscard]] std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

 private:
  std::optional<T> take(bool& closed) {
    closed = items_.empty() && closed_;
    if (items_.empty()) return std::nullopt;
    T m = std::move(items_.front());
    items_.pop_front();
    return m;
  }

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<T> items_;
  bool closed_ = false;
  bool receiver_gone_ = false;
};

}  // namespace talvick::monitor
