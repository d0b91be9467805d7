/*
 * Turns log entries into JSON and back, keeps them in the `actions` table and in a per-run cache,
 * and answers questions about past actions and proposals. record_action writes the row first, then
 * puts the entry at the front of the cache. Lookups load the cache from the table on first use and
 * read memory after that. log_mutex guards the cache and stays held while that first load takes
 * the database lock, so code holding the database lock must not wait for log_mutex.
 * proposal_status joins the decisions, the log and the waiting proposals.
 */
#include "actions/log.h"

#include <sys/stat.h>

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "actions/policy.h"
#include "core/diag.h"
#include "core/text.h"

namespace talvick::actions {

namespace {

using core::Json;
using core::OrderedJson;

// An optional field with no value is left out here, while write_log_entry writes null for its own.
// opt_text reads both forms as none, so either survives a round trip.
OrderedJson undo_json(const Undo& undo) {
  OrderedJson o = OrderedJson::object();
  if (const auto* r = std::get_if<UndoReopen>(&undo)) {
    o["type"] = "reopen";
    o["path"] = r->path;
    if (r->script) o["script"] = *r->script;
  } else if (const auto* e = std::get_if<UndoEnable>(&undo)) {
    o["type"] = "enable";
    o["label"] = e->label;
    if (e->before) o["before"] = *e->before;
  } else {
    const auto& p = std::get<UndoPutBack>(undo);
    o["type"] = "putBack";
    o["from"] = p.from;
    o["to"] = p.to;
  }
  return o;
}

// Linux paths can hold arbitrary bytes and JSON text can't, so write_log_entry asks this before it
// builds anything.
bool undo_valid_utf8(const Undo& undo) {
  if (const auto* p = std::get_if<UndoPutBack>(&undo))
    return core::is_valid_utf8(p->from) && core::is_valid_utf8(p->to);
  if (const auto* r = std::get_if<UndoReopen>(&undo))
    return core::is_valid_utf8(r->path) && (!r->script || core::is_valid_utf8(*r->script));
  if (const auto* e = std::get_if<UndoEnable>(&undo))
    return core::is_valid_utf8(e->label) && (!e->before || core::is_valid_utf8(*e->before));
  return true;
}

// The index of the matching word becomes the enum value, so an array must list its words in
// enumerator order, counting from 0: "medium" is at index 1 of kRisks and gives
// static_cast<Risk>(1). The match is exact, case included.
template <class E, std::size_t N>
std::optional<E> word_of(const OrderedJson& v, const std::array<std::string_view, N>& words) {
  if (!v.is_string()) return std::nullopt;
  const auto& s = v.get_ref<const std::string&>();
  for (std::size_t i = 0; i < N; ++i)
    if (words[i] == s) return static_cast<E>(i);
  return std::nullopt;
}

// These words sit in stored rows. Changing one makes older rows unreadable, and a word that
// differs from what kind_word, risk_word or status_word writes breaks the round trip.
constexpr std::array<std::string_view, 4> kKinds = {"endApp", "disableStartup", "clearCache", "killTree"};
constexpr std::array<std::string_view, 3> kRisks = {"low", "medium", "high"};
constexpr std::array<std::string_view, 5> kStatuses = {"done", "stillRunning", "failed", "refused", "undone"};

core::Result<std::string> need_text(const OrderedJson& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end()) return core::fail(core::missing_field(key));
  if (!it->is_string()) return core::fail(core::ErrorKind::InvalidInput, fmt::format("`{}` isn't text", key));
  return it->get<std::string>();
}

// Missing and null both give none and leave `bad` alone; a value of another type sets it. The flag
// is never cleared here, so a caller can pass one flag to several reads and check it once
// afterwards.
std::optional<std::string> opt_text(const OrderedJson& o, std::string_view key, bool& bad) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    bad = true;
    return std::nullopt;
  }
  return it->get<std::string>();
}

core::Result<Undo> read_undo(const OrderedJson& u) {
  const auto bad = [] { return core::fail(core::ErrorKind::InvalidInput, "unreadable undo"); };
  if (!u.is_object()) return bad();
  auto type = need_text(u, "type");
  if (!type) return bad();
  bool wrong = false;
  if (*type == "reopen") {
    auto path = need_text(u, "path");
    if (!path) return bad();
    UndoReopen r{*path, opt_text(u, "script", wrong)};
    if (wrong) return bad();
    return r;
  }
  if (*type == "enable") {
    auto label = need_text(u, "label");
    if (!label) return bad();
    UndoEnable e{*label, opt_text(u, "before", wrong)};
    if (wrong) return bad();
    return e;
  }
  if (*type == "putBack") {
    auto from = need_text(u, "from");
    auto to = need_text(u, "to");
    if (!from || !to) return bad();
    return UndoPutBack{*from, *to};
  }
  return bad();
}

std::optional<std::uint64_t> opt_unsigned(const OrderedJson& o, std::string_view key, bool& bad) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return std::nullopt;
  if (!it->is_number_unsigned()) {
    bad = true;
    return std::nullopt;
  }
  return it->get<std::uint64_t>();
}

