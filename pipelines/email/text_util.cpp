/*
 * Trims, counts, cuts and splits text by Unicode characters, with a few plain ASCII helpers beside
 * them. The Unicode functions walk the text with core::decode_utf8, which gives a character and
 * its length in bytes, so cuts fall between characters. Functions that return string views point
 * into the caller's text, which must outlive the result.
 */
#include "pipelines/email/text_util.h"

#include "core/text.h"

namespace talvick::pipelines::email {

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto [c, n] = core::decode_utf8(text, begin);
    if (!is_unicode_space(c)) break;
    begin += n;
  }
  // Scans forward, moving end past each character that isn't a space. For "a b " end goes from 1
  // to 3, so the inner space stays and the last one goes. Text of spaces alone leaves end equal to
  // begin, giving an empty view.
  std::size_t end = begin;
  for (std::size_t i = begin; i < text.size();) {
    auto [c, n] = core::decode_utf8(text, i);
    i += n;
    if (!is_unicode_space(c)) end = i;
  }
  return text.substr(begin, end - begin);
}

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) i += core::decode_utf8(text, i).second;
  return count;
}

std::string_view first_chars(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < count && i < text.size(); ++k) i += core::decode_utf8(text, i).second;
  return text.substr(0, i);
}

std::vector<std::string_view> unicode_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = std::string_view::npos;
  std::size_t i = 0;
  while (i < text.size()) {
    auto [c, n] = core::decode_utf8(text, i);
    if (is_unicode_space(c)) {
      if (start != std::string_view::npos) words.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += n;
  }
  // A word that runs to the end of the text has no space after it to close it in the loop.
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string comma_joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& t : texts) {
    // The separator depends on what was joined so far, so leading empty texts add none: "" and "a"
    // give "a", while "a" and "" give "a, ".
    if (!out.empty()) out += ", ";
    out += t;
  }
  return out;
}

std::string_view trim_ascii(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const auto b = text.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  const auto e = text.find_last_not_of(kSpace);
  return text.substr(b, e - b + 1);
}

}  // namespace talvick::pipelines::email
