#include "pipelines/registry/node_ops.h"

#include <algorithm>
#include <cstdint>

#include "core/unicode.h"
#include "core/url.h"
#include "pipelines/store/template.h"

namespace talvick::pipelines::registry {

using core::Json;

std::string text_setting(const core::Json& settings, std::string_view key) {
  if (!settings.is_object()) return {};
  auto it = settings.find(key);
  return it != settings.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void log_step_line(StepLogLines& log, std::string_view text) {
  if (!text.empty()) log.emplace_back(text);
}

std::vector<std::string> empty_setting_problems(const Json& settings,
                                                std::span<const SettingPair> pairs) {
  std::vector<std::string> problems;
  for (const SettingPair& p : pairs) {
    bool filled = false;
    if (settings.is_object()) {
      auto it = settings.find(p.key);
      filled = it != settings.end() && it->is_string() &&
               !store::trim_unicode_space(it->get_ref<const std::string&>()).empty();
    }
    if (!filled) problems.push_back(std::string(p.label) + " is empty");
  }
  return problems;
}

// ---------------------------------------------------------------------------------------------
// Links

std::optional<std::string> https_link_on_hosts(std::string_view text,
                                               std::span<const std::string_view> hosts) {
  auto url = core::parse_url(store::trim_unicode_space(text));
  if (!url || url->scheme != "https" || !url->host || url->port) return std::nullopt;
  if (!url->username.empty() || !url->password.empty()) return std::nullopt;
  // The parser gives the host in lower case, names beyond ASCII in their xn-- form.
  if (std::find(hosts.begin(), hosts.end(), *url->host) == hosts.end()) return std::nullopt;
  return url->text();
}

// ---------------------------------------------------------------------------------------------
// Wildcards

namespace {

// Code points of a UTF-8 text (the lower-casing gives valid UTF-8; anything else is taken as one
// code point per byte so that nothing is lost).
std::u32string code_points(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80           ? 1
                    : (c >> 5) == 0x6  ? 2
                    : (c >> 4) == 0xE  ? 3
                    : (c >> 3) == 0x1E ? 4
                                       : 0;
    if (n == 0 || i + n > s.size()) {
      out.push_back(c);
      ++i;
      continue;
    }
    char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < n; ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += n;
  }
  return out;
}

}  // namespace

bool wildcard_match(std::string_view pattern, std::string_view text) {
  const std::u32string p = code_points(core::to_lower(pattern));
  const std::u32string t = code_points(core::to_lower(text));
  std::size_t pi = 0, ti = 0;
  std::optional<std::size_t> star;
  std::size_t mark = 0;
  while (ti < t.size()) {
    if (pi < p.size() && (p[pi] == U'?' || p[pi] == t[ti])) {
      ++pi;
      ++ti;
    } else if (pi < p.size() && p[pi] == U'*') {
      star = pi;
      mark = ti;
      ++pi;
    } else if (star) {
      pi = *star + 1;
      ++mark;
      ti = mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == U'*') ++pi;
  return pi == p.size();
}

bool matches_any_pattern(std::string_view patterns, std::string_view text) {
  bool any = false;
  std::size_t start = 0;
  while (start <= patterns.size()) {
    std::size_t end = patterns.find_first_of(",;", start);
    if (end == std::string_view::npos) end = patterns.size();
    std::string_view piece = store::trim_unicode_space(patterns.substr(start, end - start));
    if (!piece.empty()) {
      any = true;
      if (wildcard_match(piece, text)) return true;
    }
    start = end + 1;
  }
  return !any;
}

}  // namespace talvick::pipelines::registry
