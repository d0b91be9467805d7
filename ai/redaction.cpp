/*
 * Replaces file paths, the computer's name and the user's name in a text with fixed tokens, and
 * records which kinds were found. The names and home directory come from environment variables and
 * the platform's host name; a value that fails the checks is left empty and its pass is skipped.
 * Paths are found word by word, judged by their form or the home prefix. Names are searched in a
 * lower-cased copy whose offset tables lead back to the original, so text outside a match keeps
 * its case and bytes.
 */
#include "ai/redaction.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "core/text.h"
#include "core/unicode.h"
#include "platform/computer_name.h"

namespace talvick::ai {
namespace {

constexpr std::string_view kPathToken = "[path]";
constexpr std::string_view kComputerToken = "[computer]";
constexpr std::string_view kUserToken = "[user]";

// Unicode white space (the White_Space property).
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

bool is_opening(char c) {
  return c == '"' || c == '\'' || c == '`' || c == '(' || c == '[' || c == '{' || c == '<';
}
bool is_closing(char c) {
  return c == '"' || c == '\'' || c == '`' || c == ')' || c == ']' || c == '}' || c == '>' ||
         c == ',' || c == '.' || c == ';' || c == ':' || c == '!' || c == '?';
}

// Decides where a name ends. Underscores and digits belong to a word, so "ada" is not found in
// "ada_1", while a hyphen does not, so it is found in "ada-mac".
bool is_word_char(char32_t c) {
  if (c == U'_') return true;
  if (c < 0x80) return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
  const auto type = u_charType(static_cast<UChar32>(c));
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) ||
         type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Trims first, then counts bytes, not characters. Shorter values are dropped because a name of one
// or two letters could equal an ordinary word and be replaced all over the text.
std::optional<std::string> kept(std::optional<std::string> value) {
  if (!value) return std::nullopt;
  const std::string_view trimmed = core::trim_white_space(*value);
  if (trimmed.size() < 3) return std::nullopt;
  return std::string(trimmed);
}

// A variable that isn't valid UTF-8 counts as unset, so the later steps only compare valid text.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  std::string text(value);
  if (!core::is_valid_utf8(text)) return std::nullopt;
  return text;
}

// Keeps labels unique and in order of first use, so one list can be passed through several calls.
void add_label(std::vector<std::string>& list, std::string_view label) {
  if (std::find(list.begin(), list.end(), label) == list.end()) list.emplace_back(label);
}

bool is_path(std::string_view core, const std::optional<std::string>& home) {
  if (core.size() < 3) return false;
  // Compared case-sensitively. This catches a home with a single segment, such as "/root", which
  // the slash rule below would let through.
  if (home && core.starts_with(*home)) return true;
  // A leading slash needs a second one: "/etc/hosts" is a path, "/etc" is not. For "~/x" the slash
  // after the tilde is itself the one found.
  if ((core.front() == '/' || core.starts_with("~/")) &&
      core.substr(1).find('/') != std::string_view::npos)
    return true;
  const char letter = core[0];
  const bool ascii_letter = (letter >= 'a' && letter <= 'z') || (letter >= 'A' && letter <= 'Z');
  // A drive needs something after its slash: "C:\x" counts, the bare "C:\" has only three bytes
  // and doesn't.
  if (core.size() >= 4 && ascii_letter && core[1] == ':' &&
      (core[2] == '\\' || core[2] == '/'))
    return true;
  return core.starts_with("\\\\");
}

bool is_quote(char c) { return c == '"' || c == '\'' || c == '`'; }

bool write_word(std::string_view word, const std::optional<std::string>& home, std::string& out);

// A word that is no path as a whole but holds quotes (`{"file":"/home/ada/x.log"}`): each piece
// between the quotes is looked at on its own; the quotes stay as they are. True when a piece was
// a path.
bool write_quoted_pieces(std::string_view word, const std::optional<std::string>& home,
                         std::string& out) {
  bool replaced = false;
  std::size_t start = 0;
  // Runs one step past the end so that the piece after the last quote is written too. Pieces hold
  // no quotes, so write_word can't come back here and the recursion stops after one level.
  for (std::size_t at = 0; at <= word.size(); ++at) {
    if (at < word.size() && !is_quote(word[at])) continue;
    const std::string_view piece = word.substr(start, at - start);
    if (!piece.empty()) replaced |= write_word(piece, home, out);
    if (at < word.size()) out.push_back(word[at]);
    start = at + 1;
  }
  return replaced;
}

// Writes one word of the path pass; true when it was a path or held one between quotes.
bool write_word(std::string_view word, const std::optional<std::string>& home, std::string& out) {
  std::size_t prefix = 0;
  while (prefix < word.size() && is_opening(word[prefix])) ++prefix;
  // Nothing but opening characters, or an empty word, which occurs between two white space
  // characters in a row.
  if (prefix == word.size()) {
    out.append(word);
    return false;
  }
  // Brackets and punctuation around the path survive: ("/etc/hosts"). gives a prefix of two
  // characters and three closing ones, and becomes ("[path]").
  std::size_t end = word.size();
  while (end > prefix && is_closing(word[end - 1])) --end;
  const std::string_view core = word.substr(prefix, end - prefix);
  if (!is_path(core, home)) {
    // Passes the whole word, not the core, because nothing has been written yet and the stripped
    // ends must reach the output as well.
    if (std::any_of(core.begin(), core.end(), is_quote)) return write_quoted_pieces(word, home, out);
    out.append(word);
    return false;
  }
  out.append(word.substr(0, prefix));
  out.append(kPathToken);
  out.append(word.substr(end));
  return true;
}

std::string path_pass(std::string_view text, const std::optional<std::string>& home,
                      bool& replaced) {
  std::string out;
  out.reserve(text.size());
  std::size_t word_start = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x80) {
      // ASCII: only tab to carriage return and space are white space.
      if ((byte >= 0x09 && byte <= 0x0D) || byte == 0x20) {
        replaced |= write_word(text.substr(word_start, at - word_start), home, out);
        out.push_back(static_cast<char>(byte));
        word_start = at + 1;
      }
      ++at;
      continue;
    }
    auto [c, n] = core::decode_utf8(text, at);
    if (is_space(c)) {
      replaced |= write_word(text.substr(word_start, at - word_start), home, out);
      out.append(text.substr(at, n));
      word_start = at + n;
    }
    at += n;
  }
  // The last word has no white space behind it to trigger the write.
  replaced |= write_word(text.substr(word_start), home, out);
  return out;
}

