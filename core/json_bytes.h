// The byte test both of core's JSON readers use to pass a string's plain bytes eight at a time.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace talvick::core::json_bytes {

// The high bit of each of the eight bytes (read in memory order) that is a quote, a backslash, a
// control character (below 0x20) or past ASCII (0x80 and up), and maybe of some bytes after the
// first such one; none when there is none. The first bit set is always at the first such byte: a
// subtraction's borrow starts only at a byte it matches and only moves to later bytes.
constexpr std::uint64_t special_bytes8(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHighs = 0x8080808080808080ull;
  const auto zero_bytes = [](std::uint64_t x) { return (x - kOnes) & ~x & kHighs; };
  return (word & kHighs) | ((word - kOnes * 0x20) & ~word & kHighs) | zero_bytes(word ^ (kOnes * '"')) |
         zero_bytes(word ^ (kOnes * '\\'));
}

// How many bytes in memory order come before the first special byte of a non-zero mask.
constexpr std::size_t plain_bytes_before(std::uint64_t special) {
  if constexpr (std::endian::native == std::endian::little) return std::countr_zero(special) / 8;
  else return std::countl_zero(special) / 8;
}

// From `pos`, past whole words of eight bytes none of which is a quote, a backslash, a control
// character or past ASCII: where the first such byte stands, else where fewer than eight bytes
// are left (maybe the end).
inline std::size_t pass_plain_words(std::string_view text, std::size_t pos) {
  while (text.size() - pos >= 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + pos, 8);
    const std::uint64_t special = special_bytes8(word);
    if (special != 0) return pos + plain_bytes_before(special);
    pos += 8;
  }
  return pos;
}

}  // namespace talvick::core::json_bytes
