/*
 * Shared helpers for pipeline steps: lenient reading of JSON settings, matching of links and
 * names, path guards, polling periods, the memory of seen ids and the cutting of chat texts. The
 * path guards work in layers. guard_hidden_folders checks the path as written, resolves its links
 * and hands the result to guard_resolved_path, which repeats the text check and then compares with
 * the program's folders. guard_opened_file takes a descriptor, so it comes after opening, and
 * looks for hard links, which no path reveals. Guards return a message to show, or nothing when
 * they have no objection. State kept between calls is the mutex-guarded cache of resolved folders
 * and the table of test periods.
 */
#include "pipelines/registry/node_ops.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <mutex>
#include <cstdint>
#include <system_error>

#include "core/paths.h"
#include "core/shared_text.h"
#include "core/text.h"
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
      // The type test must come first, because get_ref needs the value to be a string already.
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
  // The parser's own text goes back rather than the input, so the caller uses exactly the link
  // whose parts were tested above.
  return url->text();
}

// ---------------------------------------------------------------------------------------------
// Wildcards

namespace {

// Code points of a UTF-8 text (the lower-casing gives valid UTF-8; anything else is taken as one
// code point per byte so that nothing is lost).
std::u32string code_points(std::string_view s) {
  std::u32string out;
  // The byte count is an upper bound, since a code point takes at least one byte.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    // The high bits of the first byte tell the length of the sequence. A continuation byte
    // (10xxxxxx) in this place gives 0.
    std::size_t n = c < 0x80           ? 1
                    : (c >> 5) == 0x6  ? 2
                    : (c >> 4) == 0xE  ? 3
                    : (c >> 3) == 0x1E ? 4
                                       : 0;
    // A byte that starts no sequence, or a sequence cut off by the end of the text, is kept as a
    // single unit, and reading goes on at the next byte.
    if (n == 0 || i + n > s.size()) {
      out.push_back(c);
      ++i;
      continue;
    }
    // The mask drops the length bits, then each further byte adds six bits. For C3 A9: 0xC3 & 0x1F
    // is 3, and (3 << 6) | 0x29 is 0xE9.
    char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < n; ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += n;
  }
  return out;
}

}  // namespace

// Walks both texts once and goes back only to the latest star, so it needs no recursion. Comparing
// code points rather than bytes lets "?" stand for a letter beyond ASCII.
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
      // Mismatch after a star: let the star take one more character and try the rest of the
      // pattern again. With "a*bc" and "abxbc", the star first takes nothing and "b" fits, but "x"
      // is not "c"; it then takes "b", then "bx", after which "bc" fits to the end.
      pi = *star + 1;
      ++mark;
      ti = mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == U'*') ++pi;
  // The text is used up here, so a pattern part still left over has nothing to match.
  return pi == p.size();
}

