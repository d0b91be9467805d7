// Shared state behind a mutex that owns its value. A holder that leaves by an exception poisons
// it: later users get "{name} poisoned" instead of a value that may be half changed.
#pragma once

#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include "core/result.h"

namespace talvick::core {

template <class T>
class Guarded {
 public:
  class Locked {
   public:
    Locked(Locked&& o) noexcept
        : owner_(std::exchange(o.owner_, nullptr)), lock_(std::move(o.lock_)),
          exceptions_(o.exceptions_) {}
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
    ~Locked() {
      if (owner_ && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }
    T& get() const { return owner_->value_; }

   private:
    friend class Guarded;
    explicit Locked(Guarded* owner)
        : owner_(owner), lock_(owner->mutex_), exceptions_(std::uncaught_exceptions()) {}
    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  template <class... Args>
  explicit Guarded(std::string name, Args&&... args)
      : name_(std::move(name)), value_(std::forward<Args>(args)...) {}

  // The value under the lock, or the poisoned error.
  [[nodiscard]] Result<Locked> lock() {
    Locked l(this);
    if (poisoned_) return fail(ErrorKind::Poisoned, name_ + " poisoned");
    return l;
  }

  // Runs fn(T&) under the lock and returns what it returns, wrapped; the poisoned error instead
  // when a previous holder failed inside.
  template <class F>
  auto with(F&& fn) -> Result<std::invoke_result_t<F, T&>> {
    auto l = lock();
    if (!l) return std::unexpected(l.error());
    if constexpr (std::is_void_v<std::invoke_result_t<F, T&>>) {
      fn(**l);
      return {};
    } else {
      return fn(**l);
    }
  }

  [[nodiscard]] bool poisoned() const { return poisoned_; }
  // For tests of the poisoned path.
  void poison() { poisoned_ = true; }
  [[nodiscard]] const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::mutex mutex_;
  bool poisoned_ = false;
  T value_;
};

}  // namespace talvick::core
