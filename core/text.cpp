/*
 * Formats durations, cuts text, checks and repairs UTF-8, and masks secrets, all without shared
 * state. Cutting trusts the lead byte of each sequence and goes through truncate_chars, which
 * truncate_marked and first_line_200 build on. Checking is stricter: is_valid_utf8 looks at every
 * byte and code point, and valid_utf8 uses it to return early before repairing. Masking several
 * secrets is a chain of single passes.
 */
#include "core/text.h"

#include <fmt/format.h>

namespace talvick::core {

std::string duration_text(std::uint64_t ms) {
  // Rounds up by the remainder, since adding 999 first could overflow for huge values. 59001 ms
  // becomes 60 s and so prints as "1 min".
  std::uint64_t s = ms / 1000 + (ms % 1000 != 0 ? 1 : 0);
  if (s < 60) return fmt::format("{} s", s);
  if (s < 3600) {
    auto m = s / 60, r = s % 60;
    return r == 0 ? fmt::format("{} min", m) : fmt::format("{} min {} s", m, r);
  }
  // From one hour up, leftover seconds are dropped: 3659 s gives h = 1 and m = 0, so "1 h".
  auto h = s / 3600, m = (s % 3600) / 60;
  return m == 0 ? fmt::format("{} h", h) : fmt::format("{} h {} min", h, m);
}

std::string curly_quoted(std::string_view text) {
  std::string out = "\u201c";
  out += text;
  out += "\u201d";
  return out;
}

namespace {

// A fixed list doesn't depend on the locale and, unlike std::isspace, is defined for negative char
// values.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Length of the UTF-8 sequence that starts with byte c (1 for stray bytes, so we always advance).
std::size_t sequence_length(unsigned char c) {
  if (c < 0x80) return 1;
  if ((c >> 5) == 0x6) return 2;
  if ((c >> 4) == 0xE) return 3;
  if ((c >> 3) == 0x1E) return 4;
  return 1;
}

}  // namespace

// The result points into the caller's text and must not outlive it. Text of white space alone
// gives an empty view.
std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

std::string truncate_chars(std::string_view text, std::size_t max_chars) {
  std::size_t pos = 0, count = 0;
  while (pos < text.size() && count < max_chars) {
    pos += sequence_length(static_cast<unsigned char>(text[pos]));
    ++count;
  }
  // A sequence broken off at the end can claim more bytes than remain: a lone 0xE2 moves pos to 3
  // in a text of size 1, so pos is clamped.
  return std::string(text.substr(0, std::min(pos, text.size())));
}

std::string truncate_marked(std::string_view text, std::size_t max_chars) {
  std::string cut = truncate_chars(text, max_chars);
  // Both sizes are in bytes, and they differ exactly when something was cut off.
  if (cut.size() < text.size()) cut += "\u2026";
  return cut;
}

std::string first_line_200(std::string_view text) {
  std::size_t start = 0;
  // start may equal the size after a final newline or in an empty text; find then gives npos, the
  // line is empty and the loop ends.
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    auto line = trim(text.substr(start, end == std::string_view::npos ? text.npos : end - start));
    if (!line.empty()) return truncate_chars(line, 200);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return {};
}

// i must be below s.size(). Only the bit pattern is checked, so overlong forms and surrogates are
// decoded as they stand; is_valid_utf8 is the one that refuses them. For C3 A9 the result is (3 <<
// 6) | 0x29 = 0xE9, length 2.
std::pair<char32_t, std::size_t> decode_utf8(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) {
    return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  };
  auto at = [&](std::size_t k) { return static_cast<char32_t>(s[i + k] & 0x3F); };
  if (c < 0x80) return {c, 1};
  if ((c >> 5) == 0x6 && cont(1)) return {(char32_t(c & 0x1F) << 6) | at(1), 2};
  if ((c >> 4) == 0xE && cont(1) && cont(2))
    return {(char32_t(c & 0x0F) << 12) | (at(1) << 6) | at(2), 3};
  if ((c >> 3) == 0x1E && cont(1) && cont(2) && cont(3))
    return {(char32_t(c & 0x07) << 18) | (at(1) << 12) | (at(2) << 6) | at(3), 4};
  return {0xFFFD, 1};
}

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c >> 5) == 0x6) {
      n = 2;
      cp = c & 0x1F;
    } else if ((c >> 4) == 0xE) {
      n = 3;
      cp = c & 0x0F;
    } else if ((c >> 3) == 0x1E) {
      n = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // Has to come before the loop, which reads n - 1 further bytes without a bounds check.
    if (i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc >> 6) != 0x2) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Each length has a smallest code point, which rules out overlong forms: C0 AF decodes to
    // 0x2F, below 0x80. Surrogates and values above 0x10FFFF fit the bit pattern but aren't valid
    // either.
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n;
  }
  return true;
}

std::string to_hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The bytes must be unsigned: a negative char would shift to a negative index into digits.
  for (unsigned char b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0xF]);
  }
  return out;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }

// Only A to Z are folded; all other bytes, including those of accented letters, must be identical.
bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string valid_utf8(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  std::size_t i = 0;
  while (i < text.size()) {
    unsigned char lead = byte(i);
    // Stays 0 for a byte that can't start a sequence, such as a stray continuation byte, C0 or F5.
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the allowed range of the second byte
    if (lead < 0x80) {
      length = 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      // Narrowing the second byte stops overlong forms, surrogates and values above 0x10FFFF right
      // there, without decoding the code point.
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    std::size_t good = length == 0 ? 0 : 1;
    while (good < length && i + good < text.size()) {
      unsigned char c = byte(i + good);
      bool fits = good == 1 ? (c >= low && c <= high) : (c >= 0x80 && c <= 0xBF);
      if (!fits) break;
      ++good;
    }
    if (length != 0 && good == length) {
      out.append(text.substr(i, length));
      i += length;
    } else {
      out.append("\xEF\xBF\xBD");
      // Skips just the bytes that formed a correct beginning: E2 82 41 has good = 2, so one mark
      // replaces two bytes and 41 is read afresh. A byte that can't start a sequence still
      // advances by 1, or the loop wouldn't end.
      i += good == 0 ? 1 : good;
    }
  }
  return out;
}

std::string hide_secret(std::string_view text, std::string_view secret) {
  if (secret.empty()) return std::string(text);
  std::size_t scalars = 0;
  // Counts code points by skipping continuation bytes, so "éé" counts as 2 although it has four
  // bytes.
  for (unsigned char c : secret)
    if ((c & 0xC0) != 0x80) ++scalars;
  if (scalars < 4) return text == secret ? std::string(kHiddenText) : std::string(text);
  std::string out;
  std::size_t at = 0;
  while (true) {
    const std::size_t found = text.find(secret, at);
    if (found == std::string_view::npos) break;
    out.append(text.substr(at, found - at));
    out.append(kHiddenText);
    // Continues after the match in the source text, so the inserted marker is never searched. The
    // early return for an empty secret guarantees progress here.
    at = found + secret.size();
  }
  out.append(text.substr(at));
  return out;
}

std::string hide_secrets(std::string_view text, const std::vector<std::string>& secrets) {
  std::string current(text);
  // hide_secret returns a new string, so its view of current stays valid until the assignment.
  for (const auto& secret : secrets) current = hide_secret(current, secret);
  return current;
}

}  // namespace talvick::core
