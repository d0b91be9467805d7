/*
 * Handles UTF-8 text by code point and runs ICU patterns over it. Trimming, counting, cutting and
 * word tests walk the bytes with next_char and prev_char, while pattern searches convert the text
 * to UTF-16 and matches_of maps the results back to byte offsets. The fixed patterns are compiled
 * together on first use, and replace_matches compiles its own on each call. A pattern that does
 * not compile behaves as one that matches nothing. Lengths pass through int32_t, so a text has to
 * fit in that range.
 */
#include "pipelines/planner/text.h"

#include <unicode/locid.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>

namespace talvick::pipelines::planner {
namespace {

// The code point at `i` and the offset after it; a broken sequence counts as one U+FFFD.
UChar32 next_char(std::string_view text, std::size_t& i) {
  // Needs `i` below the text's size. U8_NEXT moves at least one byte even over a broken sequence,
  // which is what lets the calling loops end, and it reports such a sequence as a negative value.
  UChar32 c = 0;
  auto pos = static_cast<int32_t>(i);
  U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), pos, static_cast<int32_t>(text.size()),
          c);
  i = static_cast<std::size_t>(pos);
  return c < 0 ? 0xFFFD : c;
}

// The code point that ends just before `end`.
UChar32 prev_char(std::string_view text, std::size_t end) {
  // Needs `end` above zero. Bytes of the form 10xxxxxx continue a character, so the walk goes back
  // past them to the lead byte: for "é" (C3 A9) it passes A9 and stops at C3.
  std::size_t start = end;
  while (start > 0) {
    --start;
    if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) break;
  }
  std::size_t i = start;
  return next_char(text, i);
}

// An underscore is no word character here, unlike \w, so "foo" stands as a whole word in
// "foo_bar". Beyond ASCII, anything with a numeric value counts, such as "½".
bool word_char(UChar32 c) {
  if (c < 128) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  if (c < 170) return false;
  return u_isUAlphabetic(c) || u_getNumericValue(c) != U_NO_NUMERIC_VALUE;
}

icu::UnicodeString unicode(std::string_view text) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string utf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

// The order must follow PlannerPattern, because pattern() uses the enum value as the index.
constexpr std::array<std::string_view, 5> kPatterns{
    // "a.m." and "p.m." end in a full stop, after which \b can never hold, so the word boundary
    // follows only the letter forms.
    R"(\b\d{1,2}[:.]\d{2}\b|\b\d{1,2}\s*(?:(?:am|pm|h)\b|a\.m\.|p\.m\.)|\bat \d{1,2}\b)",
    R"(https?://[^\s"'<>]+)",
    R"([\w.+-]+@[\w-]+(\.[\w-]+)+)",
    R"((?i)\b(?:https?://)?(?:[a-z0-9-]+\.)+[a-z]{2,}(?:/[^\s]*)?)",
    R"(\{\{\s*([A-Za-z_][\w.]*)\s*\}\})",
};

std::unique_ptr<icu::RegexPattern> compile(std::string_view source) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError parse{};
  std::unique_ptr<icu::RegexPattern> re(
      icu::RegexPattern::compile(unicode(source), 0, parse, status));
  if (U_FAILURE(status)) return nullptr;
  return re;
}

const icu::RegexPattern* pattern(PlannerPattern which) {
  static std::once_flag once;
  static std::array<std::unique_ptr<icu::RegexPattern>, kPatterns.size()> compiled;
  // Threads that arrive during the first call wait for it, and afterwards the array is only read.
  // The state of a search lives in the matcher made for each call, so the compiled patterns can be
  // shared.
  std::call_once(once, [] {
    for (std::size_t i = 0; i < kPatterns.size(); ++i) compiled[i] = compile(kPatterns[i]);
  });
  return compiled[static_cast<std::size_t>(which)].get();
}

std::vector<PatternMatch> matches_of(const icu::RegexPattern* re, std::string_view text) {
  std::vector<PatternMatch> out;
  if (!re) return out;
  // The matcher refers to this string without copying it, so the string has to outlive the
  // matcher.
  const icu::UnicodeString input = unicode(text);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> m(re->matcher(input, status));
  if (U_FAILURE(status)) return out;
  // UTF-16 offsets are turned into byte offsets by counting the text before them.
  int32_t last16 = 0;
  std::size_t last8 = 0;
  // Positions must not decrease between calls, since each call converts only the stretch after the
  // previous one. In "é at 7" the match "at 7" starts at UTF-16 offset 2 but byte 3, because "é"
  // is one unit and two bytes.
  const auto to_bytes = [&](int32_t at) {
    last8 += utf8(icu::UnicodeString(input, last16, at - last16)).size();
    last16 = at;
    return last8;
  };
  while (m->find(status) && U_SUCCESS(status)) {
    PatternMatch match;
    const int32_t start = m->start(status);
    const int32_t end = m->end(status);
    match.begin = to_bytes(start);
    match.end = to_bytes(end);
    match.text = std::string(text.substr(match.begin, match.end - match.begin));
    // Asking for group 1 of a pattern without groups would set an error in `status` and end the
    // loop after the first match.
    if (m->groupCount() >= 1) match.group = utf8(m->group(1, status));
    out.push_back(std::move(match));
  }
  return out;
}

}  // namespace

