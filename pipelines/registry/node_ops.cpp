#include "pipelines/registry/node_ops.h"

#include <cstdint>

#include "core/unicode.h"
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
// Links. Only the https form of the URL standard matters here, so this reads exactly that: the
// scheme, the authority after any run of slashes, and the path, query and fragment with the
// characters a browser percent-encodes in each.

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool is_c0_or_above_tilde(unsigned char c) { return c < 0x20 || c > 0x7E; }

void percent_encode(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

bool in_path_set(unsigned char c) {
  return is_c0_or_above_tilde(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' ||
         c == '?' || c == '`' || c == '{' || c == '}';
}
bool in_query_set(unsigned char c) {
  // For https (a special scheme) the apostrophe is encoded too.
  return is_c0_or_above_tilde(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' ||
         c == '\'';
}
bool in_fragment_set(unsigned char c) {
  return is_c0_or_above_tilde(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]);
      int lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += char(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool is_single_dot(std::string_view seg) { return seg == "." || iequals(seg, "%2e"); }
bool is_double_dot(std::string_view seg) {
  return seg == ".." || iequals(seg, ".%2e") || iequals(seg, "%2e.") || iequals(seg, "%2e%2e");
}

// The serialised path: backslashes as slashes, dot segments resolved, characters encoded.
std::string serialise_path(std::string_view raw) {
  std::vector<std::string> segments;
  if (raw.empty()) return "/";
  // `raw` starts with the slash that ended the authority.
  std::size_t start = 1;
  while (true) {
    std::size_t end = raw.find('/', start);
    std::string_view seg =
        raw.substr(start, end == std::string_view::npos ? raw.npos : end - start);
    bool last = end == std::string_view::npos;
    if (is_double_dot(seg)) {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (is_single_dot(seg)) {
      if (last) segments.emplace_back();
    } else {
      std::string encoded;
      for (unsigned char c : seg) {
        if (in_path_set(c))
          percent_encode(encoded, c);
        else
          encoded += char(c);
      }
      segments.push_back(std::move(encoded));
    }
    if (last) break;
    start = end + 1;
  }
  std::string out;
  for (const auto& s : segments) {
    out += '/';
    out += s;
  }
  return out.empty() ? "/" : out;
}

std::string encode_with(std::string_view s, bool (*in_set)(unsigned char)) {
  std::string out;
  for (unsigned char c : s) {
    if (in_set(c))
      percent_encode(out, c);
    else
      out += char(c);
  }
  return out;
}

bool forbidden_host_char(unsigned char c) {
  return c <= 0x20 || c == 0x7F || c == '#' || c == '%' || c == '/' || c == ':' || c == '<' ||
         c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' ||
         c == '|';
}

}  // namespace

std::optional<std::string> https_link_on_hosts(std::string_view text,
                                               std::span<const std::string_view> hosts) {
  std::string input;
  for (char c : store::trim_unicode_space(text))
    if (c != '\t' && c != '\n' && c != '\r') input += c;  // browsers drop these anywhere

  std::size_t colon = input.find(':');
  if (colon == std::string::npos || !iequals(std::string_view(input).substr(0, colon), "https"))
    return std::nullopt;
  std::size_t pos = colon + 1;
  while (pos < input.size() && (input[pos] == '/' || input[pos] == '\\')) ++pos;

  std::size_t auth_end = input.find_first_of("/\\?#", pos);
  if (auth_end == std::string::npos) auth_end = input.size();
  std::string_view authority = std::string_view(input).substr(pos, auth_end - pos);

  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    if (!userinfo.empty() && userinfo != ":") return std::nullopt;
    authority = authority.substr(at + 1);
  }
  if (!authority.empty() && authority.front() == '[') return std::nullopt;  // IP literal

  std::string_view host_part = authority;
  if (std::size_t pc = authority.rfind(':'); pc != std::string_view::npos) {
    host_part = authority.substr(0, pc);
    std::string_view port = authority.substr(pc + 1);
    if (!port.empty()) {
      std::uint32_t value = 0;
      for (char c : port) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + std::uint32_t(c - '0');
        if (value > 65535) return std::nullopt;
      }
      if (value != 443) return std::nullopt;
    }
  }

  std::string host = percent_decode(host_part);
  if (host.empty()) return std::nullopt;
  for (char& c : host) {
    auto u = static_cast<unsigned char>(c);
    // A name beyond ASCII would have to be converted to its xn-- form first; no listed host is.
    if (u >= 0x80 || forbidden_host_char(u)) return std::nullopt;
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  bool listed = false;
  for (std::string_view h : hosts)
    if (h == host) listed = true;
  if (!listed) return std::nullopt;

  std::string_view rest = std::string_view(input).substr(auth_end);
  std::size_t hash = rest.find('#');
  std::optional<std::string_view> fragment;
  if (hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  std::optional<std::string_view> query;
  if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  std::string path(rest);
  for (char& c : path)
    if (c == '\\') c = '/';

  std::string out = "https://" + host + serialise_path(path);
  if (query) out += "?" + encode_with(*query, in_query_set);
  if (fragment) out += "#" + encode_with(*fragment, in_fragment_set);
  return out;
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