// A failure at any step gives a shorter or empty list, not an error.
std::vector<LogEntry> load_rows(monitor::History* history) {
  std::vector<LogEntry> out;
  if (!history) return out;
  auto lock = history->db.lock();
  if (!lock || !**lock) return out;
  auto st = (**lock)->prepare("SELECT entry FROM actions ORDER BY ts_ms DESC LIMIT ?1");
  if (!st || !st->bind_all(static_cast<std::int64_t>(kLogLimit))) return out;
  while (true) {
    auto more = st->step();
    if (!more || !*more) break;
    // The LIMIT counts rows before they are parsed, so a skipped row still uses up a place: with 2
    // unreadable rows among the newest 500, 498 entries come back.
    if (st->column_type(0) != core::SqlType::Text) continue;
    if (auto e = read_log_entry(st->column_text(0))) out.push_back(std::move(*e));
  }
  return out;
}

// The table is read at most once per cache; after that record_action keeps the list current. Call
// it with log_mutex held, as with_cache does.
void ensure_loaded(LogCache& cache, monitor::History* history) {
  if (cache.loaded) return;
  cache.entries = load_rows(history);
  cache.loaded = true;
}

// Plain auto drops references, so a lambda can't hand out a reference into the cache that outlives
// the lock.
template <class F>
auto with_cache(Actions& actions, F&& fn) {
  std::lock_guard lock(actions.log_mutex);
  return fn(actions.log_cache);
}

void action_log_write(monitor::History* history, const std::string& id, std::uint64_t ts_ms,
                      const std::string& json) {
  auto report = [](std::string_view reason) {
    core::diag("actions", fmt::format("action log write failed: {}", reason));
  };
  if (!history) return report("history unavailable");
  auto lock = history->db.lock();
  if (!lock) return report("poisoned lock: another task failed inside");
  // The lock can succeed with no open database behind it; history->error then gives the reason if
  // it has one.
  if (!**lock) return report(history->error.value_or("history unavailable"));
  // SQLite integers are signed 64-bit, so a larger time is capped at 9223372036854775807 instead
  // of turning negative. This affects the sort column; the JSON keeps the full value.
  const auto ts = static_cast<std::int64_t>(
      std::min<std::uint64_t>(ts_ms, std::numeric_limits<std::int64_t>::max()));
  // An entry recorded again under its id, as after an undo, takes the place of its old row.
  auto ins = (**lock)->execute("INSERT OR REPLACE INTO actions VALUES (?1, ?2, ?3)", id, ts, json);
  if (!ins) return report(ins.error().message);
  // Trimming goes by ts_ms, not by order of insertion: a 501st row pushes out the one with the
  // smallest time, even if that is the row just written.
  auto del = (**lock)->execute(
      "DELETE FROM actions WHERE id NOT IN (SELECT id FROM actions ORDER BY ts_ms DESC LIMIT ?1)",
      static_cast<std::int64_t>(kLogLimit));
  if (!del) report(del.error().message);
}

}  // namespace

