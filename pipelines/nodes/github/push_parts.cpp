/*
 * Turns raw settings and GitHub's push and file records into the values the push trigger works
 * with, making no request of its own. Settings JSON becomes a PushSettings or a PushFilter,
 * activity entries that pass the filter become push records, and changed files become a summary
 * and a text of limited size. Records that come as JSON and records already parsed go through the
 * same code behind thin overloads, so both forms follow the same rules. The functions at the end
 * find issue keys in a word and check text before it is put into a request path. Nothing is
 * remembered between calls except what a PushFilter read when it was built.
 */
#include "pipelines/nodes/github/push_parts.h"

#include <algorithm>
#include <array>
#include <charconv>

#include <fmt/format.h>

#include "core/unicode.h"
#include "pipelines/nodes/github/github.h"
#include "pipelines/registry/node_ops.h"
#include "pipelines/trackers/github_refs.h"
#include "pipelines/trackers/readers.h"

namespace talvick::pipelines::nodes::github {
namespace {

// Counted in characters, not bytes, by char_count.
constexpr std::size_t kCodeBudget = 12'000;

// Only a JSON boolean counts. Any other type gives `absent`, so the text "false" for forcePushes
// leaves force pushes on.
bool flag(const Json& settings, std::string_view key, bool absent) {
  const Json& v = member_of(settings, key);
  return v.is_boolean() ? v.get<bool>() : absent;
}

// Strips the prefix as often as it is there, so "refs/heads/refs/heads/main" gives "main"; 11 is
// the prefix's length.
std::string_view without_heads(std::string_view ref) {
  while (ref.starts_with("refs/heads/")) ref.remove_prefix(11);
  return ref;
}

// Counts code points by leaving out UTF-8 continuation bytes (10xxxxxx): "ä" is two bytes but one
// character.
std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Leading white space stays: the trimmed view points into `text`, so its offset plus its length is
// where the kept part ends.
std::string_view trim_end(std::string_view text) {
  const std::string_view trimmed = core::trim_white_space(text);
  // Returns before the pointer arithmetic, because an empty view need not point into `text`.
  if (trimmed.empty()) return {};
  return text.substr(0, static_cast<std::size_t>(trimmed.data() - text.data()) + trimmed.size());
}

// These know ASCII only and don't depend on the locale. A byte of a multibyte character is in none
// of them, which is why branch_path encodes it and bare_issue_keys doesn't take it for a letter.
bool upper(char c) { return c >= 'A' && c <= 'Z'; }
bool lower_letter(char c) { return c >= 'a' && c <= 'z'; }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool letter(char c) { return upper(c) || lower_letter(c); }

// A changed file's members that are text, from its tree or from a compare's facts.
struct FileView {
  // Each pointer is null when the record has no such text. They borrow from the record, so a view
  // must not outlive it.
  const std::string* filename = nullptr;
  const std::string* status = nullptr;
  const std::string* patch = nullptr;
};
const std::string* text_ptr(const Json& file, std::string_view key) {
  const Json& v = member_of(file, key);
  return v.is_string() ? &v.get_ref<const std::string&>() : nullptr;
}
FileView view_of(const Json& f) { return {text_ptr(f, "filename"), text_ptr(f, "status"), text_ptr(f, "patch")}; }
const std::string* text_ptr(const std::optional<std::string>& v) { return v ? &*v : nullptr; }
FileView view_of(const CompareFile& f) { return {text_ptr(f.filename), text_ptr(f.status), text_ptr(f.patch)}; }

// The counts cover the whole list while the names stop at 50. A file whose status is missing or is
// neither "added" nor "removed" counts in `changed` only.
template <class File>
Json summarize(const std::vector<File>& files) {
  std::uint64_t added = 0, removed = 0;
  Json names = Json::array();
  for (const File& file : files) {
    const FileView f = view_of(file);
    if (f.status && *f.status == "added") ++added;
    if (f.status && *f.status == "removed") ++removed;
    if (f.filename && names.size() < 50) names.push_back(*f.filename);
  }
  // In the order the object keeps its members, each placed at the end.
  Json summary = Json::object();
  // The keys come in alphabetical order because the underlying map sorts them, which lets the
  // end() hint spare a search. A key written out of order would still land in its place, only
  // without that gain.
  auto& o = summary.get_ref<Json::object_t&>();
  o.emplace_hint(o.end(), "added", added);
  o.emplace_hint(o.end(), "changed", static_cast<std::uint64_t>(files.size()));
  o.emplace_hint(o.end(), "names", std::move(names));
  o.emplace_hint(o.end(), "removed", removed);
  return summary;
}

// Adds whole sections in list order. One that doesn't fit is skipped, but the loop goes on: with
// 11,500 characters used, a section of 2,000 is left out and a later one of 400 still gets in.
template <class File>
std::string code_changes(const std::vector<File>& files) {
  std::string text;
  std::size_t used = 0, locks = 0, too_long = 0, no_patch = 0;
  for (const File& file : files) {
    const FileView f = view_of(file);
    const std::string_view path = f.filename ? std::string_view(*f.filename) : std::string_view();
    // Tested before the patch, so a lock file without a patch is counted once, as a lock file.
    if (is_lock_or_generated(path)) {
      ++locks;
      continue;
    }
    if (!f.patch) {
      ++no_patch;
      continue;
    }
    const std::string section = fmt::format("--- {} ({})\n{}\n", path,
                                            f.status ? std::string_view(*f.status) : std::string_view("modified"),
                                            trim_end(*f.patch));
    // The size includes the header line and the line breaks. The closing note isn't counted, so
    // the result can pass the budget by that note's length.
    const std::size_t size = char_count(section);
    if (used + size > kCodeBudget) {
      ++too_long;
      continue;
    }
    text += section;
    used += size;
  }
  std::vector<std::string> parts;
  // A count of zero adds nothing, so the note can read "(Left out: 1 lock or generated file, 2
  // files too long to include.)".
  const auto part = [&](std::size_t n, std::string_view one, std::string_view many) {
    if (n > 0) parts.push_back(fmt::format("{} {}", n, n == 1 ? one : many));
  };
  part(locks, "lock or generated file", "lock or generated files");
  part(too_long, "file too long to include", "files too long to include");
  part(no_patch, "binary or very large file", "binary or very large files");
  if (!parts.empty()) text += fmt::format("(Left out: {}.)", fmt::join(parts, ", "));
  return std::string(trim_end(text));
}

}  // namespace

// A setting of the wrong type or with an unknown value falls back to its default. `key_prefixes`
// and `tolerate_compare_failures` aren't read here; the trigger fills them in later.
std::expected<PushSettings, std::string> read_push_settings(const Json& settings) {
  auto repo = trackers::parse_github_repo(text_of(settings, "repo"));
  if (!repo) return std::unexpected(repo.error());
  PushSettings s;
  s.repo = std::move(*repo);
  s.branch = std::string(without_heads(core::trim_white_space(text_of(settings, "branch"))));
  s.force_pushes = flag(settings, "forcePushes", true);
  s.pr_merges = flag(settings, "prMerges", true);
  s.skip_bots = flag(settings, "skipBots", true);
  s.skip_merge_commits = flag(settings, "skipMergeCommits", true);
  s.per_push = flag(settings, "perPush", false);
  s.include_code = flag(settings, "includeCode", false);
  if (const Json& days = member_of(settings, "firstDays"); days.is_string()) {
    std::string_view text = days.get_ref<const std::string&>();
    bool negative = false;
    // The sign is taken off by hand because std::from_chars doesn't accept a leading "+".
    if (text.starts_with('+') || text.starts_with('-')) {
      negative = text[0] == '-';
      text.remove_prefix(1);
    }
    std::int64_t value = 0;
    if (!text.empty() && std::all_of(text.begin(), text.end(), digit)) {
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
      // Values above 7 are cut to 7, so "30" gives 7. A negative number keeps the default 0, and
      // so does one too large for 64 bits, for which from_chars reports an error.
      if (ec == std::errc() && end == text.data() + text.size() && !negative) s.first_days = static_cast<int>(std::min<std::int64_t>(value, 7));
    }
  }
  // The names must match exactly: "Jira" leaves the tracker unset, which turns routing by task
  // links off.
  if (const std::string links = text_of(settings, "taskLinks");
      links == "asana" || links == "todoist" || links == "trello" || links == "notion" || links == "jira" ||
      links == "linear")
    s.tracker = links;
  s.step_has_task = flag(settings, "_stepHasTask", true);
  // Only the boolean true for linksOnly drops the account; the text "true" keeps it.
  if (const std::string account = text_of(settings, "_taskAccount");
      !account.empty() && member_of(settings, "linksOnly") != Json(true))
    s.task_account = account;
  return s;
}

// `wildcard_` is computed from `pattern_`, so `pattern_` has to stay declared before it in the
// class: members are initialized in the order of their declaration, not of this list.
PushFilter::PushFilter(const Json& settings)
    : pattern_(text_view(settings, "branch")),
      wildcard_(pattern_.find_first_of("*?") != std::string::npos),
      skip_bots_(flag(settings, "skipBots", true)),
      pr_merges_(flag(settings, "prMerges", true)),
      force_pushes_(flag(settings, "forcePushes", true)) {}

bool PushFilter::wanted(const ActivityEntry& entry, std::string_view watched) const {
  return wanted_parts(entry.kind ? std::string_view(*entry.kind) : std::string_view(),
                      entry.ref ? &*entry.ref : nullptr, entry.login.text_view(), watched);
}

bool PushFilter::wanted(const Json& entry, std::string_view watched) const {
  const Json& ref = member_of(entry, "ref");
  return wanted_parts(text_view(entry, "activity_type"), ref.is_string() ? &ref.get_ref<const std::string&>() : nullptr,
                      text_view(member_of(entry, "actor"), "login"), watched);
}

// Checks the branch first and the kind second. An entry without a ref matches no branch, and a
// kind not listed at the end is refused.
bool PushFilter::wanted_parts(std::string_view kind, const std::string* ref, std::string_view login,
                              std::string_view watched) const {
  bool matched = false;
  if (ref) {
    const std::string_view branch = without_heads(*ref);
    // With a wildcard in the setting the pattern alone decides and `watched` is ignored; otherwise
    // the names must be equal, including case.
    matched = wildcard_ ? registry::wildcard_match(pattern_, branch) : branch == watched;
  }
  if (!matched) return false;
  const bool bot = login.size() >= 5 && login.ends_with("[bot]");
  // "pr_merge" and "merge_queue_merge" both end in "merge", so turning prMerges off drops both,
  // while force pushes and branch creations pass that test.
  const auto merge_rule = [&](bool bot_rule) {
    if (!pr_merges_ && kind.ends_with("merge")) return false;
    return !(bot_rule && bot && skip_bots_);
  };
  // A merge queue's push is kept even when its actor is a bot, whatever skipBots says.
  if (kind == "merge_queue_merge") return merge_rule(false);
  if (kind == "push") return !(bot && skip_bots_);
  if (kind == "force_push") return force_pushes_ && merge_rule(true);
  if (kind == "pr_merge" || kind == "branch_creation") return merge_rule(true);
  return false;
}

bool push_wanted(const Json& settings, const Json& entry, std::string_view watched) {
  return PushFilter(settings).wanted(entry, watched);
}

Json push_from_activity(const ActivityEntry& entry) {
  Json push = Json::object();
  auto& members = push.get_ref<Json::object_t&>();
  // In the order the object keeps its members, each placed at the end.
  members.emplace_hint(members.end(), "after", entry.after.json());
  members.emplace_hint(members.end(), "at", entry.timestamp.json());
  members.emplace_hint(members.end(), "before", entry.before.json());
  // An entry without a kind isn't forced, and the next line records it as a plain push.
  members.emplace_hint(members.end(), "forced", entry.kind == "force_push");
  members.emplace_hint(members.end(), "kind", entry.kind ? Json(*entry.kind) : Json("push"));
  members.emplace_hint(members.end(), "pusher", entry.login.json());
  return push;
}

Json push_from_activity(const Json& entry) { return push_from_activity(activity_entry(entry)); }

// Tests the file name first, then the folders. The comparisons are case-sensitive.
bool is_lock_or_generated(std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  static constexpr std::array<std::string_view, 9> exact = {
      "go.sum", "package-lock.json", "npm-shrinkwrap.json", "pnpm-lock.yaml", "Pipfile.lock",
      "packages.lock.json", "bun.lockb", "yarn.lock", "Cargo.lock"};
  static constexpr std::array<std::string_view, 9> endings = {".lock", ".min.js", ".min.css", ".map", ".snap",
                                                              ".pb.go", "_pb2.py", ".g.dart", ".freezed.dart"};
  static constexpr std::array<std::string_view, 6> folders = {"dist", "vendor", "generated", "node_modules",
                                                              "__generated__", "__snapshots__"};
  if (std::find(exact.begin(), exact.end(), name) != exact.end()) return true;
  if (std::any_of(endings.begin(), endings.end(), [&](std::string_view e) { return name.ends_with(e); })) return true;
  if (name.find(".generated.") != std::string_view::npos || name.find("_generated.") != std::string_view::npos)
    return true;
  // Compares whole segments, so "src/vendor/a.c" matches and "src/vendors/a.c" doesn't. The last
  // segment is tested too, so a file that is itself named "dist" counts as generated.
  for (std::string_view rest = path;;) {
    const auto cut = rest.find('/');
    if (std::find(folders.begin(), folders.end(), rest.substr(0, cut)) != folders.end()) return true;
    if (cut == std::string_view::npos) return false;
    rest.remove_prefix(cut + 1);
  }
}

Json summarize_files(const std::vector<Json>& files) { return summarize(files); }
Json summarize_files(const std::vector<CompareFile>& files) { return summarize(files); }
std::string code_changes_text(const std::vector<Json>& files) { return code_changes(files); }
std::string code_changes_text(const std::vector<CompareFile>& files) { return code_changes(files); }

// Scans left to right for a prefix, a hyphen and digits. "ABC-12/ENG-7" gives both keys when both
// prefixes are known, because the slash lets a new key start.
std::vector<std::string> bare_issue_keys(std::string_view word, const std::vector<std::string>& prefixes) {
  std::vector<std::string> keys;
  std::size_t i = 0;
  while (i < word.size()) {
    const bool may_start =
        upper(word[i]) && (i == 0 || !(letter(word[i - 1]) || digit(word[i - 1]) || word[i - 1] == '-' || word[i - 1] == '_'));
    if (!may_start) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < word.size() && (upper(word[j]) || digit(word[j]) || word[j] == '_')) ++j;
    // No hyphen follows the capitals, so the scan goes on after them instead of trying again from
    // their second letter.
    if (j >= word.size() || word[j] != '-') {
      i = j;
      continue;
    }
    std::size_t k = j + 1;
    while (k < word.size() && digit(word[k])) ++k;
    // "ABC-12x" and "ABC-12_3" are longer names, not keys.
    if (k < word.size() && (letter(word[k]) || word[k] == '_')) {
      i = k;
      continue;
    }
    // A second number rules the key out: "ABC-1-2" gives nothing, while "ABC-1-fix" gives "ABC-1".
    if (k + 1 < word.size() && word[k] == '-' && digit(word[k + 1])) {
      i = k;
      continue;
    }
    const std::string_view prefix = word.substr(i, j - i);
    const std::string_view candidate = word.substr(i, k - i);
    if (std::find(prefixes.begin(), prefixes.end(), prefix) != prefixes.end())
      if (auto key = trackers::parse_issue_key(candidate)) keys.push_back(*key);
    i = k;
  }
  return keys;
}

