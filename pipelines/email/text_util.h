// Small text helpers of the email module: Unicode white space, character counts and cuts, and
// ASCII case for header names and flags.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace talvick::pipelines::email {

// Unicode's White_Space property.
[[nodiscard]] bool is_unicode_space(char32_t c);
// The text without Unicode white space at either end (bytes that are not UTF-8 are kept).
[[nodiscard]] std::string_view trim_unicode(std::string_view text);
// The number of characters (code points; a stray byte counts as one).
[[nodiscard]] std::size_t char_count(std::string_view text);
// The first `count` characters.
[[nodiscard]] std::string_view first_chars(std::string_view text, std::size_t count);
// The words of the text, cut at every run of Unicode white space.
[[nodiscard]] std::vector<std::string_view> unicode_words(std::string_view text);
[[nodiscard]] std::string ascii_lower(std::string_view text);
// The texts joined by ", ".
[[nodiscard]] std::string comma_joined(const std::vector<std::string>& texts);
// The text with ASCII white space at both ends removed.
[[nodiscard]] std::string_view trim_ascii(std::string_view text);

}  // namespace talvick::pipelines::email