// The text lower-cased character by character, with for each lower-cased byte the offset of the
// character of the original it came from, and where the lower-cased characters start.
struct LowerMap {
  std::string lower;
  // ASCII text maps byte to byte: the tables below stay empty.
  bool identity = false;
  // Needed because a lower form can differ in length: the Kelvin sign takes three bytes, its lower
  // form "k" one. For "Éa", lower-cased to "éa", the offsets are 0, 0, 2 and the starts true,
  // false, true.
  std::vector<std::uint32_t> origin;  // per byte of `lower`: its character's offset in the text
  std::vector<bool> starts;           // per byte of `lower`: a character's lower form starts here

  [[nodiscard]] std::size_t origin_of(std::size_t at) const { return identity ? at : origin[at]; }
  [[nodiscard]] bool starts_at(std::size_t at) const { return identity || starts[at]; }
};

void lower_char(std::string_view ch, std::string& out) {
  if (ch.size() == 1) {
    const char c = ch[0];
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    return;
  }
  out.append(core::to_lower(ch));
}

LowerMap lower_map(std::string_view text) {
  LowerMap map;
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    map.identity = true;
    map.lower.assign(text);
    for (char& c : map.lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return map;
  }
  map.lower.reserve(text.size());
  map.origin.reserve(text.size());
  map.starts.reserve(text.size());
  std::string piece;
  for (std::size_t at = 0; at < text.size();) {
    const auto byte = static_cast<unsigned char>(text[at]);
    std::size_t n = 1;
    if (byte >= 0x80) n = core::decode_utf8(text, at).second;
    piece.clear();
    if (n == 1 && byte >= 0x80)
      piece.push_back(static_cast<char>(byte));  // a stray byte stands for itself
    else
      lower_char(text.substr(at, n), piece);
    for (std::size_t i = 0; i < piece.size(); ++i) {
      map.lower.push_back(piece[i]);
      map.origin.push_back(static_cast<std::uint32_t>(at));
      map.starts.push_back(i == 0);
    }
    at += n;
  }
  return map;
}

// The name must be lowered by the same rules as the text, or the byte search would miss equal
// names.
std::string lower_text(std::string_view text) { return lower_map(text).lower; }

