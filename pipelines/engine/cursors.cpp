/*
 * Reads and writes keyed trigger positions in the store's cursors table, and keeps in memory what
 * is needed to undo step writes. The functions that take the shared store lock it first and then
 * go through the row helpers; the private pair encrypts and decrypts the value around the same
 * rows. Of these, only read_cursor_checked reports a failure to its caller. StepWriteMemory is
 * separate: under its own mutex it keeps entries_, by_age_ and clipboard_, which must change
 * together.
 */
#include "pipelines/engine/cursors.h"

#include "core/diag.h"
#include "pipelines/store/history_crypt.h"

namespace talvick::pipelines::engine {

using core::Database;
using core::Result;
using core::Status;

Result<std::optional<std::string>> select_cursor_value(Database& db, std::string_view key) {
  return store::read_cursor(db, key);
}

Status write_cursor_row(Database& db, std::string_view key, std::optional<std::string_view> value,
                        std::uint64_t now_ms) {
  // An absent value deletes the row, while an empty string is still handed on to be written.
  if (!value) {
    TRY(store::delete_cursor(db, key));
    return {};
  }
  return store::write_cursor(db, key, *value, now_ms);
}

// An absent result can mean that the store can't be locked, that the read failed or that there is
// no row; read_cursor_checked tells these apart.
std::optional<std::string> read_cursor(store::SharedStore& shared, std::string_view key) {
  auto lock = store::try_lock_open_store(shared);
  if (!lock) return std::nullopt;
  auto value = select_cursor_value(*(*lock)->db, key);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// Success with an absent value means that the key has no row; a store that can't be opened and a
// failed read give the same error sentence.
core::Result<std::optional<std::string>> read_cursor_checked(store::SharedStore& shared,
                                                             std::string_view key) {
  auto lock = store::lock_open_store(shared, store::Unavailable::Plain);
  if (!lock) return core::fail(core::ErrorKind::Other, "Pipelines are unavailable.");
  auto value = select_cursor_value(*(*lock)->db, key);
  if (!value) return core::fail(core::ErrorKind::Other, "Pipelines are unavailable.");
  return std::move(*value);
}

void save_trigger_position(store::SharedStore& shared, std::string_view key,
                           std::optional<std::string_view> value, std::uint64_t now_ms) {
  auto lock = store::try_lock_open_store(shared);
  if (!lock) return;
  auto written = write_cursor_row(*(*lock)->db, key, value, now_ms);
  if (!written)
    core::diag("pipelines: ", "can't save a trigger position: " + written.error().message);
}

std::optional<std::string> read_private_cursor(store::SharedStore& shared, std::string_view key) {
  auto lock = store::try_lock_open_store(shared);
  if (!lock) return std::nullopt;
  auto value = select_cursor_value(*(*lock)->db, key);
  if (!value || !*value) return std::nullopt;
  // The key belongs to the locked store, so it is used only while the lock is held. Without it the
  // value comes back as absent, just like a missing row.
  const store::HistoryKey* history_key = (*lock)->history_key();
  if (!history_key) return std::nullopt;
  return store::decrypt_history_value(*history_key, **value);
}

void save_private_cursor(store::SharedStore& shared, std::string_view key,
                         std::optional<std::string_view> value, std::uint64_t now_ms) {
  auto lock = store::try_lock_open_store(shared);
  if (!lock) return;
  Status written;
  if (!value) {
    // Removing a row needs no key, so a position can be cleared even when there is none.
    written = write_cursor_row(*(*lock)->db, key, std::nullopt, now_ms);
  } else {
    // A private position is never stored in the clear: without the key it is not stored.
    const store::HistoryKey* history_key = (*lock)->history_key();
    if (!history_key) return;
    auto sealed = store::encrypt_history_value(*history_key, *value);
    // As with a missing key, the row saved earlier stays untouched.
    if (!sealed) return;
    written = write_cursor_row(*(*lock)->db, key, std::string_view(*sealed), now_ms);
  }
  if (!written) {
    core::diag("pipelines: ", "can't save what a trigger has seen: " + written.error().message);
  }
}

namespace {

struct CursorRow {
  std::string key;
  std::string value;
  std::int64_t updated_ms = 0;
};

Result<std::vector<CursorRow>> rows_ending_with(Database& db, std::string_view suffix) {
  // LIKE only narrows the search (it ignores ASCII case); the exact test follows.
  auto st =
      TRY(db.prepare("SELECT key, value, updated_ms FROM cursors WHERE key LIKE '%' || ?1 "
                     "ESCAPE '\\'"));
  TRY(st.bind(1, core::like_escape(suffix)));
  // Collected in full before carry_rows inserts, so no row is added to the table while this SELECT
  // still walks it.
  std::vector<CursorRow> rows;
  while (TRY(st.step())) {
    CursorRow row;
    row.key = TRY(st.text(0));
    row.value = TRY(st.text(1));
    row.updated_ms = TRY(st.int64(2));
    if (row.key.ends_with(suffix)) rows.push_back(std::move(row));
  }
  return rows;
}

// Copies each matching row to the new account and leaves the old row in place. With trigger "t"
// and accounts "a" and "b", the row "x/t/a" gains a twin "x/t/b" with the same value and
// updated_ms. A row that already exists under the new key wins.
Status carry_rows(Database& db, std::string_view trigger_key, std::string_view old_account,
                  std::string_view new_account) {
  // The leading slash keeps trigger "t" from matching a key that ends in "/at/a".
  std::string suffix = "/" + std::string(trigger_key) + "/" + std::string(old_account);
  auto rows = TRY(rows_ending_with(db, suffix));
  for (const auto& row : rows) {
    std::string new_key = row.key.substr(0, row.key.size() - suffix.size()) + "/" +
                          std::string(trigger_key) + "/" + std::string(new_account);
    // Rows already carried stay as they are: there is no transaction, the first error ends it.
    TRY(db.execute("INSERT OR IGNORE INTO cursors VALUES (?1, ?2, ?3)", new_key, row.value,
                   row.updated_ms));
  }
  return {};
}

}  // namespace

void carry_cursors(store::SharedStore& shared, std::string_view trigger_key,
                   std::string_view old_account, std::string_view new_account) {
  auto lock = store::try_lock_open_store(shared);
  if (!lock) return;
  auto carried = carry_rows(*(*lock)->db, trigger_key, old_account, new_account);
  if (!carried) {
    core::diag("pipelines: ",
               "a trigger's place wasn't carried to its new sign-in: " + carried.error().message);
  }
}

// ---------------------------------------------------------------------------------------------
// Step-write memory

StepWriteMemory::StepWriteMemory(core::Clock& clock, StepWriteLimits limits)
    : clock_(clock), limits_(limits) {}

// Records leave only through here, which keeps the three containers in step. entries_ comes last,
// because the other two are cleaned with values read through the iterator.
void StepWriteMemory::erase(Entries::iterator it) {
  by_age_.erase(std::pair(it->second.recorded_ms, it->second.order));
  if (clipboard_ && *clipboard_ == it->first) clipboard_.reset();
  entries_.erase(it);
}

void StepWriteMemory::drop_expired(core::Millis now) {
  // Ages count in whole seconds; an age that cannot be told (a clock that went back) stays.
  auto expired = [&](const Held& held, core::Millis lifetime) {
    core::Millis age = now - held.recorded_ms;
    // With a lifetime of 1500 ms, an age of 1999 counts as 1000 and stays; at 2000 the record
    // expires.
    return age >= 0 && (age / 1000) * 1000 >= lifetime;
  };
  if (clipboard_) {
    auto it = entries_.find(*clipboard_);
    if (it != entries_.end() && expired(it->second, limits_.clipboard_lifetime_ms)) erase(it);
  }
  // The file records share one lifetime: oldest first, up to the first that is still young.
  for (auto at = by_age_.begin(); at != by_age_.end();) {
    // The clipboard record has its own lifetime, checked above, so here it neither expires nor
    // ends the walk to the file records behind it.
    if (clipboard_ && at->second == *clipboard_) {
      ++at;
      continue;
    }
    auto it = entries_.find(at->second);
    if (!expired(it->second, limits_.file_lifetime_ms)) break;
    // Step on before erasing, because erase removes this element of by_age_ and would leave the
    // iterator invalid.
    ++at;
    erase(it);
  }
}

void StepWriteMemory::remember(std::string_view run_id, std::string_view step_id, StepUndo undo) {
  if (run_id.empty()) return;
  std::lock_guard guard(mutex_);
  core::Millis now = clock_.monotonic_ms();
  drop_expired(now);
  const bool clipboard = std::holds_alternative<ClipboardWrite>(undo);
  // Only the newest clipboard change can be put back.
  if (clipboard && clipboard_) erase(entries_.find(*clipboard_));
  // A full memory drops its oldest record first, even when this one replaces another.
  if (entries_.size() >= limits_.capacity && !by_age_.empty())
    erase(entries_.find(by_age_.begin()->second));
  Key key{std::string(run_id), std::string(step_id)};
  // emplace would keep an existing entry, so the old record under this key has to go first. With
  // capacity 2 and records A and B, remembering B again drops A, then the old B, and leaves one
  // record.
  if (auto same = entries_.find(key); same != entries_.end()) erase(same);
  // Keeps records of the same millisecond apart in by_age_, and in the order they arrived.
  const std::uint64_t order = next_order_++;
  by_age_.emplace(std::pair(now, order), key);
  if (clipboard) clipboard_ = key;
  // Comes last because it moves the key and the undo; by_age_ and clipboard_ have taken their
  // copies above.
  entries_.emplace(std::move(key), Held{std::move(undo), now, order});
}

std::vector<StepWriteMemory::Entry> StepWriteMemory::for_run(std::string_view run_id) {
  std::lock_guard guard(mutex_);
  drop_expired(clock_.monotonic_ms());
  std::vector<Entry> out;
  // The map is ordered by (run id, step id), so the run's records come in step-id order.
  for (auto it = entries_.lower_bound(std::pair(std::string(run_id), std::string()));
       it != entries_.end() && it->first.first == run_id; ++it) {
    // Copies the undo, so listing a run leaves its records there for take.
    out.push_back({it->first.second, it->second.undo});
  }
  return out;
}

std::optional<StepUndo> StepWriteMemory::take(std::string_view run_id, std::string_view step_id) {
  std::lock_guard guard(mutex_);
  drop_expired(clock_.monotonic_ms());
  auto it = entries_.find(std::pair(std::string(run_id), std::string(step_id)));
  if (it == entries_.end()) return std::nullopt;
  // Moved out before erase destroys the entry. A second take finds nothing unless the step was
  // remembered again.
  StepUndo undo = std::move(it->second.undo);
  erase(it);
  return undo;
}

// Drops expired records before counting, so a call can change the memory.
std::size_t StepWriteMemory::size() {
  std::lock_guard guard(mutex_);
  drop_expired(clock_.monotonic_ms());
  return entries_.size();
}

}  // namespace talvick::pipelines::engine
