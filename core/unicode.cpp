/*
 * Lower-cases, case-folds and trims UTF-8 text and tests it for white space with ICU. The two case
 * mappings go through a UTF-16 icu::UnicodeString and back, so their results are new strings. The
 * two white space functions walk the bytes in place, and trimming returns a view into the caller's
 * text, valid only as long as that text.
 */
#include "core/unicode.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstdint>

#include "core/text.h"

namespace talvick::core {

namespace {

icu::UnicodeString from_utf8(std::string_view text) {
  return icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
}

std::string to_utf8(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

}  // namespace

std::string to_lower(std::string_view text) {
  auto s = from_utf8(text);
  s.toLower(icu::Locale::getRoot());
  return to_utf8(s);
}

std::string case_fold(std::string_view text) {
  auto s = from_utf8(text);
  s.foldCase();
  return to_utf8(s);
}

bool has_white_space(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t at = 0; at < length;) {
    UChar32 c = 0;
    // U8_NEXT moves `at` past the character, which is why the loop has no step of its own; it sets
    // c negative for an ill-formed sequence.
    U8_NEXT(bytes, at, length, c);
    if (c >= 0 && u_isUWhiteSpace(c)) return true;
  }
  return false;
}

std::string_view trim_white_space(std::string_view text) {
  // Printable ASCII at both ends is no white space, and a last byte below 0x80 ends a whole
  // character: nothing to trim, and no character to look at.
  const auto plain = [](char c) { return c > ' ' && c < 0x7F; };
  if (!text.empty() && plain(text.front()) && plain(text.back())) return text;
  const auto white = [](char32_t c) {
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE) != 0;
  };
  std::size_t start = 0;
  while (start < text.size()) {
    auto [c, length] = decode_utf8(text, start);
    if (!white(c)) break;
    start += length;
  }
  // `end` follows the last character that is not white, so inner spaces stay: " a b " gives start
  // 1, end 4 and "a b".
  std::size_t end = start;
  for (std::size_t i = start; i < text.size();) {
    auto [c, length] = decode_utf8(text, i);
    i += length;
    if (!white(c)) end = i;
  }
  return text.substr(start, end - start);
}

}  // namespace talvick::core