// The character of `text` that ends at `offset` / starts at `offset`.
std::optional<char32_t> char_before(std::string_view text, std::size_t offset) {
  if (offset == 0) return std::nullopt;
  // Steps back over continuation bytes, at most four bytes in all. If the character decoded there
  // doesn't end exactly at the offset, the last byte is decoded on its own.
  std::size_t start = offset - 1;
  while (start > 0 && offset - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
    --start;
  auto [c, n] = core::decode_utf8(text, start);
  if (start + n != offset) return core::decode_utf8(text, offset - 1).first;
  return c;
}
std::optional<char32_t> char_at(std::string_view text, std::size_t offset) {
  if (offset >= text.size()) return std::nullopt;
  return core::decode_utf8(text, offset).first;
}

}  // namespace

IdentifyingStrings identifying_strings_from(std::optional<std::string> user,
                                            std::optional<std::string> username,
                                            std::optional<std::string> home,
                                            std::optional<std::string> profile,
                                            std::optional<std::string> host) {
  IdentifyingStrings out;
  // The choice depends on presence alone, before the length check: a user that is set but too
  // short leaves the field empty, and username is not tried.
  out.user = kept(user ? std::move(user) : std::move(username));
  out.home = kept(home ? std::move(home) : std::move(profile));
  if (auto computer = kept(std::move(host))) {
    std::string_view name = *computer;
    while (name.ends_with(".local")) name.remove_suffix(6);
    // The length is checked again because the suffix may have carried it: "ab.local" passes the
    // first check, but only "ab" is left.
    if (name.size() >= 3) out.computer = std::string(name);
  }
  return out;
}

IdentifyingStrings identifying_strings() {
  return identifying_strings_from(env_text("USER"), env_text("USERNAME"), env_text("HOME"),
                                  env_text("USERPROFILE"), platform::computer_host_name());
}

// Replaces the name wherever it stands as a whole word, ignoring case, and returns nothing when no
// match was replaced. With "ada" and the token "[user]", "Ada's adapter" becomes "[user]'s
// adapter": the apostrophe ends the word, the "p" doesn't.
std::optional<std::string> replace_whole_name(std::string_view text, std::string_view name,
                                              std::string_view token) {
  const std::string needle = lower_text(name);
  if (needle.empty() || text.empty()) return std::nullopt;
  const LowerMap map = lower_map(text);
  const std::string_view lower = map.lower;
  std::string out;
  std::size_t copied = 0;  // end of the last replacement in `text`
  bool any = false;
  for (std::size_t from = 0;;) {
    const std::size_t a = lower.find(needle, from);
    if (a == std::string_view::npos) break;
    const std::size_t b = a + needle.size();
    // Only matches that begin and end where characters of the text begin and end.
    if (!map.starts_at(a) || (b < lower.size() && !map.starts_at(b))) {
      // Moves on by one byte only, since a proper match may begin inside the rejected one.
      from = a + 1;
      continue;
    }
    // Set before the word check, so the search also advances when that check skips the match.
    from = b;
    const std::size_t start = map.origin_of(a);
    // A match at the very end has no table entry behind it, so the end of the text stands in.
    const std::size_t end = b < lower.size() ? map.origin_of(b) : text.size();
    const auto before = char_before(text, start);
    const auto after = char_at(text, end);
    if ((before && is_word_char(*before)) || (after && is_word_char(*after))) continue;
    if (!any) out.reserve(text.size());
    any = true;
    out.append(text.substr(copied, start - copied));
    out.append(token);
    copied = end;
  }
  if (!any) return std::nullopt;
  out.append(text.substr(copied));
  return out;
}

// The order matters. Paths go first, while the home directory is still unchanged in the text. The
// computer goes before the user because its name may contain the user's: with "ada-mac" and "ada",
// the reverse order would leave "[user]-mac", which no longer matches the computer.
std::string redact_identifiers(std::string_view text, const IdentifyingStrings& identifying,
                               std::vector<std::string>& redactions) {
  bool paths = false;
  std::string out = path_pass(text, identifying.home, paths);
  if (paths) add_label(redactions, kRedactedPaths);
  if (identifying.computer) {
    if (auto next = replace_whole_name(out, *identifying.computer, kComputerToken)) {
      out = std::move(*next);
      add_label(redactions, kRedactedComputer);
    }
  }
  if (identifying.user) {
    if (auto next = replace_whole_name(out, *identifying.user, kUserToken)) {
      out = std::move(*next);
      add_label(redactions, kRedactedUser);
    }
  }
  return out;
}

}  // namespace talvick::ai