bool matches_any_pattern(std::string_view patterns, std::string_view text) {
  bool any = false;
  std::size_t start = 0;
  // The bound is inclusive so that the empty list and a trailing separator still give a last,
  // empty piece; start then becomes size + 1 and ends the loop.
  while (start <= patterns.size()) {
    std::size_t end = patterns.find_first_of(",;", start);
    if (end == std::string_view::npos) end = patterns.size();
    std::string_view piece = store::trim_unicode_space(patterns.substr(start, end - start));
    if (!piece.empty()) {
      // Set before matching: a list that names a pattern which fails must return false, while a
      // list such as " ; ," counts as having no pattern.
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
  // path_parts yields no empty part, so front() below has a character to read.
  auto parts = path_parts(text);
  for (std::string_view part : parts)
    if (part != "." && part != ".." && part.front() == '.')
      return "Pipelines don't read or write in hidden folders (" + shown_path(received) + ").";
  for (std::string_view part : parts)
    if (core::iequals_ascii(part, "app.talvick") || core::iequals_ascii(part, "com.orvane.app"))
      return std::string(kOwnData);
  return std::nullopt;
}

// The program's own folders (wherever the environment put them), resolved. Every file step
// checks its paths against them, so the resolution (a look at every part of each path) is kept
// for a moment and made again when the environment names other folders.
std::vector<fs::path> resolved_program_folders() {
  constexpr auto kKeptFor = std::chrono::seconds(1);
  static std::mutex mutex;
  static std::vector<fs::path> named, resolved;
  static std::chrono::steady_clock::time_point resolved_at;
  std::vector<fs::path> now_named;
  for (auto folder : {core::app_data_dir(), core::app_config_dir(), core::local_data_dir()})
    if (folder) now_named.push_back(std::move(*folder));
  const auto now = std::chrono::steady_clock::now();
  // The lock also covers the resolving, so threads that arrive together with a stale cache do the
  // file system work once, and the others find it fresh.
  std::lock_guard guard(mutex);
  if (now_named != named || now - resolved_at >= kKeptFor) {
    resolved.clear();
    // A folder that can't be resolved stays in the list under its plain name, so it is still
    // guarded.
    for (const auto& folder : now_named) resolved.push_back(resolved_path(folder).value_or(folder));
    named = std::move(now_named);
    resolved_at = now;
  }
  // The caller gets a copy, made before the guard releases the mutex, and can walk it while
  // another thread refills the cache.
  return resolved;
}

// A resolved path inside one of the program's own folders.
bool in_program_folders(const fs::path& real) {
  for (const auto& real_folder : resolved_program_folders())
    if (path_under(real, real_folder)) return true;
  return false;
}

}  // namespace

std::optional<std::string> guard_resolved_path(const fs::path& real, const fs::path& received) {
  if (auto refused = guard_text(real.native(), received)) return refused;
  if (in_program_folders(real)) return std::string(kOwnData);
  return std::nullopt;
}

std::string shown_path(const fs::path& path) { return core::valid_utf8(path.native()); }

// The parts are views into the argument, which must outlive them. "/a//b/" gives "a" and "b", so a
// leading slash leaves no trace and callers that care must test for it themselves.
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

// Comparing whole parts keeps "/data/ab" out of "/data/a", which a prefix test on the text would
// let in. Parts such as ".." are compared as they stand, so paths should be resolved first. A
// folder "/" has no parts and holds every absolute path.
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
  // weakly_canonical accepts a path whose last parts don't exist yet, so a file about to be
  // created can be checked too.
  fs::path real = fs::weakly_canonical(path, ec);
  if (ec) return std::nullopt;
  return real;
}

bool anything_at(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::optional<std::size_t> extension_dot(std::string_view name) {
  // For ".." the last dot is at 1, which the test for a leading dot would let through as an
  // extension.
  if (name == "..") return std::nullopt;
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return dot;
}

fs::path numbered_path(const fs::path& folder, std::string_view name, std::uint64_t number) {
  // Both 0 and 1 mean the plain name. Otherwise "report.txt" with 3 gives "report 3.txt", and
  // "archive.tar.gz" with 2 gives "archive.tar 2.gz", as the last dot decides.
  if (number <= 1) return folder / std::string(name);
  std::string n = std::to_string(number);
  if (auto dot = extension_dot(name))
    return folder / (std::string(name.substr(0, *dot)) + " " + n + std::string(name.substr(*dot)));
  return folder / (std::string(name) + " " + n);
}

std::pair<fs::path, std::uint64_t> free_numbered_path(const fs::path& folder, std::string_view name,
                                                      std::uint64_t number) {
  // Nothing is created or reserved here. The number goes back with the path so that a caller can
  // continue the search from it.
  for (;; ++number) {
    fs::path candidate = numbered_path(folder, name, number);
    if (!anything_at(candidate)) return {std::move(candidate), number};
  }
}

bool holds_nul(const fs::path& path) { return path.native().find('\0') != std::string::npos; }

bool is_program_file(int fd) {
  struct stat opened {};
  // With a single link the file has no other name, so the walk through the folders can be skipped.
  if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_nlink < 2) return false;
  for (auto folder : {core::app_data_dir(), core::app_config_dir(), core::local_data_dir()}) {
    if (!folder) continue;
    std::error_code ec;
    fs::recursive_directory_iterator it(*folder, fs::directory_options::skip_permission_denied, ec);
    for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
      struct stat st {};
      // lstat looks at the entry itself, so a symbolic link is not taken for the file it points
      // to. An inode number is unique only within its device, hence both are compared.
      if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          st.st_dev == opened.st_dev && st.st_ino == opened.st_ino)
        return true;
    }
  }
  return false;
}

