// Time: milliseconds since the Unix epoch everywhere, RFC 3339 texts, and the clock that every
// time limit and schedule reads (tests swap in a manual one).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace talvick::core {

using Millis = std::int64_t;

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall time in milliseconds since the Unix epoch (0 for a clock before 1970).
  [[nodiscard]] virtual Millis now_ms() const = 0;
  // A monotonic reading in milliseconds; only differences mean anything.
  [[nodiscard]] virtual Millis monotonic_ms() const = 0;
  // Sleeps until the monotonic reading has advanced by `ms`, or until `wake` is called.
  // Returns false when woken early.
  virtual bool sleep_for(Millis ms) = 0;
  virtual void wake() = 0;
};

class SystemClock final : public Clock {
 public:
  [[nodiscard]] Millis now_ms() const override;
  [[nodiscard]] Millis monotonic_ms() const override;
  bool sleep_for(Millis ms) override;
  void wake() override;

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::uint64_t wakes_ = 0;
};

// A clock that only moves when told to: sleepers wake once `advance` has moved the monotonic
// reading past their deadline.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(Millis start_ms = 1'700'000'000'000) : wall_(start_ms) {}
  [[nodiscard]] Millis now_ms() const override;
  [[nodiscard]] Millis monotonic_ms() const override;
  bool sleep_for(Millis ms) override;
  void wake() override;
  void advance(Millis ms);
  void set_wall(Millis ms);
  // The number of threads currently sleeping on this clock (for tests that wait for a sleeper).
  [[nodiscard]] int sleepers() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  Millis wall_;
  Millis mono_ = 0;
  int sleepers_ = 0;
  std::uint64_t wakes_ = 0;
};

// The process's system clock.
Clock& system_clock();

// Now as milliseconds since the Unix epoch from the system clock (0 before 1970).
[[nodiscard]] Millis now_ms();

// RFC 3339 in UTC with exactly three digits of milliseconds and "Z": 2024-05-01T09:30:00.000Z.
[[nodiscard]] std::string rfc3339_ms(Millis ms);
// Reads an RFC 3339 time (any offset, any number of fraction digits) into milliseconds.
[[nodiscard]] std::optional<Millis> parse_rfc3339(std::string_view text);

}  // namespace talvick::core