// The result is a view into `text` and is valid only as long as that text is. Text made of white
// space alone gives an empty view.
std::string_view trim_text(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t i = begin;
    if (!u_isUWhiteSpace(next_char(text, i))) break;
    begin = i;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const UChar32 c = prev_char(text, end);
    if (!u_isUWhiteSpace(c)) break;
    // White space can take several bytes, for example two for a no-break space, so the end moves
    // back by the encoded length.
    end -= static_cast<std::size_t>(U8_LENGTH(c));
  }
  return text.substr(begin, end - begin);
}

// The root locale keeps the result independent of the machine's language; under Turkish rules "I"
// would become a dotless "ı".
std::string lower_text(std::string_view text) { return utf8(unicode(text).toLower(icu::Locale::getRoot())); }

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) next_char(text, i);
  return n;
}

std::string cut_text(std::string_view text, std::size_t limit) {
  const std::string_view trimmed = trim_text(text);
  std::size_t i = 0;
  std::size_t n = 0;
  while (i < trimmed.size() && n < limit) {
    next_char(trimmed, i);
    ++n;
  }
  // Reaching the end means that nothing was left out. With a limit of 3, "abc" comes back whole
  // and "abcd" becomes "abc…", so a cut text has one character more than the limit.
  if (i >= trimmed.size()) return std::string(trimmed);
  return std::string(trimmed.substr(0, i)) + "…";
}

std::string first_sentence(std::string_view text) {
  // The space is part of the search, so the point in "3.5 kg" ends nothing. For "Hi. Bye" the stop
  // is at 2 and the first 3 bytes, "Hi.", are kept.
  const auto stop = text.find(". ");
  return cut_text(stop == std::string_view::npos ? text : text.substr(0, stop + 1), 160);
}

std::vector<std::string> unique_texts(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const auto& t : texts)
    if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
  return out;
}

void dedup_texts(std::vector<std::string>& texts) {
  // Only neighbours are compared: a, a, b, a becomes a, b, a. A sorted list therefore loses all
  // its repeats.
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
}

bool mentions_whole_word(std::string_view text, const std::vector<std::string_view>& words) {
  for (const auto word : words) {
    // An empty word would be found at every position.
    if (word.empty()) continue;
    for (std::size_t at = text.find(word); at != std::string_view::npos;
         at = text.find(word, at + word.size())) {
      // The start and the end of the text count as boundaries. In "concat cat" the first "cat"
      // fails on the "n" before it, and the search goes on to the second, which passes.
      const bool before_ok = at == 0 || !word_char(prev_char(text, at));
      std::size_t after = at + word.size();
      const bool after_ok = after >= text.size() || !word_char(next_char(text, after));
      if (before_ok && after_ok) return true;
    }
  }
  return false;
}

bool mentions_whole_word(std::string_view text, std::initializer_list<std::string_view> words) {
  return mentions_whole_word(text, std::vector<std::string_view>(words));
}

bool has_letter_or_digit(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const UChar32 c = next_char(text, i);
    if (u_isUAlphabetic(c) || u_isdigit(c) || u_getNumericValue(c) != U_NO_NUMERIC_VALUE) return true;
  }
  return false;
}

bool not_in_request(std::string_view request, std::string_view match) {
  while (!match.empty() && (match.back() == ')' || match.back() == ',' || match.back() == '.'))
    match.remove_suffix(1);
  // The comparison is case-sensitive. A match made only of the stripped marks is empty by now,
  // which is found in any request, so the answer is false.
  return request.find(match) == std::string_view::npos;
}

std::string capitalize_ascii_first(std::string text) {
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 32);
  return text;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // An empty `from` would match at every position and the loop would not end.
  if (from.empty()) return text;
  // The search resumes after the inserted text, so replacing "a" with "aa" does not find its own
  // output again.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

std::vector<PatternMatch> find_matches(PlannerPattern which, std::string_view text) {
  return matches_of(pattern(which), text);
}

bool pattern_found(PlannerPattern which, std::string_view text) {
  const auto* re = pattern(which);
  if (!re) return false;
  const icu::UnicodeString input = unicode(text);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> m(re->matcher(input, status));
  return U_SUCCESS(status) && m->find(status);
}

std::vector<std::string> placeholder_names(std::string_view text) {
  std::vector<std::string> names;
  for (auto& m : find_matches(PlannerPattern::Placeholder, text)) names.push_back(std::move(m.group));
  return names;
}

std::string replace_matches(std::string_view source, std::string_view text,
                            std::string_view replacement) {
  // A pattern that does not compile leaves the text as it was.
  const auto re = compile(source);
  if (!re) return std::string(text);
  std::string out;
  std::size_t at = 0;
  for (const auto& m : matches_of(re.get(), text)) {
    out.append(text.substr(at, m.begin - at));
    // Appended as it stands, so "$1" in the replacement is not expanded to a group.
    out.append(replacement);
    at = m.end;
  }
  out.append(text.substr(at));
  return out;
}

std::string quote_pattern(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (std::string_view(R"(\^$.|?*+()[]{}-/)").find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace talvick::pipelines::planner
