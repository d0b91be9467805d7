// The text helpers every planner and Ask text goes through: trimming and cutting by characters,
// first sentences, whole-word tests, the address and time patterns the plan checks compare with
// the user's request, and the `{{field}}` placeholder pattern.
//
// Patterns use Unicode classes (\w, \d, \s and \b follow Unicode) and are compiled once per
// process, on first use, from any thread.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace talvick::pipelines::planner {

// Unicode white space trimmed at both ends.
[[nodiscard]] std::string_view trim_text(std::string_view text);
// Full Unicode lower case.
[[nodiscard]] std::string lower_text(std::string_view text);
// ASCII lower case only.
[[nodiscard]] std::string lower_ascii(std::string_view text);
// How many characters (code points) the text has.
[[nodiscard]] std::size_t char_count(std::string_view text);
// The trimmed text, or its first `limit` characters followed by "…" when it is longer.
[[nodiscard]] std::string cut_text(std::string_view text, std::size_t limit);
// Up to and including the first "." directly followed by a space (the whole text without one),
// cut to 160 characters.
[[nodiscard]] std::string first_sentence(std::string_view text);
// The texts without repeats, the first of each kept, in order.
[[nodiscard]] std::vector<std::string> unique_texts(const std::vector<std::string>& texts);
// Removes every text equal to the one before it.
void dedup_texts(std::vector<std::string>& texts);
// Whether one of the words occurs with neither a letter nor a digit (Unicode ones from U+00AA
// on) right before or after it.
[[nodiscard]] bool mentions_whole_word(std::string_view text,
                                       std::initializer_list<std::string_view> words);
[[nodiscard]] bool mentions_whole_word(std::string_view text,
                                       const std::vector<std::string_view>& words);
// A letter or a digit anywhere (Unicode ones count).
[[nodiscard]] bool has_letter_or_digit(std::string_view text);
// The match without its trailing ")", "," and "." is not a substring of the request.
[[nodiscard]] bool not_in_request(std::string_view request, std::string_view match);
// The first character upper-cased when it is ASCII.
[[nodiscard]] std::string capitalize_ascii_first(std::string text);
// `text` with every occurrence of `from` replaced by `to`.
[[nodiscard]] std::string replace_all(std::string text, std::string_view from, std::string_view to);

enum class PlannerPattern {
  TimeOfDay,     // 7:30, 7.30, 7 pm, 7 a.m., 18h, at 7
  WebAddress,    // https?://[^\s"'<>]+
  EmailAddress,  // [\w.+-]+@[\w-]+(\.[\w-]+)+
  Domain,        // (?i)\b(?:https?://)?(?:[a-z0-9-]+\.)+[a-z]{2,}(?:/[^\s]*)?
  Placeholder,   // \{\{\s*([A-Za-z_][\w.]*)\s*\}\}, group 1 the field name
};

struct PatternMatch {
  std::size_t begin = 0;  // byte offsets into the text
  std::size_t end = 0;
  std::string text;
  std::string group;  // the first group, when the pattern has one
};

[[nodiscard]] std::vector<PatternMatch> find_matches(PlannerPattern pattern, std::string_view text);
[[nodiscard]] bool pattern_found(PlannerPattern pattern, std::string_view text);
// The placeholder names of `text`, in order, repeats kept.
[[nodiscard]] std::vector<std::string> placeholder_names(std::string_view text);
// Every match of `pattern` (compiled for this call) replaced by the literal `replacement`.
[[nodiscard]] std::string replace_matches(std::string_view pattern, std::string_view text,
                                          std::string_view replacement);
// A text quoted so that a pattern matches it literally.
[[nodiscard]] std::string quote_pattern(std::string_view text);

}  // namespace talvick::pipelines::planner