namespace {

constexpr std::size_t kMostHiddenEntries = 200'000;
constexpr auto kMostHiddenSearch = std::chrono::seconds(3);

// Unfinished is kept apart from NotFound because guard_opened_file refuses on it just as on Found.
enum class Search { Found, NotFound, Unfinished };

// Looks for a regular file with the device and inode of `opened` under the home's hidden entries,
// not following links and not leaving the file system (a hard link never does).
Search find_in_hidden_home(const struct stat& opened) {
  auto home = core::home_dir();
  if (!home) return Search::NotFound;
  const auto deadline = std::chrono::steady_clock::now() + kMostHiddenSearch;
  // Counts entries across all hidden folders of one call, so the bound is for the whole search and
  // not for each folder.
  std::size_t seen = 0;
  auto matches = [&](const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_dev == opened.st_dev && st.st_ino == opened.st_ino;
  };
  std::error_code ec;
  fs::directory_iterator top(*home, fs::directory_options::skip_permission_denied, ec);
  for (const fs::directory_iterator end; !ec && top != end; top.increment(ec)) {
    const std::string name = top->path().filename().string();
    // Only the top level is filtered by name; below a hidden folder each entry is compared,
    // whatever it is called.
    if (name.empty() || name.front() != '.') continue;
    struct stat st {};
    if (::lstat(top->path().c_str(), &st) != 0 || st.st_dev != opened.st_dev) continue;
    // Covers a hidden file lying directly in the home, which the walk below would not visit.
    if (matches(st)) return Search::Found;
    // A symbolic link to a folder stops here as well, since lstat reports the link and not its
    // target.
    if (!S_ISDIR(st.st_mode)) continue;
    std::error_code walk_ec;
    fs::recursive_directory_iterator it(top->path(), fs::directory_options::skip_permission_denied,
                                        walk_ec);
    for (const fs::recursive_directory_iterator walk_end; !walk_ec && it != walk_end;
         it.increment(walk_ec)) {
      if (++seen > kMostHiddenEntries || std::chrono::steady_clock::now() > deadline)
        return Search::Unfinished;
      struct stat entry {};
      if (::lstat(it->path().c_str(), &entry) != 0) continue;
      if (matches(entry)) return Search::Found;
      // Another file system can't hold a link to this file.
      if (S_ISDIR(entry.st_mode) && entry.st_dev != opened.st_dev) it.disable_recursion_pending();
    }
  }
  return Search::NotFound;
}

}  // namespace

std::optional<std::string> guard_opened_file(int fd, const fs::path& received) {
  struct stat opened {};
  if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_nlink < 2)
    return std::nullopt;
  // Asked first so that the program's own data gets its own message, even when its folders lie
  // under a hidden entry of the home.
  if (is_program_file(fd)) return std::string(kOwnData);
  if (find_in_hidden_home(opened) != Search::NotFound)
    return "Pipelines don't read or write in hidden folders (" + shown_path(received) + ").";
  return std::nullopt;
}

