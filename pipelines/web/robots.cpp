/*
 * Reads robots.txt into the rules that apply to this program and decides whether a path may be
 * fetched. parse_robots keeps one list for groups that name the program and one for "*" groups,
 * and returns the first if the file names the program at all. robots_path_match then lets the
 * longest matching pattern decide. Patterns and paths both go through robots_normalize, so
 * different spellings of one address compare equal.
 */
#include "pipelines/web/robots.h"

#include <cstdint>
#include <optional>

#include "core/text.h"
#include "pipelines/web/ascii.h"

namespace talvick::pipelines::web {
namespace {


void append_escaped(std::string& out, unsigned char byte) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[byte >> 4];
  out += kHex[byte & 15];
}

bool is_unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

using core::trim;


// Whether the pattern (with "*" wildcards) matches the text from its start; `whole` asks for the
// whole text. Linear in pattern × text with the usual greedy back-off.
bool wildcard_match(std::string_view pattern, std::string_view text, bool whole) {
  // star_p is the last "*" seen and star_t the text position up to which it has swallowed. On a
  // mismatch the star takes one more character and matching resumes after it: "/a*b" on "/axb"
  // fails at x, the star takes x, and b then matches.
  std::size_t p = 0, t = 0;
  std::optional<std::size_t> star_p;
  std::size_t star_t = 0;
  while (true) {
    if (p == pattern.size()) {
      if (!whole || t == text.size()) return true;
    } else if (pattern[p] == '*') {
      star_p = p++;
      star_t = t;
      continue;
    } else if (t < text.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
      continue;
    }
    // Also reached when the pattern is used up but the whole text was asked for: the star then
    // looks for a later match. star_t grows each time, so the loop ends.
    if (!star_p || star_t >= text.size()) return false;
    p = *star_p + 1;
    t = ++star_t;
  }
}

}  // namespace

// "%7E" becomes "~", "%2f" becomes "%2F" and a space becomes "%20". An escaped "%2A" stays
// escaped, so it never turns into a wildcard.
std::string robots_normalize(std::string_view text, Wildcards wildcards) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '%') {
      const int hi = i + 1 < text.size() ? hex_digit_value(text[i + 1]) : -1;
      const int lo = i + 2 < text.size() ? hex_digit_value(text[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        // Only the percent sign is consumed; what follows is read as ordinary characters, so "%zz"
        // gives "%25zz".
        out += "%25";
        continue;
      }
      const auto byte = static_cast<unsigned char>(hi * 16 + lo);
      if (is_unreserved(byte)) {
        out += static_cast<char>(byte);
      } else {
        append_escaped(out, byte);
      }
      i += 2;
    } else if (c == '$' || c == '*') {
      // Patterns keep these as operators; in a path they are plain characters and are escaped, so
      // they can't be taken for wildcards.
      if (wildcards == Wildcards::Keep) {
        out += static_cast<char>(c);
      } else {
        append_escaped(out, c);
      }
    } else if (c >= '!' && c <= '~') {
      out += static_cast<char>(c);
    } else {
      append_escaped(out, c);
    }
  }
  return out;
}

std::vector<RobotsRule> parse_robots(std::string_view text) {
  struct Agent {
    bool ours = false;
    bool everyone = false;
  };
  std::vector<Agent> group;
  bool group_had_rule = false;
  bool file_names_us = false;
  bool file_has_everyone = false;
  std::vector<RobotsRule> ours, everyones;

  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    std::string_view line =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    start = end == std::string_view::npos ? text.size() + 1 : end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    line = trim(line);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string key = ascii_lower(trim(line.substr(0, colon)));
    const std::string_view value = trim(line.substr(colon + 1));
    if (key == "user-agent") {
      // User-agent lines in a row share one group; the first one after a rule starts a new group.
      if (group_had_rule) {
        group.clear();
        group_had_rule = false;
      }
      std::size_t n = 0;
      while (n < value.size()) {
        const char c = value[n];
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_') {
          ++n;
        } else {
          break;
        }
      }
      // The name ends at the first character that isn't a letter, "-" or "_", so "Talvick/2"
      // counts as ours. For "*" it is empty and only `everyone` is set.
      Agent agent{ascii_lower(value.substr(0, n)) == "talvick", value == "*"};
      file_names_us = file_names_us || agent.ours;
      file_has_everyone = file_has_everyone || agent.everyone;
      group.push_back(agent);
    } else if (key == "allow" || key == "disallow") {
      if (group.empty()) continue;
      group_had_rule = true;
      // An empty value restricts nothing and adds no rule, but it has already marked the group as
      // having one, so the next user-agent line still starts afresh.
      if (value.empty()) continue;
      RobotsRule rule{robots_normalize(value, Wildcards::Keep), key == "allow"};
      bool for_us = false, for_everyone = false;
      for (const auto& a : group) {
        for_us = for_us || a.ours;
        for_everyone = for_everyone || a.everyone;
      }
      if (for_us) ours.push_back(rule);
      if (for_everyone) everyones.push_back(std::move(rule));
    }
  }
  // A group that names us replaces the "*" rules even when it holds no rules of its own.
  if (file_names_us) return ours;
  if (file_has_everyone) return everyones;
  return {};
}

bool robots_path_match(const RobotsRules& rules, std::string_view path) {
  if (std::holds_alternative<AllowAll>(rules)) return true;
  if (std::holds_alternative<DisallowAll>(rules)) return path == "/robots.txt";
  if (path == "/robots.txt") return true;
  const std::string normal = robots_normalize(path, Wildcards::Encode);
  std::size_t best = 0;
  bool matched = false, allowed = true;
  for (const auto& rule : std::get<std::vector<RobotsRule>>(rules)) {
    std::string_view pattern = rule.pattern;
    const bool anchored = pattern.ends_with('$');
    if (anchored) pattern.remove_suffix(1);
    if (!wildcard_match(pattern, normal, anchored)) continue;
    const std::size_t length = rule.pattern.size();
    // With "Disallow: /a" and "Allow: /a/b", the path "/a/b/c" matches both, and length 4 beats 2,
    // so it is allowed. On equal length Allow wins, whatever the order. With no match the path
    // stays allowed.
    if (!matched || length > best) {
      matched = true;
      best = length;
      allowed = rule.allow;
    } else if (length == best && rule.allow) {
      allowed = true;
    }
  }
  return allowed;
}

}  // namespace talvick::pipelines::web
