// Small text helpers for the texts the user reads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace talvick::core {

// A duration rounded up to whole seconds: "45 s", "2 min", "2 min 5 s", "1 h", "1 h 30 min".
[[nodiscard]] std::string duration_text(std::uint64_t ms);

// A value in curly quotes: “value”.
[[nodiscard]] std::string curly_quoted(std::string_view text);

// A server's own text as the user sees it: its first non-empty line, trimmed, at most 200
// characters (code points, never a split UTF-8 sequence).
[[nodiscard]] std::string first_line_200(std::string_view text);

// At most `max_chars` code points of `text`, never cutting a UTF-8 sequence.
[[nodiscard]] std::string truncate_chars(std::string_view text, std::size_t max_chars);
// The same, with "…" after it when something was cut (so at most `max_chars` + 1 code points).
[[nodiscard]] std::string truncate_marked(std::string_view text, std::size_t max_chars);

// White space (ASCII and Unicode's ASCII-range spaces) trimmed at both ends.
[[nodiscard]] std::string_view trim(std::string_view text);

[[nodiscard]] bool is_valid_utf8(std::string_view text);
// The code point of UTF-8 at byte `i` of `text` and its length in bytes; a stray byte reads as
// U+FFFD, one byte long.
[[nodiscard]] std::pair<char32_t, std::size_t> decode_utf8(std::string_view text, std::size_t i);
// The text with every maximal broken UTF-8 sequence replaced by one U+FFFD (as a browser decodes
// it); valid text comes back unchanged.
[[nodiscard]] std::string valid_utf8(std::string_view text);

// Lower-case hexadecimal of the bytes, two digits each.
[[nodiscard]] std::string to_hex(std::string_view bytes);

[[nodiscard]] bool starts_with(std::string_view text, std::string_view prefix);
[[nodiscard]] bool iequals_ascii(std::string_view a, std::string_view b);

// What a secret is replaced with wherever a text could show it.
inline constexpr std::string_view kHiddenText = "‹hidden›";
// The text with one secret replaced by kHiddenText: a secret of four or more characters wherever
// it occurs (left to right, no overlap), a shorter one only when it is the whole text (a short
// one would otherwise eat ordinary words).
[[nodiscard]] std::string hide_secret(std::string_view text, std::string_view secret);
// The text with every secret hidden as hide_secret does; empty secrets hide nothing.
[[nodiscard]] std::string hide_secrets(std::string_view text,
                                       const std::vector<std::string>& secrets);

}  // namespace talvick::core
