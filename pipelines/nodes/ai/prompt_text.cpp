/*
 * Turns one pipeline item, held as JSON, into the plain text that goes into an AI prompt. The
 * item's shape, meaning which keys it has, selects a layout for pushes, comments, Slack messages,
 * mail or files, and an object of no known shape is written out as JSON. Small readers supply the
 * fields and yield null, empty or no value when one is missing or of another type, so incomplete
 * items still produce text. The finished text is cut to kPromptChars characters, and only then are
 * its closing material tags broken up.
 */
#include "pipelines/nodes/ai/ai.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/text.h"
#include "pipelines/store/template.h"

namespace talvick::pipelines::nodes::ai {
namespace {

using store::trim_unicode_space;

bool has(const Json& item, std::string_view key) { return item.contains(key); }

// The member, or null when it is missing (or the value is no object).
const Json& member(const Json& item, std::string_view key) {
  // Static, because the function returns a reference: the null must outlive the call, and callers
  // bind the result to a const reference of their own.
  static const Json kNull;
  if (!item.is_object()) return kNull;
  auto it = item.find(key);
  return it == item.end() ? kNull : *it;
}

// A member's text: its value when it is a string, else empty.
std::string_view text_of(const Json& item, std::string_view key) {
  if (!item.is_object()) return {};
  auto it = item.find(key);
  if (it == item.end() || !it->is_string()) return {};
  // The view points into the item's own string, so it is valid only while the item lives and stays
  // unchanged.
  return it->get_ref<const std::string&>();
}

// A non-negative integer written without a fraction; anything else counts as absent.
std::optional<std::uint64_t> whole_number(const Json& item, std::string_view key) {
  if (!item.is_object()) return std::nullopt;
  auto it = item.find(key);
  if (it == item.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // Signed storage can still hold a value of zero or more, which counts. -1 and 3.0 both come out
  // as absent.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

// The first ten bytes when they end on a character boundary and more follow, else the text.
std::string_view date_cut(std::string_view text) {
  // A byte of the form 10xxxxxx at index 10 continues a character that began earlier, and cutting
  // there would split it, so the text is then left whole. A text of exactly ten bytes also comes
  // back as it is.
  if (text.size() > 10 && (static_cast<unsigned char>(text[10]) & 0xC0) != 0x80)
    return text.substr(0, 10);
  return text;
}

// Lines split at line feeds, each without one carriage return at its end.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The result has at least one entry, even for empty text, and push_commit relies on that when it
  // calls front(). "a\r\nb" gives "a" and "b"; "a\n" gives "a" and an empty line.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find('\n', start);
    std::string_view line =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Sign-off, co-author and review lines and change ids: "Key-By: …", "Change-Id: …".
bool is_trailer(std::string_view line) {
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string key;
  for (char c : line.substr(0, colon)) {
    // A space or tab before the colon marks ordinary prose, so "Note that: x" is kept while
    // "Reviewed-by: x" is dropped.
    if (c == ' ' || c == '\t') return false;
    key.push_back(ascii_lower(c));
  }
  return key.ends_with("-by") || key == "change-id";
}

// The first message line becomes the bullet with author and day, and is not tested for being a
// trailer. Later lines are indented below it, without blank lines and trailers.
void push_commit(std::string& out, const Json& commit) {
  const std::string_view message = text_of(commit, "message");
  std::vector<std::string_view> lines = split_lines(message);
  fmt::format_to(std::back_inserter(out), "- {} ({}, {})\n", trim_unicode_space(lines.front()),
                 text_of(commit, "author"), date_cut(text_of(commit, "at")));
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = trim_unicode_space(lines[i]);
    if (line.empty() || is_trailer(line)) continue;
    fmt::format_to(std::back_inserter(out), "  {}\n", line);
  }
}

void push_files(std::string& out, const Json& files) {
  auto names = files.find("names");
  if (names == files.end() || !names->is_array()) return;
  std::vector<std::string_view> shown;
  bool any = false;
  for (const Json& name : *names) {
    if (!name.is_string()) continue;
    any = true;
    // At most 30 names are listed; the rest show up only through the "changed" total below.
    if (shown.size() < 30) shown.push_back(name.get_ref<const std::string&>());
  }
  if (!any) return;
  const std::uint64_t changed = whole_number(files, "changed").value_or(0);
  fmt::format_to(std::back_inserter(out), "Changed files ({}; {} added, {} removed): {}", changed,
                 whole_number(files, "added").value_or(0),
                 whole_number(files, "removed").value_or(0), fmt::join(shown, ", "));
  // The remainder comes from the item's total, not from the length of the name list: 40 changed
  // with 35 names prints 30 and "and 10 more". The comparison also keeps the unsigned subtraction
  // from wrapping when "changed" is missing and counts as 0.
  if (changed > shown.size()) fmt::format_to(std::back_inserter(out), " and {} more", changed - shown.size());
  if (auto newest = whole_number(files, "fromNewest"))
    fmt::format_to(std::back_inserter(out), " (in the newest {} commits)", *newest);
  out += '\n';
}

// Expects an object, which document() has checked, since it calls find on the item directly. The
// diff goes last because its share is whatever the parts before it leave of kPromptChars.
std::string push_document(const Json& item) {
  std::vector<const Json*> commits;
  if (const Json& list = member(item, "commits"); list.is_array())
    for (const Json& c : list) commits.push_back(&c);
  std::vector<std::string_view> pushers;
  if (auto it = item.find("pushers"); it != item.end() && it->is_array())
    for (const Json& p : *it)
      if (p.is_string()) pushers.push_back(p.get_ref<const std::string&>());

  std::string out = fmt::format("Commits pushed to {} ({})", text_of(item, "repo"),
                                text_of(item, "branch"));
  if (!pushers.empty()) fmt::format_to(std::back_inserter(out), " by {}", fmt::join(pushers, ", "));
  std::string_view from, to;
  if (!commits.empty()) {
    // The range is taken from the first and last entries as they stand, with no sorting, so the
    // list has to arrive in time order.
    from = date_cut(text_of(*commits.front(), "at"));
    to = date_cut(text_of(*commits.back(), "at"));
  } else if (const Json& pushes = member(item, "pushes"); pushes.is_array() && !pushes.empty()) {
    // With no commits listed, the pushes themselves supply the dates.
    from = date_cut(text_of(pushes.front(), "at"));
    to = date_cut(text_of(pushes.back(), "at"));
  }
  if (!from.empty()) {
    if (to == from) fmt::format_to(std::back_inserter(out), " on {}", from);
    else fmt::format_to(std::back_inserter(out), " between {} and {}", from, to);
  }
  out += ":\n";
  for (const Json* commit : commits) push_commit(out, *commit);
  if (auto count = whole_number(item, "commitCount"); count && *count > commits.size())
    fmt::format_to(std::back_inserter(out), "(The newest {} of {} commits.)\n", commits.size(), *count);
  if (commits.empty()) out += "(GitHub couldn't list these commits.)\n";
  if (auto replaced = whole_number(item, "replaced"); replaced && *replaced >= 1)
    fmt::format_to(std::back_inserter(out), "A force push replaced {} earlier commit{}.\n", *replaced,
                   *replaced == 1 ? "" : "s");
  if (const Json& more = member(item, "more"); more.is_object())
    if (auto text = more.find("text"); text != more.end() && text->is_string())
      fmt::format_to(std::back_inserter(out), "{}\n", text->get_ref<const std::string&>());
  if (const Json& files = member(item, "files"); files.is_object()) push_files(out, files);
  if (const Json& diff = member(item, "diff"); diff.is_string() && !diff.get_ref<const std::string&>().empty()) {
    const std::string& text = diff.get_ref<const std::string&>();
    // Measured before the heading is added, so the reserve taken off below has to cover both the
    // heading and the closing note.
    std::size_t written = char_count(out);
    std::size_t budget = written >= kPromptChars ? 0 : kPromptChars - written;
    // The heading takes 15 characters and the note 39, 54 together, so 60 leaves room for both and
    // the final cut in item_to_prompt_text doesn't clip the note. With 11,940 or more of 12,000
    // already written the budget is 0, and only heading and note follow. Lengthening either text
    // means checking this number again.
    budget = budget >= 60 ? budget - 60 : 0;
    out += "\nCode changes:\n";
    if (char_count(text) > budget) {
      out += core::truncate_chars(text, budget);
      out += "\n(The rest of the code changes is cut.)";
    } else {
      out += text;
    }
  }
  return std::string(trim_unicode_space(out));
}

std::string comment_document(const Json& item) {
  std::string out = fmt::format("File: {}\n", text_of(item, "fileName"));
  if (std::string_view quoted = text_of(item, "quoted"); !quoted.empty())
    fmt::format_to(std::back_inserter(out), "Commented on: \"{}\"\n", quoted);
  // For a reply, the item's own author and text are the reply's, and the comment being answered
  // sits in the nested "comment" object.
  if (text_of(item, "kind") == "reply") {
    const Json& comment = member(item, "comment");
    fmt::format_to(std::back_inserter(out), "Comment by {}: {}\nReply by {}: {}",
                   text_of(comment, "author"), text_of(comment, "text"), text_of(item, "author"),
                   text_of(item, "text"));
  } else {
    fmt::format_to(std::back_inserter(out), "Comment by {}: {}", text_of(item, "author"),
                   text_of(item, "text"));
  }
  return out;
}

// The tests run in order and the first match wins, so an item with both "commentId" and "subject"
// is laid out as a comment. Most of them look only at whether keys are present; a value of the
// wrong type then prints as empty text.
std::string document(const Json& item) {
  if (item.is_null()) return {};
  if (item.is_string()) return item.get<std::string>();
  if (!item.is_object()) return core::to_json_text(item);
  if (has(item, "pushes") && has(item, "commits")) return push_document(item);
  if (has(item, "commentId") && has(item, "text")) return comment_document(item);
  // This shape also needs its value to be a string; otherwise the item goes on to the tests below.
  if (auto t = item.find("transcript"); t != item.end() && t->is_string())
    return fmt::format("Slack channel #{} (oldest first):\n{}", text_of(item, "channelName"),
                       t->get_ref<const std::string&>());
  if (has(item, "channelType") && has(item, "text"))
    return fmt::format("Slack message from {} in #{}:\n{}", text_of(item, "userName"),
                       text_of(item, "channelName"), text_of(item, "text"));
  if (has(item, "subject") && has(item, "text"))
    return fmt::format("From: {}\nTo: {}\nSubject: {}\nDate: {}\n\n{}", text_of(item, "from"),
                       text_of(item, "to"), text_of(item, "subject"), text_of(item, "date"),
                       text_of(item, "text"));
  if (has(item, "path") && has(item, "text"))
    return fmt::format("File: {}\n\n{}", text_of(item, "name"), text_of(item, "text"));
  return core::to_json_text(item);
}

}  // namespace

// Counts the bytes that don't continue a UTF-8 character, so "é", two bytes long, counts as one.
std::size_t char_count(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

std::string defuse_material(std::string text) {
  constexpr std::string_view close = "</material>";
  std::size_t at = 0;
  while ((at = text.find(close, at)) != std::string::npos) {
    // The added space means the tag no longer matches exactly, so the text can't close a material
    // block with it. Each replacement grows the text by one character, hence the step of size plus
    // one to land just after it.
    text.replace(at, close.size(), "</ material>");
    at += close.size() + 1;
  }
  return text;
}

std::string item_to_prompt_text(const Json& item) {
  std::string text = document(item);
  // The cut comes before the tags are broken up, so the result can exceed kPromptChars by one
  // character per tag. For 2,000 closing tags in a row, the cut to 12,000 leaves 1,090 whole ones,
  // and the result has 13,090 characters.
  if (char_count(text) > kPromptChars) text = core::truncate_chars(text, kPromptChars);
  return defuse_material(std::move(text));
}

}  // namespace talvick::pipelines::nodes::ai
