// The byte test both of core's JSON readers use to pass a string's plain bytes eight at a time.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// From `pos`, past whole runs of sixteen or eight bytes none of which is a quote, a backslash, a
// control character or past ASCII: where the first such byte stands, else where fewer than eight
// bytes are left (maybe the end).
inline std::size_t pass_plain_words(std::string_view text, std::size_t pos) {
#if defined(__SSE2__)
  // Sixteen bytes at a time while as many are left: a byte below 0x20 or past ASCII is one a
  // signed comparison finds below 0x20.
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (text.size() - pos >= 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + pos));
    const __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)),
                                         _mm_cmplt_epi8(bytes, space));
    if (const int mask = _mm_movemask_epi8(special); mask != 0)
      return pos + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(mask)));
    pos += 16;
  }
#endif
  while (text.size() - pos >= 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + pos, 8);
    const std::uint64_t special = special_bytes8(word);
    if (special != 0) return pos + plain_bytes_before(special);
    pos += 8;
  }
  return pos;
}

inline constexpr std::size_t kNoQuickRun = static_cast<std::size_t>(-1);

// When the first of the sixteen bytes from `pos` that is a quote, a backslash, a control
// character or past ASCII is a quote: how many plain bytes come before it. kNoQuickRun when
// fewer than sixteen bytes are left, none of them is such a byte, or the first is another.
inline std::size_t plain_run_to_quote16(std::string_view text, std::size_t pos) {
#if defined(__SSE2__)
  if (text.size() - pos < 16) return kNoQuickRun;
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + pos));
  const __m128i special =
      _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('"')), _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'))),
                   _mm_cmplt_epi8(bytes, _mm_set1_epi8(0x20)));
  const int mask = _mm_movemask_epi8(special);
  if (mask == 0) return kNoQuickRun;
  const auto first = static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(mask)));
  return text[pos + first] == '"' ? first : kNoQuickRun;
#else
  (void)text;
  (void)pos;
  return kNoQuickRun;
#endif
}

}  // namespace talvick::core::json_bytes
