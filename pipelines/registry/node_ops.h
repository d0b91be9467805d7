// Small operations the node modules share: the running step's log, the "is empty" check of text
// settings, recognising a pasted link to a service's web app, and wildcard matching of names.
// They keep no state (SeenKeys holds only its trigger's) and run on the calling step's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/shared_text.h"

namespace talvick::pipelines::registry {

// The running step's log: text lines owned by the engine, appended to from the step's thread.
using StepLogLines = std::vector<std::string>;

// Appends the text as one line; an empty text adds nothing.
void log_step_line(StepLogLines& log, std::string_view text);

// A text setting as stored; a missing setting, one of another type, or settings that are no
// object read as the empty text.
[[nodiscard]] std::string text_setting(const core::Json& settings, std::string_view key);

// A member of a service's answer or an item read leniently: a missing member, or a value that is
// no object, reads as null.
using core::json_member;

// A setting the step cannot run without, and the label the form shows it under.
struct SettingPair {
  std::string_view key;
  std::string_view label;
};

// "{label} is empty" for each pair, in order, whose setting is missing, not a text, or only white
// space; every pair when the settings are not an object.
[[nodiscard]] std::vector<std::string> empty_setting_problems(const core::Json& settings,
                                                              std::span<const SettingPair> pairs);

// The link in its normalised form (as a browser writes it: lower-case scheme and host, "/" for an
// empty path, characters a link cannot hold percent-encoded) when `text`, white space trimmed,
// is an https link to exactly one of `hosts` (lower-case names; sub-domains only when listed),
// with no port but the default one and no user name or password. Else none.
[[nodiscard]] std::optional<std::string> https_link_on_hosts(
    std::string_view text, std::span<const std::string_view> hosts);

// Whether the whole text matches the pattern, letter case ignored (full Unicode lower-casing):
// "?" is one character, "*" any run of characters, none included; no escapes, no classes.
[[nodiscard]] bool wildcard_match(std::string_view pattern, std::string_view text);

// Whether the text matches any pattern of a list separated by "," and ";" (pieces trimmed, empty
// ones skipped). A list without any pattern matches every text.
[[nodiscard]] bool matches_any_pattern(std::string_view patterns, std::string_view text);

// ---------------------------------------------------------------------------------------------
// Paths of the steps that read or write files

// None when pipelines may read or write `path`, else the message to show: "Pipelines don't read
// or write in hidden folders ({})." when a named part of the path begins with a dot (the file
// name too), "Pipelines don't read or write Talvick's own data." when a part is "app.talvick" or
// "com.orvane.app" in any letter case, or when the path lies in one of the program's folders.
// The text is checked as written (".." parts are allowed there) and again with its symbolic
// links resolved, so a link cannot lead into a guarded folder. A path holding a NUL character
// gets `kNulInPath`.
[[nodiscard]] std::optional<std::string> guard_hidden_folders(const std::filesystem::path& path);

// A path that holds a NUL character: the system would stop reading it there, so the file it
// opened would not be the one the checks looked at. Every file step refuses such a path with
// `kNulInPath`.
inline constexpr std::string_view kNulInPath =
    "That path holds a NUL character, which no file or folder name can have.";
[[nodiscard]] bool holds_nul(const std::filesystem::path& path);

// Whether the open file is one of the program's own files under another name (a hard link into
// its data): its device and inode are compared with every file in the program's folders. Only a
// file with more than one link can be one.
[[nodiscard]] bool is_program_file(int fd);

// None when the open file may be read or moved, else the message: `kOwnDataRefusal` when it is one
// of the program's own files under another name, the hidden-folders message (naming `received`)
// when it is a file in a hidden folder of the home under another name (a hard link: paths alone
// can't tell). Only a regular file with more than one link can be either; its device and inode
// are compared with the files in the program's folders, then with those under the home's hidden
// entries on the same file system. A search that can't finish within its bounds (too many
// entries, too long) refuses too: a file that can't be shown to lie outside is treated as inside.
[[nodiscard]] std::optional<std::string> guard_opened_file(int fd,
                                                           const std::filesystem::path& received);

// A leading "~" (alone, or followed by "/" or a backslash) becomes $HOME once the text is
// trimmed; without a home, and for any other text, the trimmed text is the path.
[[nodiscard]] std::filesystem::path expand_home(std::string_view text);

// `folder`/`name` when nothing is there (not even a broken link), else the first free
// "stem 2.ext", "stem 3.ext", … (stem and extension split at the name's last dot, a leading dot
// not counting).
[[nodiscard]] std::filesystem::path free_file_path(const std::filesystem::path& folder,
                                                   std::string_view name);

// The pieces the guard and the free-name look-up are made of.
inline constexpr std::string_view kOwnDataRefusal =
    "Pipelines don't read or write Talvick's own data.";
// The guard's check of a path whose links are already resolved; `received` is the path named in
// the message.
[[nodiscard]] std::optional<std::string> guard_resolved_path(const std::filesystem::path& real,
                                                             const std::filesystem::path& received);
// A path as the user reads it (U+FFFD for bytes that are not UTF-8).
[[nodiscard]] std::string shown_path(const std::filesystem::path& path);
// The named parts and the "." and ".." parts of a path; separators and empty parts vanish.
[[nodiscard]] std::vector<std::string_view> path_parts(std::string_view path);
// `path` is `folder` or lies inside it, part by part (both absolute, or both relative).
[[nodiscard]] bool path_under(const std::filesystem::path& path,
                              const std::filesystem::path& folder);
// The path with every link of its existing part resolved; none when that can't be told.
[[nodiscard]] std::optional<std::filesystem::path> resolved_path(const std::filesystem::path& path);
// Whether anything is at the path (a broken link too).
[[nodiscard]] bool anything_at(const std::filesystem::path& path);
// Where the last dot of a name splits its stem from its extension; none when the name has no
// dot, its only dot is its first character, or it is "..".
[[nodiscard]] std::optional<std::size_t> extension_dot(std::string_view name);
// `folder`/`name` for number 1, else "stem n.ext".
[[nodiscard]] std::filesystem::path numbered_path(const std::filesystem::path& folder,
                                                  std::string_view name, std::uint64_t number);
// The first free numbered path from `number` on, and its number.
[[nodiscard]] std::pair<std::filesystem::path, std::uint64_t> free_numbered_path(
    const std::filesystem::path& folder, std::string_view name, std::uint64_t number);

// ---------------------------------------------------------------------------------------------
// Check periods of polled triggers

// The period of a trigger whose "every" setting is one of the texts "1", "2", "5", "10", "15",
// "30" or "60": that many minutes in milliseconds. Any other value, a missing "every" or
// settings that are no object give none, and the scheduler's default period applies.
[[nodiscard]] std::optional<std::uint64_t> read_every_minutes(const core::Json& settings);

// The service families whose polled triggers a window test may check more often.
[[nodiscard]] bool has_test_check_period(std::string_view family);
// Sets the period (milliseconds, 0 for none) that replaces every one of the family's "every"
// periods; only the test start-up calls it. False for a family not in the list above.
bool set_check_period_for_tests(std::string_view family, std::uint64_t period_ms);
// `read_every_minutes`, unless a test period is set for the family (and the settings name a
// period at all).
[[nodiscard]] std::optional<std::uint64_t> read_every_minutes_of(std::string_view family,
                                                                 const core::Json& settings);

// The memory of a polled trigger that remembers the ids it has seen: what it watches, when it
// last looked (ms since 1970) and the ids, newest last, at most `kSeenIdsMost`.
inline constexpr std::size_t kSeenIdsMost = 200;
struct SeenMemory {
  std::string link;
  std::int64_t at = 0;
  std::vector<std::string> seen;
  friend bool operator==(const SeenMemory&, const SeenMemory&) = default;
};
// None without a text, for a text that is not JSON, or when "link" is not a text; "at" reads 0
// when it is no integer, and ids that are not texts are dropped.
[[nodiscard]] std::optional<SeenMemory> seen_ids_from_memory(const std::optional<std::string>& text);
// The compact JSON text {"at":…,"link":…,"seen":[…]}.
[[nodiscard]] std::string seen_ids_to_memory(const SeenMemory& memory);
// Appends the id unless it is empty or already there, then keeps the newest `kSeenIdsMost`.
// True when it was added.
bool add_seen_id(std::vector<std::string>& seen, const std::string& id);

// An id or name from data as one URL path segment (`core::encode_path_segment`); none for the
// empty text and for texts a URL parser would read as "." or ".." (also as "%2e" in any case),
// which would walk the request out of the path it was built for.
[[nodiscard]] std::optional<std::string> id_path_segment(std::string_view id);

// ---------------------------------------------------------------------------------------------
// What the chat families' sending steps share

// The step's input item as the base of its output: an object as it is, null as an empty object,
// any other value under "input".
[[nodiscard]] core::Json item_as_object(const core::Json& item);
// A message text in pieces of at most `limit` code points, in order, that join back to the
// text: each cut falls just after the last line break among the first `limit` characters when
// that break lies past half the limit, else exactly at the limit. A text within the limit
// (the empty one too) is one piece.
[[nodiscard]] std::vector<std::string> split_message_text(std::string_view text, std::size_t limit);
// "Choose a channel" when the "channel" setting is missing, not a text or blank.
[[nodiscard]] std::vector<std::string> check_channel_setting(const core::Json& settings);

// The keys of the items a live trigger has already given, so that an event delivered twice (or
// both caught up and heard live) starts one run. First in, first out: once `capacity` keys are
// held, remembering another forgets the oldest. Lives with the trigger's state, not in the store.
class SeenKeys {
 public:
  explicit SeenKeys(std::size_t capacity) : capacity_(capacity) {}
  // True when the key was not among the seen ones; it is then remembered.
  bool remember(const std::string& key) {
    if (capacity_ == 0 || set_.contains(key)) return false;
    if (order_.size() == capacity_) {
      set_.erase(order_.front());
      order_.pop_front();
    }
    order_.push_back(key);
    set_.insert(key);
    return true;
  }
  [[nodiscard]] bool contains(const std::string& key) const { return set_.contains(key); }
  [[nodiscard]] std::size_t size() const { return order_.size(); }
  [[nodiscard]] std::size_t capacity() const { return capacity_; }

 private:
  std::size_t capacity_;
  std::deque<std::string> order_;
  std::unordered_set<std::string> set_;
};

}  // namespace talvick::pipelines::registry