std::optional<std::string> write_log_entry(const LogEntry& e) {
  if (e.undo && !undo_valid_utf8(*e.undo)) return std::nullopt;
  OrderedJson o = OrderedJson::object();
  o["id"] = e.id;
  o["tsMs"] = e.ts_ms;
  o["kind"] = kind_word(e.kind);
  o["title"] = e.title;
  o["reason"] = e.reason;
  o["risk"] = risk_word(e.risk);
  o["status"] = status_word(e.status);
  o["detail"] = e.detail;
  o["undo"] = e.undo ? undo_json(*e.undo) : OrderedJson(nullptr);
  o["undoneMs"] = e.undone_ms ? OrderedJson(*e.undone_ms) : OrderedJson(nullptr);
  o["appId"] = e.app_id ? OrderedJson(*e.app_id) : OrderedJson(nullptr);
  // A throw from dump() becomes none as well; record_action then skips the row but still caches
  // the entry.
  try {
    return o.dump();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

core::Result<LogEntry> read_log_entry(std::string_view text) {
  core::JsonReadOptions options;
  options.duplicates = core::DuplicateMembers::Refused;
  // An entry nests two levels, the object and its undo, so 8 leaves room to grow while deeper
  // input is refused.
  options.depth_limit = 8;
  auto parsed = core::parse_json<OrderedJson>(text, options);
  if (!parsed) return std::unexpected(parsed.error());
  const OrderedJson& o = *parsed;
  const auto bad = [] { return core::fail(core::ErrorKind::InvalidInput, "unreadable log entry"); };
  if (!o.is_object()) return bad();
  LogEntry e;
  e.id = TRY(need_text(o, "id"));
  auto ts = o.find("tsMs");
  if (ts == o.end() || !ts->is_number_unsigned()) return bad();
  e.ts_ms = ts->get<std::uint64_t>();
  auto kind = o.find("kind");
  auto risk = o.find("risk");
  auto status = o.find("status");
  if (kind == o.end() || risk == o.end() || status == o.end()) return bad();
  auto k = word_of<ActionKind>(*kind, kKinds);
  auto r = word_of<Risk>(*risk, kRisks);
  auto s = word_of<LogStatus>(*status, kStatuses);
  if (!k || !r || !s) return bad();
  e.kind = *k;
  e.risk = *r;
  e.status = *s;
  e.title = TRY(need_text(o, "title"));
  e.reason = TRY(need_text(o, "reason"));
  e.detail = TRY(need_text(o, "detail"));
  bool wrong = false;
  // A missing or null undo reads as none, but one that is present and unreadable refuses the whole
  // entry.
  if (auto u = o.find("undo"); u != o.end() && !u->is_null()) {
    auto undo = read_undo(*u);
    if (!undo) return bad();
    e.undo = std::move(*undo);
  }
  e.undone_ms = opt_unsigned(o, "undoneMs", wrong);
  e.app_id = opt_text(o, "appId", wrong);
  if (wrong) return bad();
  return e;
}

OrderedJson log_entry_view(const LogEntry& e) {
  OrderedJson v = OrderedJson::object();
  v["id"] = e.id;
  v["tsMs"] = e.ts_ms;
  v["kind"] = kind_word(e.kind);
  v["title"] = e.title;
  v["reason"] = e.reason;
  v["risk"] = risk_word(e.risk);
  v["status"] = status_word(e.status);
  v["detail"] = e.detail;
  OrderedJson label = nullptr;
  if (e.undo && e.status == LogStatus::Done && !e.undone_ms) {
    if (const auto* r = std::get_if<UndoReopen>(&*e.undo)) {
      // An interpreter started without its script wouldn't bring the app back: /usr/bin/python3.12
      // alone gets a null label, the same path with a script gets "Reopen".
      if (r->script || !is_script_interpreter(r->path)) label = "Reopen";
    } else if (std::holds_alternative<UndoEnable>(*e.undo)) {
      label = "Turn back on";
    } else {
      label = "Put back";
    }
  }
  v["undoLabel"] = label;
  v["canForceQuit"] = e.status == LogStatus::StillRunning;
  v["undoneMs"] = e.undone_ms ? OrderedJson(*e.undone_ms) : OrderedJson(nullptr);
  return v;
}

OrderedJson record_action(Actions& actions, monitor::History* history, const LogEntry& entry) {
  OrderedJson view = log_entry_view(entry);
  // The row goes in before the cache is touched. If this call is the first to load the cache,
  // ensure_loaded already reads the new row, and the erase below keeps the entry from appearing
  // twice.
  if (auto json = write_log_entry(entry)) action_log_write(history, entry.id, entry.ts_ms, *json);
  with_cache(actions, [&](LogCache& cache) {
    ensure_loaded(cache, history);
    std::erase_if(cache.entries, [&](const LogEntry& e) { return e.id == entry.id; });
    cache.entries.insert(cache.entries.begin(), entry);
    // The cache drops by position, the table by time, so the two can differ until the next run
    // reloads.
    if (cache.entries.size() > kLogLimit) cache.entries.resize(kLogLimit);
  });
  return view;
}

std::optional<LogEntry> find_log_entry(Actions& actions, monitor::History* history,
                                       const std::string& id) {
  return with_cache(actions, [&](LogCache& cache) -> std::optional<LogEntry> {
    ensure_loaded(cache, history);
    for (const auto& e : cache.entries)
      if (e.id == id) return e;
    return std::nullopt;
  });
}

OrderedJson actions_log(Actions& actions, monitor::History* history) {
  return with_cache(actions, [&](LogCache& cache) {
    ensure_loaded(cache, history);
    OrderedJson out = OrderedJson::array();
    for (const auto& e : cache.entries) out.push_back(log_entry_view(e));
    return out;
  });
}

Json proposal_status(Actions& actions, monitor::History* history, const std::string& id) {
  std::optional<Decision> decision;
  // The decision is copied out so that this lock is released before the log and waiting locks are
  // taken. A decision found here wins over a proposal that has since grown too old.
  if (auto lock = actions.decisions.lock()) {
    auto it = (*lock)->find(id);
    if (it != (*lock)->end()) decision = it->second;
  }
  if (decision) {
    if (!decision->log_entry_id) return Json{{"id", id}, {"status", "dismissed"}};
    auto entry = find_log_entry(actions, history, *decision->log_entry_id);
    // Approved, but the log has no such entry, for instance because 500 newer ones pushed it out:
    // the answer then carries no result or detail.
    if (!entry) return Json{{"id", id}, {"status", "approved"}};
    return Json{{"id", id},
                {"status", "approved"},
                {"result", status_word(entry->status)},
                {"detail", entry->detail}};
  }
  auto lock = actions.waiting.lock();
  if (!lock) return Json{{"id", id}, {"status", "unknown_or_expired"}};
  auto it = (*lock)->find(id);
  if (it == (*lock)->end()) return Json{{"id", id}, {"status", "unknown_or_expired"}};
  // An old proposal reads as "expired" while it is still in the map; once make_proposals has
  // erased it, the answer becomes "unknown_or_expired".
  return Json{{"id", id},
              {"status", actions.older_than(it->second.created_ms, kProposalLifeMs)
                             ? "expired"
                             : "waiting_for_user"}};
}

}  // namespace talvick::actions
