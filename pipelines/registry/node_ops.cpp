#include "pipelines/registry/node_ops.h"

#include <sys/stat.h>

#include <cstdint>
#include <system_error>

#include "core/paths.h"
#include "core/text.h"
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

// ---------------------------------------------------------------------------------------------
// Paths

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kOwnData = kOwnDataRefusal;

// The check of the text alone, in two passes: hidden parts first, then the program's folders.
std::optional<std::string> guard_text(std::string_view text, const fs::path& received) {
  auto parts = path_parts(text);
  for (std::string_view part : parts)
    if (part != "." && part != ".." && part.front() == '.')
      return "Pipelines don't read or write in hidden folders (" + shown_path(received) + ").";
  for (std::string_view part : parts)
    if (core::iequals_ascii(part, "app.talvick") || core::iequals_ascii(part, "com.orvane.app"))
      return std::string(kOwnData);
  return std::nullopt;
}

// A resolved path inside one of the program's own folders (wherever the environment put them).
bool in_program_folders(const fs::path& real) {
  for (auto folder : {core::app_data_dir(), core::app_config_dir(), core::local_data_dir()}) {
    if (!folder) continue;
    fs::path real_folder = resolved_path(*folder).value_or(*folder);
    if (path_under(real, real_folder)) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> guard_resolved_path(const fs::path& real, const fs::path& received) {
  if (auto refused = guard_text(real.native(), received)) return refused;
  if (in_program_folders(real)) return std::string(kOwnData);
  return std::nullopt;
}

std::string shown_path(const fs::path& path) { return core::valid_utf8(path.native()); }

std::vector<std::string_view> path_parts(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

bool path_under(const fs::path& path, const fs::path& folder) {
  if (path.is_absolute() != folder.is_absolute()) return false;
  auto p = path_parts(path.native());
  auto f = path_parts(folder.native());
  if (f.size() > p.size()) return false;
  for (std::size_t i = 0; i < f.size(); ++i)
    if (p[i] != f[i]) return false;
  return true;
}

std::optional<fs::path> resolved_path(const fs::path& path) {
  std::error_code ec;
  fs::path real = fs::weakly_canonical(path, ec);
  if (ec) return std::nullopt;
  return real;
}

bool anything_at(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::optional<std::size_t> extension_dot(std::string_view name) {
  if (name == "..") return std::nullopt;
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return dot;
}

fs::path numbered_path(const fs::path& folder, std::string_view name, std::uint64_t number) {
  if (number <= 1) return folder / std::string(name);
  std::string n = std::to_string(number);
  if (auto dot = extension_dot(name))
    return folder / (std::string(name.substr(0, *dot)) + " " + n + std::string(name.substr(*dot)));
  return folder / (std::string(name) + " " + n);
}

std::pair<fs::path, std::uint64_t> free_numbered_path(const fs::path& folder, std::string_view name,
                                                      std::uint64_t number) {
  for (;; ++number) {
    fs::path candidate = numbered_path(folder, name, number);
    if (!anything_at(candidate)) return {std::move(candidate), number};
  }
}

bool holds_nul(const fs::path& path) { return path.native().find('\0') != std::string::npos; }

bool is_program_file(int fd) {
  struct stat opened {};
  if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_nlink < 2) return false;
  for (auto folder : {core::app_data_dir(), core::app_config_dir(), core::local_data_dir()}) {
    if (!folder) continue;
    std::error_code ec;
    fs::recursive_directory_iterator it(*folder, fs::directory_options::skip_permission_denied, ec);
    for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          st.st_dev == opened.st_dev && st.st_ino == opened.st_ino)
        return true;
    }
  }
  return false;
}

std::optional<std::string> guard_hidden_folders(const fs::path& path) {
  if (holds_nul(path)) return std::string(kNulInPath);
  if (auto refused = guard_text(path.native(), path)) return refused;
  if (auto real = resolved_path(path))
    if (auto refused = guard_resolved_path(*real, path)) return refused;
  return std::nullopt;
}

fs::path expand_home(std::string_view text) {
  std::string_view t = store::trim_unicode_space(text);
  auto home = core::home_dir();
  if (!home) return fs::path(std::string(t));
  if (t == "~") return *home;
  if (t.starts_with("~/") || t.starts_with("~\\")) {
    std::string_view rest = t.substr(2);
    // "~//x" stays under the home rather than becoming "/x".
    while (rest.starts_with('/')) rest.remove_prefix(1);
    return *home / std::string(rest);
  }
  return fs::path(std::string(t));
}

fs::path free_file_path(const fs::path& folder, std::string_view name) {
  return free_numbered_path(folder, name, 1).first;
}

}  // namespace talvick::pipelines::registry
