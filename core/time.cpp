/*
 * Two clocks and a two-way conversion between Millis and RFC 3339 text. A sleep on either clock
 * notes the wake counter, waits on the condition variable and ends early once the counter differs,
 * so a wake that came before the sleep began has no effect on it. The manual clock holds separate
 * wall and monotonic readings: advance moves both and can end sleeps, while set_wall shifts the
 * wall alone. Formatting and parsing share a pair of inverse date conversions that count days from
 * 1970-01-01.
 */
#include "core/time.h"

#include <cctype>
#include <cstdio>

namespace talvick::core {

Millis SystemClock::now_ms() const {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : ms;
}

Millis SystemClock::monotonic_ms() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool SystemClock::sleep_for(Millis ms) {
  std::unique_lock lock(mutex_);
  auto seen = wakes_;
  // wait_for returns the predicate's last value, true when woken, hence the negation. A negative
  // duration counts as zero.
  return !cv_.wait_for(lock, std::chrono::milliseconds(ms < 0 ? 0 : ms),
                       [&] { return wakes_ != seen; });
}

void SystemClock::wake() {
  {
    // Counting under the mutex keeps a wake from slipping in between a sleeper's check of the
    // counter and its wait.
    std::lock_guard lock(mutex_);
    ++wakes_;
  }
  cv_.notify_all();
}

Millis ManualClock::now_ms() const {
  std::lock_guard lock(mutex_);
  return wall_;
}

Millis ManualClock::monotonic_ms() const {
  std::lock_guard lock(mutex_);
  return mono_;
}

bool ManualClock::sleep_for(Millis ms) {
  std::unique_lock lock(mutex_);
  Millis deadline = mono_ + (ms < 0 ? 0 : ms);
  auto seen = wakes_;
  ++sleepers_;
  cv_.notify_all();
  // The wait releases the mutex, so once sleepers() shows this thread its deadline is already
  // fixed, and a later advance counts towards it.
  cv_.wait(lock, [&] { return mono_ >= deadline || wakes_ != seen; });
  --sleepers_;
  // A wake wins over the deadline: if both happened before this thread ran again, the result is
  // false.
  return wakes_ == seen;
}

void ManualClock::wake() {
  {
    std::lock_guard lock(mutex_);
    ++wakes_;
  }
  cv_.notify_all();
}

void ManualClock::advance(Millis ms) {
  {
    std::lock_guard lock(mutex_);
    mono_ += ms;
    wall_ += ms;
  }
  cv_.notify_all();
}

void ManualClock::set_wall(Millis ms) {
  std::lock_guard lock(mutex_);
  wall_ = ms;
}

int ManualClock::sleepers() const {
  std::lock_guard lock(mutex_);
  return sleepers_;
}

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

Millis now_ms() { return system_clock().now_ms(); }

namespace {

// Days from 1970-01-01 to the civil date (Howard Hinnant's algorithm).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last. 1970-01-01 becomes year 1969, era
  // 4, year of era 369, day of year 306; the sum 584388 + 135080 - 719468 is 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Leap days are taken out before dividing by 365. On an era's last day, 146096, this gives
  // 145999 / 365 = 399, not 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  // Month 0 is March; 10 and 11 are January and February, which belong to the next calendar year.
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

}  // namespace

std::string rfc3339_ms(Millis ms) {
  std::int64_t days = ms / 86'400'000;
  std::int64_t rem = ms % 86'400'000;
  // Division truncates towards zero, so times before 1970 are moved to the day below: -1 gives day
  // -1 and 23:59:59.999.
  if (rem < 0) {
    rem += 86'400'000;
    --days;
  }
  std::int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld.%03lldZ",
                static_cast<long long>(y), m, d, static_cast<long long>(rem / 3'600'000),
                static_cast<long long>(rem / 60'000 % 60), static_cast<long long>(rem / 1000 % 60),
                static_cast<long long>(rem % 1000));
  return buf;
}

std::optional<Millis> parse_rfc3339(std::string_view s) {
  auto digits = [&](std::size_t pos, std::size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, se;
  // The length is checked before the separators are indexed directly.
  if (!digits(0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(5, 2, mo) || s[7] != '-' ||
      !digits(8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(11, 2, h) ||
      s[13] != ':' || !digits(14, 2, mi) || s[16] != ':' || !digits(17, 2, se))
    return std::nullopt;
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return std::nullopt;
  std::size_t pos = 19;
  Millis frac = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    int scale = 100;
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
      // Digits after the third are cut off, not rounded, as scale has reached 0: ".1239" gives
      // 123.
      frac += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  Millis offset_ms = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(pos + 4, 2, om))
      return std::nullopt;
    // Local time is ahead of UTC for "+", so "+02:00" gives 7,200,000, which is subtracted below.
    offset_ms = (oh * 60 + om) * 60'000LL * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  Millis days = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  // A leap second is folded into the one before: 23:59:60 reads as 23:59:59.
  return days * 86'400'000 + (h * 3600LL + mi * 60LL + (se == 60 ? 59 : se)) * 1000 + frac -
         offset_ms;
}

}  // namespace talvick::core
