/*
 * Checks a task tracker for tasks that have gone quiet, are past due or are done, and turns them
 * into trigger output. FollowupPoll::poll turns away a missing account or an unfinished wait;
 * check_service then loads the trigger's memory, asks the FollowupTracker for items, filters and
 * sorts them, notes what it reports and saves the memory before returning. The memory is JSON text
 * under a key of the host, with a parsed copy in a process-wide cache behind a mutex. Separate id
 * lists, also stored by the host, let the quiet check pass over own comments.
 */
#include "pipelines/trackers/followup.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "core/diag.h"
#include "core/json_bytes.h"
#include "core/json_scan.h"
#include "core/local_time.h"
#include "core/text.h"
#include "pipelines/engine/invoke.h"
#include "pipelines/registry/schema.h"

namespace talvick::pipelines::trackers {

namespace {

using registry::StepError;

constexpr std::int64_t kDayMs = 86'400'000;
// 30 * 86,400,000 is 2,592,000,000, more than 32 bits hold; the product is 64 bits wide because
// kDayMs is.
constexpr std::int64_t kForgetAfterMs = 30 * kDayMs;
// Two minutes. The done check puts its next starting point this far behind the current time, so a
// task the service lists a little late is still met.
constexpr std::int64_t kDoneOverlapMs = 120'000;
// Limits what one check reports task by task. Tasks beyond it are not noted in the memory, so the
// next check finds them again. List mode ignores this limit.
constexpr std::size_t kMostPerCheck = 25;

// Unsigned is tested first because is_number_integer is true for unsigned values too, and reading
// one past the signed range as int64_t would change its value. Such a value, a fraction or a value
// that is no number gives nullopt.
std::optional<std::int64_t> whole_number(const Json& value) {
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

// contains has to come before settings[key], since operator[] on a const Json must not be given a
// missing key. A flag that is missing or not a boolean, such as the string "true", counts as off.
bool flag_on(const Json& settings, const char* key) {
  return settings.is_object() && settings.contains(key) && settings[key].is_boolean() &&
         settings[key].get<bool>();
}

// Any other value of "deliver", or none, means one output per task.
bool list_mode(const Json& settings) {
  return settings.is_object() && settings.contains("deliver") && settings["deliver"] == "list";
}

// The text the past-due check remembers for a task. A moment becomes its digits, so 1700000000000
// is kept as "1700000000000"; once the due value changes, the texts differ and the task is
// reported again.
std::string due_text(const ItemDue& due) {
  if (const auto* ms = std::get_if<std::int64_t>(&due)) return std::to_string(*ms);
  if (const auto* text = std::get_if<std::string>(&due)) return *text;
  return {};
}

StepError plain_error(std::string message) { return registry::not_retryable(std::move(message)); }

// Compares ids, not names, since two people may share a name.
bool has_assignee(const FollowedItem& item, const std::string& user) {
  return std::any_of(item.assignees.begin(), item.assignees.end(),
                     [&](const TrackerPerson& p) { return p.id == user; });
}

// One lock for every remembered-id list: the read, append and write of one id never
// interleave with another's, so no id is lost.
std::mutex& remembered_ids_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Missing or unreadable text gives an empty list. So does a single element that is not a string:
// the ids read before it are dropped with it.
std::vector<std::string> read_id_list(const std::optional<std::string>& stored) {
  std::vector<std::string> ids;
  if (!stored) return ids;
  auto parsed = core::parse_json<Json>(*stored);
  if (!parsed || !parsed->is_array()) return ids;
  for (const Json& e : *parsed) {
    if (!e.is_string()) return {};
    ids.push_back(e.get<std::string>());
  }
  return ids;
}

}  // namespace

// These words are part of the keys followup_memory_key builds, so changing one cuts a trigger off
// from the memory it has stored. The return after the switch serves a value outside the enum.
std::string_view followup_kind_word(FollowupKind kind) {
  switch (kind) {
    case FollowupKind::Quiet: return "quiet";
    case FollowupKind::PastDue: return "pastDue";
    case FollowupKind::Done: return "done";
  }
  return "quiet";
}

// One memory per kind, trigger and account: Done with trigger key "t" and account "7" gives
// "followup/done/t/7". Connecting another account therefore starts with an empty memory.
std::string followup_memory_key(FollowupKind kind, std::string_view trigger_key,
                                std::string_view account) {
  return fmt::format("followup/{}/{}/{}", followup_kind_word(kind), trigger_key, account);
}

namespace {

// A value of the memory as parse_json reads it: whole numbers and plain strings straight from
// the scanner's notes, anything else by the reader from the value's own text.
bool memory_value(core::JsonScanner& scan, Json& out) {
  // Remembered so that the value's whole text can be handed to parse_json below when the scanner's
  // notes are not enough.
  const std::size_t begin = scan.pos();
  const char c = scan.peek();
  if (c == '"') {
    std::optional<std::string_view> plain;
    if (!scan.string(&plain)) return false;
    if (plain) {
      out = std::string(*plain);
      return true;
    }
  } else if (c == '-' || (c >= '0' && c <= '9')) {
    // n holds whole numbers only. For a value such as 1.5 it stays empty, and control falls
    // through to parse_json, as it does for a string that is not plain.
    std::optional<std::int64_t> n;
    if (!scan.number(&n)) return false;
    if (n) {
      // A whole number that is not negative reads as unsigned, as in the reader's tree.
      out = c == '-' ? Json(*n) : Json(static_cast<std::uint64_t>(*n));
      return true;
    }
  } else if (!scan.skip()) {
    return false;
  }
  auto read = core::parse_json(scan.since(begin));
  if (!read) return false;
  out = std::move(*read);
  return true;
}

// The entries of "fired" or "seen": of one id met twice the later value is kept. The writer
// writes them in order, so each goes in at the end, with no search.
bool memory_entries(core::JsonScanner& scan, std::map<std::string, Json>& out) {
  // Cleared before the type is looked at: when the member appears twice, the later one replaces
  // the earlier one entirely, even if it is no object and is merely skipped.
  out.clear();
  if (scan.peek() != '{') return scan.skip();
  return scan.object([&](std::string_view id) {
    Json value;
    if (!memory_value(scan, value)) return false;
    // end() is only a hint. An id out of order still lands in its sorted place, just with a
    // search.
    out.insert_or_assign(out.end(), std::string(id), std::move(value));
    return true;
  });
}

// A name the writer of the tree writes as it is, between quotes.
bool plain_name(std::string_view id) {
  // Whole words of bytes that are neither quotes, backslashes, controls nor past ASCII are passed
  // at once; only DEL is looked for among them.
  const std::size_t plain = core::json_bytes::pass_plain_words(id, 0);
  if (std::memchr(id.data(), 0x7f, plain) != nullptr) return false;
  // The bytes the word-wise pass did not cover. Bytes past ASCII fail either way: where char is
  // signed they are negative and so below 0x20, where it is unsigned they are above 0x7e.
  for (const char c : id.substr(plain))
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
  return true;
}

// Appends the id as the writer of the tree writes a member name.
void append_memory_name(std::string& out, const std::string& id) {
  if (plain_name(id)) {
    out += '"';
    out += id;
    out += '"';
  } else {
    out += Json(id).dump();
  }
}

template <class Number>
void append_number(std::string& out, Number n) {
  // The longest 64-bit numbers, 18446744073709551615 and -9223372036854775808, take 20 characters,
  // so to_chars can't run out of room and ec needs no check.
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
  out.append(digits, end);
}

void append_memory_entries(std::string& out, const std::map<std::string, Json>& entries) {
  out += '{';
  bool first = true;
  // The digits of the last whole number written: one check gives every id it still sees the
  // same seen time, written once and copied after. Numbers of one kind compare by value (-1 and
  // 2^64 - 1 compare equal across kinds).
  const Json* last = nullptr;
  // Valid only while `last` is set. The entries are const here, so the pointer to the previous
  // value stays good for the whole loop.
  char last_digits[24];
  std::size_t last_size = 0;
  for (const auto& [id, value] : entries) {
    // The usual entry, a plain id and a whole number, made whole in one piece and added at once.
    if (value.is_number_integer() && id.size() <= 64 && plain_name(id)) {
      // The largest entry fits: a comma, two quotes, a colon, 64 bytes of id and 20 digits make
      // 88. Raising the id limit in the condition above means enlarging this buffer too.
      char entry[96];
      char* p = entry;
      if (!first) *p++ = ',';
      *p++ = '"';
      p = std::copy(id.begin(), id.end(), p);
      *p++ = '"';
      *p++ = ':';
      if (!last || last->type() != value.type() || *last != value) {
        char* const end = last_digits + sizeof last_digits;
        // get_ptr gives null when the value is not stored as unsigned, which sends it to the
        // signed branch.
        const auto* u = value.get_ptr<const Json::number_unsigned_t*>();
        char* digits_end =
            u ? std::to_chars(last_digits, end, *u).ptr
              : std::to_chars(last_digits, end, *value.get_ptr<const Json::number_integer_t*>())
                    .ptr;
        last_size = static_cast<std::size_t>(digits_end - last_digits);
        last = &value;
      }
      p = std::copy(last_digits, last_digits + last_size, p);
      out.append(entry, static_cast<std::size_t>(p - entry));
      first = false;
      continue;
    }
    // The slower path for long ids, ids that need escaping and values that are no whole numbers,
    // such as the due texts of the past-due check. It leaves `last` alone, so a later usual entry
    // can still copy the digits.
    if (!first) out += ',';
    first = false;
    append_memory_name(out, id);
    out += ':';
    if (value.is_number_unsigned()) append_number(out, value.get<std::uint64_t>());
    else if (value.is_number_integer()) append_number(out, value.get<std::int64_t>());
    else out += value.dump();
  }
  out += '}';
}

}  // namespace

// Turns non-negative signed integers into unsigned ones, the kind memory_value gives for the same
// digits. The checks store int64_t times, so without this a kept memory would differ in number
// kind from one read from its text. Negative values stay signed in both.
void as_read_back(FollowupMemory& memory) {
  for (auto* entries : {&memory.fired, &memory.seen})
    for (auto& [id, value] : *entries)
      if (value.is_number_integer() && !value.is_number_unsigned() && value.get<std::int64_t>() >= 0)
        value = static_cast<std::uint64_t>(value.get<std::int64_t>());
}

namespace {

// The memory each watch last wrote, kept beside its text until the watch's next check: when the
// stored text is still that text, the check takes the memory as it was left instead of reading
// the text again. The text is compared whole, so a text any other writer left is read as usual.
// Only memories without a tracker's own part are kept, in the form their text reads back in; at
// most kKeptWatches watches, the one kept longest ago dropped first.
class KeptMemories {
 public:
  static constexpr std::size_t kKeptWatches = 16;