std::optional<std::string> branch_path(std::string_view branch) {
  if (branch.empty()) return std::nullopt;
  std::string out;
  for (std::string_view rest = branch;;) {
    const auto cut = rest.find('/');
    const std::string_view segment = rest.substr(0, cut);
    // An empty segment comes from a leading, trailing or doubled slash. A ".." segment would move
    // the request up to another path.
    if (segment.empty() || segment == "..") return std::nullopt;
    if (!out.empty()) out += '/';
    for (unsigned char c : segment) {
      if (c < 0x20 || c == 0x7F || c == '?' || c == '#' || c == '*') return std::nullopt;
      // What isn't kept is encoded byte by byte: "ä b" becomes "%C3%A4%20b". A "%" becomes "%25",
      // so "a%2Fb" turns into "a%252Fb" and can't come out as a slash.
      if (letter(static_cast<char>(c)) || digit(static_cast<char>(c)) || c == '-' || c == '.' || c == '_' || c == '~')
        out += static_cast<char>(c);
      else
        out += fmt::format("%{:02X}", c);
    }
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  // The loop refuses ".." only as a whole segment; this also refuses it inside one, as in "a..b".
  if (branch.find("..") != std::string_view::npos) return std::nullopt;
  return out;
}

// Shortened ids are refused too. Callers rely on this before they put an id into a request path.
bool is_commit_sha(std::string_view text) {
  return text.size() == 40 && std::all_of(text.begin(), text.end(), [](char c) {
           return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

}  // namespace talvick::pipelines::nodes::github
