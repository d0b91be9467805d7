/*
 * Turns raw guest bytes into bounded, valid UTF-8 log lines, and supplies random numbers and a
 * coarse clock. LogBook caps a line's bytes, repairs them, then charges the repaired size to its
 * budget, so a three-byte U+FFFD counts in full. The repair and the cut are free functions without
 * state; the lines and their count belong to the LogBook.
 */
#include "runner/sandbox/host_functions.h"

#include <sys/random.h>

#include <chrono>
#include <cstring>

namespace talvick::runner::sandbox {

namespace {

// The length of the valid UTF-8 sequence at the front of s, or 0.
std::size_t sequence_length(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  std::size_t n;
  // lo and hi bound the second byte alone; narrowing them rejects overlong forms, surrogates and
  // values past U+10FFFF. ED A0 80 would be U+D800, but A0 exceeds hi = 9F, so the result is 0.
  unsigned lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  else if (c == 0xE0) n = 3, lo = 0xA0;
  else if (c == 0xED) n = 3, hi = 0x9F;
  else if (c >= 0xE1 && c <= 0xEF) n = 3;
  else if (c == 0xF0) n = 4, lo = 0x90;
  else if (c >= 0xF1 && c <= 0xF3) n = 4;
  else if (c == 0xF4) n = 4, hi = 0x8F;
  else return 0;
  if (s.size() < n) return 0;
  if (b(1) < lo || b(1) > hi) return 0;
  for (std::size_t i = 2; i < n; ++i)
    if (b(i) < 0x80 || b(i) > 0xBF) return 0;
  return n;
}

}  // namespace

std::string utf8_with_replacement(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const std::size_t n = sequence_length(bytes);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      bytes.remove_prefix(1);
      // Skip the continuation bytes of the same bad sequence, as one replacement.
      while (!bytes.empty() && (static_cast<unsigned char>(bytes[0]) & 0xC0) == 0x80 &&
             sequence_length(bytes) == 0)
        bytes.remove_prefix(1);
    } else {
      out.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
    }
  }
  return out;
}

std::string_view utf8_prefix(std::string_view text, std::size_t most) {
  if (text.size() <= most) return text;
  std::size_t cut = most;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

void LogBook::add(std::string_view bytes) {
  if (bytes.size() > kLongestRead) bytes = bytes.substr(0, kLongestRead);
  if (used_ > kLogBudget - 1) return;
  std::string line = utf8_with_replacement(bytes);
  const std::size_t room = kLogBudget - used_;
  if (line.size() <= room) {
    used_ += line.empty() ? 1 : line.size();
    lines_.push_back(std::move(line));
    return;
  }
  // The cut backs up at most 3 bytes and the mark adds 3, so used_ ends at 4096 or more and the
  // check above drops later lines. With 4094 used, "abcdef" keeps 2 bytes and used_ becomes 4099.
  line.resize(utf8_prefix(line, room).size());
  line += "…";
  used_ += line.size();
  lines_.push_back(std::move(line));
}

double host_random() {
  std::uint64_t bits = 0;
  auto* p = reinterpret_cast<unsigned char*>(&bits);
  std::size_t got = 0;
  while (got < sizeof bits) {
    const ssize_t n = ::getrandom(p + got, sizeof bits - got, 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<double>(bits >> 11) * 0x1.0p-53;
}

double host_now_us() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0.0 : static_cast<double>(seconds) * 1'000'000.0;
}

}  // namespace talvick::runner::sandbox