  std::optional<FollowupMemory> take(const std::string& key, const std::string& stored) {
    std::optional<Kept> found;
    {
      std::lock_guard guard(mutex_);
      auto it = std::find_if(kept_.begin(), kept_.end(), [&](const Kept& k) { return k.key == key; });
      if (it == kept_.end()) return std::nullopt;
      // Moved out so that the text comparison, and the freeing of a memory that turns out stale,
      // happen after the lock is released. The entry is gone from the cache even when its text
      // does not match.
      found = std::move(*it);
      kept_.erase(it);
    }
    if (found->text != stored) return std::nullopt;
    return std::move(found->memory);
  }

  void keep(const std::string& key, const std::string& text, FollowupMemory memory) {
    Kept k{key, text, std::move(memory)};
    // Declared before the guard and so destroyed after it: the dropped memory is freed once the
    // mutex is unlocked.
    std::optional<Kept> dropped;
    std::lock_guard guard(mutex_);
    // New entries go in at the back, so the front is the one kept longest. With 16 entries held,
    // the first is dropped and the count is 16 again.
    if (kept_.size() >= kKeptWatches) {
      dropped = std::move(kept_.front());
      kept_.erase(kept_.begin());
    }
    kept_.push_back(std::move(k));
  }

 private:
  struct Kept {
    std::string key;
    std::string text;
    FollowupMemory memory;
  };
  std::mutex mutex_;
  std::vector<Kept> kept_;
};

KeptMemories& kept_memories() {
  static KeptMemories kept;
  return kept;
}

}  // namespace

// Read in one pass by core's scanner, with parse_json's rules: a text it refuses or a value that
// is no object gives the empty memory, and of two members with one name the later is read.
FollowupMemory read_followup_memory(const std::optional<std::string>& stored) {
  if (!stored) return {};
  FollowupMemory out;
  core::JsonScanner scan(*stored, 128);
  const bool read = scan.document([&] {
    if (scan.peek() != '{') return false;
    return scan.object([&](std::string_view name) {
      if (name == "fired") return memory_entries(scan, out.fired);
      if (name == "seen") return memory_entries(scan, out.seen);
      if (name == "doneSince") {
        // Reset first, so that a later "doneSince" that is null or no number leaves it empty
        // instead of keeping an earlier member's value.
        out.done_since.reset();
        const char c = scan.peek();
        if (c != '-' && (c < '0' || c > '9')) return scan.skip();
        return scan.number(&out.done_since);
      }
      if (name == "memory") return memory_value(scan, out.memory);
      return scan.skip();
    });
  });
  // `out` may be partly filled when the scan fails halfway; it is dropped whole, so a damaged text
  // never yields half a memory.
  if (!read) return {};
  return out;
}

// The text the tree of the memory dumps to, written straight: members in the order of their
// names, integers as digits, other values as the tree writes them.
std::string write_followup_memory(const FollowupMemory& memory) {
  std::string out;
  // 24 bytes per entry cover two quotes, a colon, a comma and up to 20 digits. This only saves
  // reallocations: escaped ids or long string values may need more, and the string then grows.
  std::size_t size = 48;
  for (const auto* entries : {&memory.fired, &memory.seen})
    for (const auto& [id, value] : *entries) size += id.size() + 24;
  out.reserve(size);
  out += "{\"doneSince\":";
  if (memory.done_since) append_number(out, *memory.done_since);
  else out += "null";
  out += ",\"fired\":";
  append_memory_entries(out, memory.fired);
  // A null own part and an empty "seen" are left out; the reader gives the same memory back
  // without them.
  if (!memory.memory.is_null()) {
    out += ",\"memory\":";
    out += memory.memory.dump();
  }
  if (!memory.seen.empty()) {
    out += ",\"seen\":";
    append_memory_entries(out, memory.seen);
  }
  out += '}';
  return out;
}

// One walk over the three sorted lists: every fired id keeps its seen time (now when watched,
// else the time remembered, else now) and is forgotten when that is over 30 days old; seen times
// of ids no longer fired go.
void forget_unwatched(FollowupMemory& memory, const std::vector<std::string_view>& watched, std::int64_t now) {
  // `watched` must be sorted, as watched_ids returns it, because s and w only move forward. With
  // fired {a, c}, seen {a, b} and watched {c}: a keeps its remembered time, b is erased from seen,
  // and c gets a new seen entry of now.
  auto& seen = memory.seen;
  auto s = seen.begin();
  auto w = watched.begin();
  for (auto it = memory.fired.begin(); it != memory.fired.end();) {
    const std::string& id = it->first;
    while (s != seen.end() && s->first < id) s = seen.erase(s);
    while (w != watched.end() && *w < id) ++w;
    const bool has_seen = s != seen.end() && s->first == id;
    // Stays now for a watched id, and for an unwatched one with no readable seen time, whose 30
    // days therefore start at this check.
    std::int64_t seen_at = now;
    if ((w == watched.end() || *w != id) && has_seen)
      if (auto v = whole_number(s->second)) seen_at = *v;
    // Saturating: a seen time far in the past still forgets, one far ahead never does.
    const bool old = seen_at < now && static_cast<std::uint64_t>(now) -
                                              static_cast<std::uint64_t>(seen_at) >
                                          static_cast<std::uint64_t>(kForgetAfterMs);
    // Exactly 30 days is still kept, one millisecond more is not. The difference is taken in
    // unsigned numbers because a signed subtraction could overflow for a seen time far below zero.
    if (old) {
      if (has_seen) s = seen.erase(s);
      it = memory.fired.erase(it);
      continue;
    }
    if (has_seen) {
      s->second = seen_at;
      ++s;
    } else {
      // s stands at the first seen id greater than this one, which is exactly where the new entry
      // belongs, so s need not move.
      seen.emplace_hint(s, id, seen_at);
    }
    ++it;
  }
  // What is left sorts after the last fired id and so belongs to no fired id.
  seen.erase(s, seen.end());
}

namespace {

// The ids of the items, in order, each once: views of the items' own ids.
std::vector<std::string_view> watched_ids(const std::vector<FollowedItem>& items) {
  // The views point into `items`, so the items must stay in place and unchanged for as long as the
  // list is used.
  std::vector<std::string_view> ids;
  ids.reserve(items.size());
  for (const FollowedItem& item : items) ids.emplace_back(item.id);
  // Trackers most often list items in the order they were made, which their ids keep.
  if (!std::is_sorted(ids.begin(), ids.end())) std::sort(ids.begin(), ids.end());
  // unique drops only neighbours that are equal, so it needs the sorted order from above.
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

}  // namespace

// Keeps two cases apart: one_task is empty when a whole project or list is followed, but holds an
// empty string when a single task is chosen and its id is missing, blank or no string.
// followup_items_to_watch turns the latter into an error for the user.
FollowupTarget followup_target(const Json& settings) {
  if (settings.is_object() && settings.contains("target") && settings["target"] == "one") {
    std::string task;
    if (settings.contains("task") && settings["task"].is_string())
      task = std::string(core::trim(settings["task"].get_ref<const std::string&>()));
    return {std::move(task)};
  }
  return {};
}

std::expected<std::vector<FollowedItem>, StepError> followup_items_to_watch(
    const FollowupTracker& tracker, PipelineHost& host, const std::string& account,
    const Json& settings, const std::optional<std::string>& own_user) {
  std::vector<FollowedItem> items;
  const FollowupTarget target = followup_target(settings);
  if (target.one_task) {
    if (target.one_task->empty())
      return std::unexpected(plain_error("Paste the task's link or ID in this trigger's settings."));
    auto item = tracker.fetch_followed_item(host, account, *target.one_task);
    if (!item) {
      // Handled apart from other API errors so that the user reads about the task itself instead
      // of a general failure.
      if (item.error().status == 404)
        return std::unexpected(plain_error(
            "Talvick can't find this task. Was it deleted, or is the link for another account?"));
      return std::unexpected(engine::step_error_from_api(std::move(item.error())));
    }
    items.push_back(std::move(*item));
  } else {
    auto listed = tracker.list_open_items(host, account, settings);
    if (!listed) return std::unexpected(engine::step_error_from_api(std::move(listed.error())));
    // Exactly max_open_items tasks still pass. Above that the check fails instead of working on
    // part of the list, which would leave tasks unwatched without a word.
    if (listed->size() > tracker.max_open_items())
      return std::unexpected(plain_error(
          fmt::format("This {} has more than {} open tasks. Pick a smaller project, list or sprint.",
                      tracker.scope_kind(settings), tracker.max_open_items())));
    items = std::move(*listed);
  }
  // Runs for a single task as well, so a chosen task that is done or cancelled gives an empty
  // list, not an error.
  std::erase_if(items, [&](const FollowedItem& item) {
    return item.done || item.cancelled || (own_user && !has_assignee(item, *own_user));
  });
  return items;
}

// The moment from which an item counts as overdue. An exact time is that moment itself; a bare
// date counts only once the whole day is over in local time, so 2024-01-31 gives local midnight at
// the start of 2024-02-01. No due value, or text that is not a bare date, gives the largest value.
std::int64_t due_moment(const ItemDue& due) {
  if (const auto* ms = std::get_if<std::int64_t>(&due)) return *ms;
  if (const auto* text = std::get_if<std::string>(&due)) {
    auto parts = core::parse_datetime_parts(*text);
    if (parts && parts->kind == core::DateTimeKind::Date) {
      // Adding one to the day number instead of the day field carries over month and year ends.
      const std::int64_t next =
          core::days_from_civil(parts->fields.year, parts->fields.month, parts->fields.day) + 1;
      core::LocalDateTime midnight = core::civil_from_days(next);
      midnight.hour = midnight.minute = midnight.second = 0;
      return core::local_to_utc_ms(midnight);
    }
  }
  return std::numeric_limits<std::int64_t>::max();
}

ApiOr<std::optional<TrackerComment>> last_counted_comment(const FollowupTracker& tracker,
                                                          PipelineHost& host,
                                                          const std::string& account,
                                                          const FollowedItem& item,
                                                          const std::set<std::string>& own_ids,
                                                          bool only_assignee, std::int64_t now) {
  // Starts with the own ids and grows by each comment whose author is not an assignee, so that the
  // next request can return a different comment. Ten rounds at most bound the requests spent on
  // one item.
  std::set<std::string> skip = own_ids;
  for (int attempt = 0; attempt < 10; ++attempt) {
    auto comment = tracker.comments_since(host, account, item, skip, now);
    if (!comment) return std::unexpected(std::move(comment.error()));
    if (!*comment) return std::optional<TrackerComment>{};
    if (!only_assignee) return std::move(*comment);
    const auto& c = **comment;
    if (c.author && has_assignee(item, c.author->id)) return std::move(*comment);
    skip.insert(c.id);
  }
  return std::optional<TrackerComment>{};
}

Json followup_item_json(const FollowedItem& item, std::string_view change) {
  Json names = Json::array();
  for (const TrackerPerson& p : item.assignees) names.push_back(p.name);
  // Starts as an empty string, so "due" is a string in the output even for a task without a due
  // value.
  Json due = "";
  if (const auto* ms = std::get_if<std::int64_t>(&item.due)) due = core::format_utc_ms(*ms);
  else if (const auto* text = std::get_if<std::string>(&item.due)) due = *text;
  Json out = {{"id", item.id},
              {"title", item.title},
              {"link", item.link},
              {"project", item.project},
              {"status", item.status},
              {"assignee", item.assignees.empty() ? std::string() : item.assignees.front().name},
              {"assignees", std::move(names)},
              {"due", std::move(due)},
              {"change", change}};
  // "key" appears only for items that have one; the other members are present in every output.
  if (item.key) out["key"] = *item.key;
  return out;
}

// Builds on the shared item object. "doneAt" is an empty string when the time is unknown, and
// "cancelled" tells a dropped task from a finished one.
Json done_item_json(const FollowedItem& item) {
  Json out = followup_item_json(item, "done");
  out["doneAt"] = item.done_at ? core::format_utc_ms(*item.done_at) : std::string();
  out["cancelled"] = item.cancelled;
  return out;
}

Json done_item_jsons(const std::vector<FollowedItem>& items) {
  Json out = Json::array();
  for (const FollowedItem& item : items) out.push_back(done_item_json(item));
  return out;
}

// Any kind_text but "done" is worded as overdue. Two late tasks give "2 tasks are overdue:" and
// then one line per task, such as "- Title (Assignee, due 2024-05-01)". Done tasks leave out the
// due part.
Json followup_list_item(const Json& objects, std::string_view kind_text) {
  const std::size_t count = objects.is_array() ? objects.size() : 0;
  const bool done = kind_text == "done";
  std::string summary =
      count == 1 ? (done ? "1 task is done:" : "1 task is overdue:")
                 : fmt::format("{} tasks are {}:", count, done ? "done" : "overdue");
  if (objects.is_array()) {
    for (const Json& o : objects) {
      summary += "\n- ";
      // A missing member or one that is no string reads as empty, so an odd object shortens its
      // line instead of throwing.
      auto text = [&](const char* key) -> std::string {
        return o.is_object() && o.contains(key) && o[key].is_string() ? o[key].get<std::string>()
                                                                       : std::string();
      };
      summary += text("title");
      std::vector<std::string> parts;
      if (!text("assignee").empty()) parts.push_back(text("assignee"));
      if (!done && !text("due").empty()) parts.push_back("due " + text("due"));
      if (o.is_object() && o.contains("cancelled") && o["cancelled"] == true)
        parts.push_back("cancelled");
      if (!parts.empty()) summary += " (" + fmt::format("{}", fmt::join(parts, ", ")) + ")";
    }
  }
  return {{"count", count}, {"tasks", objects.is_array() ? objects : Json::array()},
          {"summary", summary}};
}

Json quiet_output(const FollowedItem& item, const std::optional<TrackerComment>& comment,
                  std::int64_t now) {
  Json out = followup_item_json(item, "quiet");
  out["lastCommentAt"] = comment ? core::format_utc_ms(comment->written_at) : std::string();
  out["lastCommentBy"] = comment && comment->author ? comment->author->name : std::string();
  // Without a counted comment the quiet time runs from the task's creation, the same rule
  // check_service uses. Whole days are counted: 80 hours of quiet give 3.
  const std::int64_t a = comment ? comment->written_at : item.created_at;
  out["quietDays"] = now > a ? (now - a) / kDayMs : 0;
  return out;
}

void add_tracker_extras(const FollowupTracker& tracker, const Json& settings,
                        std::vector<Json>& items) {
  Json extra = tracker.people_property(settings);
  if (!extra.is_object() || extra.empty()) return;
  for (Json& item : items) {
    // The combined object of list mode has no "change" member and is passed over. Where an extra
    // has the name of an existing member, the extra replaces it.
    if (!item.is_object() || !item.contains("change")) continue;
    for (auto it = extra.begin(); it != extra.end(); ++it) item[it.key()] = it.value();
  }
}

// Hours as text, in milliseconds: "48" and "+48" both give 172,800,000. Missing, zero, negative or
// partly numeric text such as "48h" falls back to 72 hours.
std::int64_t quiet_time_ms(const Json& settings) {
  constexpr std::int64_t kDefault = 72 * 3'600'000LL;
  if (!settings.is_object() || !settings.contains("quietFor") || !settings["quietFor"].is_string())
    return kDefault;
  std::string_view text = core::trim(settings["quietFor"].get_ref<const std::string&>());
  // from_chars accepts a minus sign but no plus sign, so the plus is removed by hand.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return kDefault;
  std::int64_t hours = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), hours);
  if (ec != std::errc() || end != text.data() + text.size() || hours < 1) return kDefault;
  // Checked before multiplying, since hours * 3,600,000 would overflow int64_t above this limit.
  if (hours > std::numeric_limits<std::int64_t>::max() / 3'600'000) return kDefault;
  return hours * 3'600'000;
}

// ---------------------------------------------------------------------------------------------
// Own comments

std::set<std::string> read_own_comment_ids(PipelineHost& host, std::string_view service,
                                           std::string_view account) {
  auto ids = read_id_list(host.read_cursor(fmt::format("followup-own/{}/{}", service, account)));
  return {ids.begin(), ids.end()};
}

void remember_id_in_list(PipelineHost& host, const std::string& key, const std::string& id) {
  // Held from the read to the write, so two steps that add ids at once can't overwrite each
  // other's entry.
  std::lock_guard guard(remembered_ids_mutex());
  std::vector<std::string> ids = read_id_list(host.read_cursor(key));
  // An id already in the list keeps its place and nothing is written. New ids go to the end, so
  // the trimming below drops the oldest ones.
  if (std::find(ids.begin(), ids.end(), id) != ids.end()) return;
  ids.push_back(id);
  if (ids.size() > kMostRememberedIds)
    ids.erase(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(ids.size() - kMostRememberedIds));
  host.save_trigger_position(key, Json(ids).dump());
}

void remember_own_comment(PipelineHost& host, std::string_view service, std::string_view account,
                          const std::string& comment_id) {
  // Two lists: one per account, which the quiet check uses, and one per service, for
  // is_own_comment, which is given no account. Each call takes the mutex itself, so it must not be
  // held around them: std::mutex can't be locked twice by one thread.
  remember_id_in_list(host, fmt::format("followup-own/{}/{}", service, account), comment_id);
  remember_id_in_list(host, fmt::format("own-comments/{}", service), comment_id);
}

bool is_own_comment(PipelineHost& host, std::string_view service, const std::string& comment_id) {
  auto ids = read_id_list(host.read_cursor(fmt::format("own-comments/{}", service)));
  return std::find(ids.begin(), ids.end(), comment_id) != ids.end();
}

Json add_mention_setting() {
  return {{"type", "string"},
          {"title", "Mention the assignee"},
          {"description", "Starts the comment with a mention, so they get a notification. With no "
                          "one assigned, the comment goes out without one."},
          {"enum", {"none", "first", "everyone"}},
          {"enumLabels", {"No", "Yes, the first person", "Yes, everyone on it"}}};
}

// The choices are the enum values of add_mention_setting and must change together with them.
// "none", an unknown choice, or "first" with nobody assigned gives an empty list.
std::vector<TrackerPerson> mention_targets(std::string_view choice,
                                           const std::vector<TrackerPerson>& people) {
  if (choice == "everyone") return people;
  if (choice == "first" && !people.empty()) return {people.front()};
  return {};
}

// ---------------------------------------------------------------------------------------------
// The poll

void add_followup_watchers(engine::TriggerWatchers& watchers, std::shared_ptr<const FollowupTracker> tracker,
                           std::initializer_list<std::pair<const char*, FollowupKind>> types) {
  for (const auto& [type_id, kind] : types) {
    // tracker and kind are captured by value because the watcher is called after this function has
    // returned. Every start gets a poll with its own state, while the tracker is shared.
    watchers.add(type_id, [tracker, kind](const engine::TriggerStart& start) -> std::unique_ptr<engine::TriggerState> {
      return std::make_unique<FollowupPoll>(tracker, kind, start.settings, start.key, start.account, start.host);
    });
  }
}

// Settings that are no object become an empty one, so the readers of settings fall back to their
// defaults. Members are initialised in the order the class declares them, so memory_key_ has to
// come before account_, which moves the account away.
FollowupPoll::FollowupPoll(std::shared_ptr<const FollowupTracker> tracker, FollowupKind kind,
                           Json settings, std::string trigger_key,
                           std::optional<std::string> account, std::shared_ptr<PipelineHost> host)
    : tracker_(std::move(tracker)),
      kind_(kind),
      settings_(settings.is_object() ? std::move(settings) : Json::object()),
      memory_key_(followup_memory_key(kind, trigger_key, account.value_or(""))),
      account_(std::move(account)),
      host_(std::move(host)) {}

engine::TriggerItems FollowupPoll::poll(std::uint64_t at_ms) {
  // Times are compared as signed numbers from here on; a value past the signed range is held at
  // the maximum instead of turning negative.
  const std::int64_t now = at_ms > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                               ? std::numeric_limits<std::int64_t>::max()
                               : static_cast<std::int64_t>(at_ms);
  const std::string name(tracker_->display_name());
  if (!account_)
    return core::fail(core::ErrorKind::Other,
                      fmt::format("No {} account is connected to this trigger.", name));
  // While a wait runs, the earlier message is repeated and the service is not contacted at all.
  if (waiting_ && now < wait_until_) return core::fail(core::ErrorKind::Other, wait_text_);
  auto checked = check_service(now);
  if (checked) {
    waiting_ = false;
    return std::move(*checked);
  }
  StepError& error = checked.error();
  core::diag("pipelines: ", fmt::format("{} follow-up check failed: {}", name, error.message));
  if (error.wait_ms) {
    // Within 1 s and 24 h of now, whatever the service asked; saturating near the end of time.
    const std::int64_t wait = std::clamp<std::int64_t>(
        static_cast<std::int64_t>(std::min<std::uint64_t>(*error.wait_ms, kLongestWaitMs)),
        kShortestWaitMs, kLongestWaitMs);
    waiting_ = true;
    // Compares against max - wait because now + wait itself could overflow.
    wait_until_ = now > std::numeric_limits<std::int64_t>::max() - wait
                      ? std::numeric_limits<std::int64_t>::max()
                      : now + wait;
    wait_text_ = fmt::format("{} asked Talvick to slow down: {}", name, error.message);
    return core::fail(core::ErrorKind::Other, wait_text_);
  }
  waiting_ = false;
  return core::fail(core::ErrorKind::Other, error.message);
}

// Gives a time only while the service has asked for a pause. The lower bound of 0 keeps a negative
// time from becoming a huge unsigned one.
std::optional<std::uint64_t> FollowupPoll::retry_at() {
  if (!waiting_) return std::nullopt;
  return static_cast<std::uint64_t>(std::max<std::int64_t>(wait_until_, 0));
}

std::expected<std::vector<Json>, StepError> FollowupPoll::check_service(std::int64_t now) {
  const FollowupTracker& tracker = *tracker_;
  PipelineHost& host = *host_;
  const std::string account = account_.value_or("");

  // Asked for once and then kept in own_user_. A failed request leaves it unset, so the next check
  // asks again. A single chosen task is followed whoever it is assigned to, so no id is needed
  // there.
  if (!own_user_ && flag_on(settings_, "onlyMine") && !followup_target(settings_).one_task) {
    auto own = tracker.own_account_id(host, account);
    if (!own) return std::unexpected(engine::step_error_from_api(std::move(own.error())));
    own_user_ = std::move(*own);
  }
  const std::optional<std::string> own_user = own_user_ ? *own_user_ : std::nullopt;

  // A memory out of reach fails the check: starting afresh would report everything again.
  auto stored = host.read_cursor_checked(memory_key_);
  if (!stored) return std::unexpected(plain_error("Pipelines are unavailable."));
  // The cached copy is used only if its text equals what the host has stored; otherwise the stored
  // text is parsed.
  std::optional<FollowupMemory> kept = *stored ? kept_memories().take(memory_key_, **stored) : std::nullopt;
  FollowupMemory memory = kept ? std::move(*kept) : read_followup_memory(*stored);
  std::vector<Json> out;

  if (kind_ == FollowupKind::Quiet) {
    auto items = followup_items_to_watch(tracker, host, account, settings_, own_user);
    if (!items) return std::unexpected(std::move(items.error()));
    const std::int64_t quiet = quiet_time_ms(settings_);
    const bool only_assignee = flag_on(settings_, "onlyAssignee");
    const std::set<std::string> own_ids =
        read_own_comment_ids(host, tracker.service_key(), account);
    struct Entry {
      const FollowedItem* item;
      std::int64_t activity;
      std::optional<TrackerComment> comment;
    };
    std::vector<Entry> entries;
    // Items listed in the order of their ids (most often the order they were made) meet the
    // memory's ids in one walk; others are looked up one by one.
    const bool in_id_order =
        std::is_sorted(items->begin(), items->end(),
                       [](const FollowedItem& x, const FollowedItem& y) { return x.id < y.id; });
    // Moves forward only, which fits because the loop asks for ids in rising order. It points into
    // memory.fired, so its last use must come before forget_unwatched erases entries there.
    auto walk = memory.fired.begin();
    const auto fired_entry = [&](const std::string& id) {
      if (!in_id_order) return memory.fired.find(id);
      while (walk != memory.fired.end() && walk->first < id) ++walk;
      return walk != memory.fired.end() && walk->first == id ? walk : memory.fired.end();
    };
    for (const FollowedItem& item : *items) {
      const std::int64_t t0 = item.created_at;
      // A task younger than the quiet time can't have been quiet that long, so no comment request
      // is spent on it.
      if (now - t0 < quiet) continue;
      std::optional<std::int64_t> fired_at;
      if (auto f = fired_entry(item.id); f != memory.fired.end())
        if (auto v = whole_number(f->second)) {
          if (tracker.done_at_test(item, *v)) continue;
          fired_at = *v;
        }
      std::optional<TrackerComment> comment;
      // When this holds for the creation time, no comments are fetched and the quiet time counts
      // from creation.
      if (!tracker.done_at_test(item, t0)) {
        auto counted = last_counted_comment(tracker, host, account, item, own_ids, only_assignee, now);
        if (!counted) return std::unexpected(engine::step_error_from_api(std::move(counted.error())));
        comment = std::move(*counted);
      }
      const std::int64_t a = comment ? comment->written_at : t0;
      // With 72 hours set and the last comment at hour 50, the task is reported from hour 122 on
      // and 50 is remembered. Later checks find 50 >= 50 and stay silent until a newer comment
      // starts the count again.
      if (now - a < quiet || (fired_at && *fired_at >= a)) continue;
      entries.push_back({&item, a, std::move(comment)});
    }
    // Longest quiet first, with the id as tie-break for a steady order, so the cut below defers
    // the most recent ones.
    std::sort(entries.begin(), entries.end(), [](const Entry& x, const Entry& y) {
      return x.activity != y.activity ? x.activity < y.activity : x.item->id < y.item->id;
    });
    if (entries.size() > kMostPerCheck) entries.resize(kMostPerCheck);
    forget_unwatched(memory, watched_ids(*items), now);
    for (const Entry& e : entries) {
      // The activity time is stored, not the time of this check: the comparison above needs to
      // know which stretch of quiet was already reported.
      memory.fired[e.item->id] = e.activity;
      memory.seen[e.item->id] = now;
      out.push_back(quiet_output(*e.item, e.comment, now));
    }
  } else if (kind_ == FollowupKind::PastDue) {
    auto items = followup_items_to_watch(tracker, host, account, settings_, own_user);
    if (!items) return std::unexpected(std::move(items.error()));
    struct Entry {
      const FollowedItem* item;
      std::int64_t moment;
      std::string text;
    };
    std::vector<Entry> entries;
    for (const FollowedItem& item : *items) {
      if (std::holds_alternative<std::monostate>(item.due)) continue;
      const std::int64_t m = due_moment(item.due);
      // The entry keeps a pointer into *items, so the vector must not change before the output is
      // built.
      if (now >= m) entries.push_back({&item, m, due_text(item.due)});
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& x, const Entry& y) {
      return x.moment != y.moment ? x.moment < y.moment : x.item->id < y.item->id;
    });
    forget_unwatched(memory, watched_ids(*items), now);
    auto object_of = [&](const Entry& e) {
      Json o = followup_item_json(*e.item, "pastDue");
      // For a bare date, e.moment is the midnight after the due day, so a day is taken off to
      // count from the due day itself. Due on the 5th and checked on the 6th at 09:00, that is 33
      // hours, or 1 day overdue.
      const std::int64_t start =
          std::holds_alternative<std::string>(e.item->due) ? e.moment - kDayMs : e.moment;
      o["overdueDays"] = now > start ? (now - start) / kDayMs : 0;
      return o;
    };
    // The list does not look at what was reported before: as long as something is overdue, every
    // check sends the full list, and fired gets no new entries.
    if (list_mode(settings_)) {
      if (!entries.empty()) {
        Json objects = Json::array();
        for (const Entry& e : entries) objects.push_back(object_of(e));
        out.push_back(followup_list_item(objects, "overdue"));
      }
    } else {
      std::size_t kept = 0;
      for (const Entry& e : entries) {
        auto f = memory.fired.find(e.item->id);
        // Skips a task already reported with this same due text. A changed due value gives another
        // text, so the task is reported again once the new date has passed.
        if (f != memory.fired.end() && f->second.is_string() && f->second == e.text) continue;
        // Only new tasks are counted, and the 26th ends the loop before it is noted, which leaves
        // it to the next check.
        if (kept++ == kMostPerCheck) break;
        memory.fired[e.item->id] = e.text;
        memory.seen[e.item->id] = now;
        out.push_back(object_of(e));
      }
    }
  } else {
    // The first check only sets the starting point. Nothing is reported, so tasks finished before
    // the trigger began stay out. done_since is set after the request succeeds, so a failure
    // leaves the start to the next check.
    if (!memory.done_since) {
      auto started = tracker.done_items(host, account, settings_, now, memory.memory);
      if (!started) return std::unexpected(engine::step_error_from_api(std::move(started.error())));
      memory.done_since = now;
    } else {
      const std::int64_t since = *memory.done_since;
      const bool leave_out_cancelled = flag_on(settings_, "leaveOutCancelled");
      auto listed = tracker.done_since_list(host, account, settings_, since, memory.memory);
      if (!listed) return std::unexpected(engine::step_error_from_api(std::move(listed.error())));
      std::vector<FollowedItem> chosen;
      for (FollowedItem& item : *listed) {
        if (!item.done && !item.cancelled) continue;
        if (item.cancelled && leave_out_cancelled) continue;
        if (own_user && !has_assignee(item, *own_user)) continue;
        if (!item.done_at || *item.done_at < since) continue;
        auto f = memory.fired.find(item.id);
        // Already reported with this done time. A task reopened and finished again has another
        // time and passes.
        if (f != memory.fired.end() && whole_number(f->second) == item.done_at) continue;
        chosen.push_back(std::move(item));
      }
      // Oldest first, so that a cut leaves the newest for later. Both done times are known to be
      // set, as the loop above drops items without one.
      std::sort(chosen.begin(), chosen.end(), [](const FollowedItem& x, const FollowedItem& y) {
        return *x.done_at != *y.done_at ? *x.done_at < *y.done_at : x.id < y.id;
      });
      const bool list = list_mode(settings_);
      bool left_over = false;
      if (!list && chosen.size() > kMostPerCheck) {
        chosen.resize(kMostPerCheck);
        left_over = true;
      }
      for (const FollowedItem& item : chosen) memory.fired[item.id] = *item.done_at;
      // Set two minutes behind now but never moved back: a check at 10:00 stores 09:58, and a task
      // done at 09:59 that was already reported is held off by its fired entry. With tasks left
      // over it stays put: of 30 tasks, 25 go out now and the next check lists the other 5 again.
      if (!left_over) memory.done_since = std::max(since, now - kDoneOverlapMs);
      // Entries older than the starting point can go, because the done_at test above already turns
      // such items away. Those inside the overlap must stay, or their tasks would be reported
      // twice.
      for (auto it = memory.fired.begin(); it != memory.fired.end();) {
        auto v = whole_number(it->second);
        it = v && *v >= *memory.done_since ? std::next(it) : memory.fired.erase(it);
      }
      if (!chosen.empty()) {
        if (list) {
          out.push_back(followup_list_item(done_item_jsons(chosen), "done"));
        } else {
          for (const FollowedItem& item : chosen) out.push_back(done_item_json(item));
        }
      }
    }
  }

  // Written before the memory is moved into the cache. If the host ends up holding another text,
  // the comparison in take rejects the kept copy.
  std::string text = write_followup_memory(memory);
  if (memory.memory.is_null()) {
    as_read_back(memory);
    kept_memories().keep(memory_key_, text, std::move(memory));
  }
  host.save_trigger_position(memory_key_, std::move(text));
  // Added last and only to the output, so the extras never reach the stored memory.
  add_tracker_extras(tracker, settings_, out);
  return out;
}

}  // namespace talvick::pipelines::trackers