std::optional<std::string> guard_hidden_folders(const fs::path& path) {
  if (holds_nul(path)) return std::string(kNulInPath);
  // The written text is checked before resolving, so "docs/.x/../a.txt" is refused for its hidden
  // part although the resolved path no longer shows it.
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
  // A form such as "~name" is not expanded and falls through to the plain path at the end.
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

// One entry per family that reads "every" as minutes; a family adds its name here.
namespace {
// The value is atomic because setting and reading take no lock; 0 means that no test period is
// set.
struct TestPeriod {
  std::string_view family;
  std::atomic<std::uint64_t> ms{0};
};
TestPeriod test_periods[] = {
    {"trello"}, {"asana"}, {"todoist"}, {"jira"}, {"linear"}, {"notion"}, {"github"}, {"deploy"},
    {"aws"}, {"azure"}, {"gcloud"}, {"google"}, {"microsoft"}, {"slack"}, {"discord"},
    {"telegram"}, {"social"}, {"containers"},
};
TestPeriod* test_period(std::string_view family) {
  for (auto& p : test_periods)
    if (p.family == family) return &p;
  return nullptr;
}
}  // namespace

std::optional<std::uint64_t> read_every_minutes(const core::Json& settings) {
  if (!settings.is_object()) return std::nullopt;
  const auto it = settings.find("every");
  if (it == settings.end() || !it->is_string()) return std::nullopt;
  const std::string& every = it->get_ref<const std::string&>();
  // The comparison is between texts, so "05" or " 5" gives none, while "15" gives 900,000.
  for (std::uint64_t minutes : {1, 2, 5, 10, 15, 30, 60})
    if (every == std::to_string(minutes)) return minutes * 60'000;
  return std::nullopt;
}

bool has_test_check_period(std::string_view family) { return test_period(family) != nullptr; }

bool set_check_period_for_tests(std::string_view family, std::uint64_t period_ms) {
  TestPeriod* p = test_period(family);
  if (!p) return false;
  p->ms.store(period_ms);
  return true;
}

std::optional<std::uint64_t> read_every_minutes_of(std::string_view family, const core::Json& settings) {
  auto period = read_every_minutes(settings);
  if (!period) return period;
  if (const TestPeriod* p = test_period(family))
    if (const std::uint64_t ms = p->ms.load()) return ms;
  return period;
}

std::optional<SeenMemory> seen_ids_from_memory(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto parsed = core::parse_json<core::Json>(*text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const core::Json& v = *parsed;
  auto link = v.find("link");
  if (link == v.end() || !link->is_string()) return std::nullopt;
  SeenMemory m;
  m.link = link->get<std::string>();
  // is_number_integer holds for signed and unsigned values alike, so the unsigned range is tested
  // before converting to int64, where a larger value would not fit.
  if (auto at = v.find("at"); at != v.end() && at->is_number_integer()) {
    // An unsigned value past int64's range is no moment this program wrote.
    if (at->is_number_unsigned() && at->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      m.at = 0;
    else
      m.at = at->get<std::int64_t>();
  }
  if (auto seen = v.find("seen"); seen != v.end() && seen->is_array())
    for (const auto& id : *seen)
      if (id.is_string()) m.seen.push_back(id.get<std::string>());
  return m;
}

std::string seen_ids_to_memory(const SeenMemory& memory) {
  core::Json v = core::Json::object();
  v["at"] = memory.at;
  v["link"] = memory.link;
  v["seen"] = memory.seen;
  return core::to_json_text(v);
}

bool add_seen_id(std::vector<std::string>& seen, const std::string& id) {
  // An id already held keeps its old place, so seeing it again does not delay its removal.
  if (id.empty() || std::find(seen.begin(), seen.end(), id) != seen.end()) return false;
  seen.push_back(id);
  // Drops from the front, where the oldest ids are: with 201 held, one goes. A longer list read
  // from memory, where no limit is applied, is cut to size by the same line.
  if (seen.size() > kSeenIdsMost) seen.erase(seen.begin(), seen.end() - kSeenIdsMost);
  return true;
}

std::optional<std::string> id_path_segment(std::string_view id) {
  if (id.empty()) return std::nullopt;
  std::string folded;
  for (std::size_t i = 0; i < id.size();) {
    // The folded copy serves only the dot test: ".%2E" becomes ".." and is refused. The id as
    // given is what gets encoded at the end.
    if (id.size() - i >= 3 && id[i] == '%' && id[i + 1] == '2' && (id[i + 2] == 'e' || id[i + 2] == 'E')) {
      folded += '.';
      i += 3;
    } else {
      folded += id[i++];
    }
  }
  if (folded == "." || folded == "..") return std::nullopt;
  return core::encode_path_segment(id);
}

// ---------------------------------------------------------------------------------------------
// Chat sends

core::Json item_as_object(const core::Json& item) {
  if (item.is_object()) return item;
  if (item.is_null()) return core::Json::object();
  // Arrays, texts, numbers and booleans end up here; 5 becomes {"input": 5}.
  return core::Json{{"input", item}};
}

std::vector<std::string> split_message_text(std::string_view text, std::size_t limit) {
  // True for a byte that starts a code point, that is, anything but a UTF-8 continuation byte.
  const auto is_lead = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; };
  std::vector<std::string> parts;
  // A limit of 0 would take nothing from the text in each round, and the loop would not end.
  if (limit == 0) limit = 1;
  // The body runs once even for an empty text, which gives the one empty piece.
  do {
    // Walk up to `limit` code points, remembering the last line break and where it ends.
    std::size_t count = 0, pos = 0, break_end = 0, break_index = 0;
    while (pos < text.size() && count < limit) {
      std::size_t next = pos + 1;
      while (next < text.size() && !is_lead(text[next])) ++next;
      if (text[pos] == '\n') {
        // The offset just past the break is in bytes, for cutting; the index is in code points, to
        // be measured against the limit.
        break_end = next;
        break_index = count;
      }
      pos = next;
      ++count;
    }
    std::size_t cut = pos;
    // If the walk reached the end, the rest fits and stays whole, whatever breaks it holds. With
    // limit 10, "abcdefg\nhijk" has its break at index 7, past 5, and is cut into "abcdefg\n" and
    // "hijk"; a break at index 5 would be passed over and the cut made at 10.
    if (pos < text.size() && break_end > 0 && break_index > limit / 2) cut = break_end;
    parts.emplace_back(text.substr(0, cut));
    text.remove_prefix(cut);
  } while (!text.empty());
  return parts;
}

std::vector<std::string> check_channel_setting(const core::Json& settings) {
  if (core::trim_white_space(text_setting(settings, "channel")).empty()) return {"Choose a channel"};
  return {};
}

}  // namespace talvick::pipelines::registry
