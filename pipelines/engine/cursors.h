// Where triggers got to, and what steps changed on the computer.
//
// Trigger cursors: a trigger keeps one text per key in the `cursors` table of the pipelines
// database (keys "<kind>/<pipeline>/<node>/…", ending with "/<account id>" when the position
// belongs to an account). These are the host's side of that table: plain and private
// (encrypted with the run-history key) positions, and the carry-over of a trigger's positions to
// a new sign-in of its account. Reads and writes never fail towards the trigger: an unavailable
// store, a poisoned lock, a missing key or a database error read as none and write nothing (a
// database error on a write leaves one line on standard error).
//
// Step-write memory: the file-writing and clipboard steps record what they changed, so that the
// user can undo it from the run's view. At most 500 entries, at most one clipboard entry;
// clipboard entries expire after 2 minutes and file entries after 24 hours (measured on the
// monotonic clock, dropped whenever the memory is next used). Memory only.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/result.h"
#include "core/sqlite.h"
#include "core/time.h"
#include "pipelines/store/store.h"

namespace talvick::pipelines::engine {

// ---------------------------------------------------------------------------------------------
// Rows, on a connection whose store lock the caller holds

[[nodiscard]] core::Result<std::optional<std::string>> select_cursor_value(core::Database& db,
                                                                           std::string_view key);
// With a value: writes the row with the time; without: deletes the row.
[[nodiscard]] core::Status write_cursor_row(core::Database& db, std::string_view key,
                                            std::optional<std::string_view> value,
                                            std::uint64_t now_ms);

// ---------------------------------------------------------------------------------------------
// The host's cursor operations; each takes the store lock for the call

[[nodiscard]] std::optional<std::string> read_cursor(store::SharedStore& store,
                                                     std::string_view key);
// The same, telling a missing value from a store that can't be read ("Pipelines are
// unavailable."), for triggers that must not start afresh when their memory is out of reach.
[[nodiscard]] core::Result<std::optional<std::string>> read_cursor_checked(store::SharedStore& store,
                                                                           std::string_view key);
// No value deletes the row.
void save_trigger_position(store::SharedStore& store, std::string_view key,
                           std::optional<std::string_view> value, std::uint64_t now_ms);
// None also when the store has no run-history key or the value does not decrypt.
[[nodiscard]] std::optional<std::string> read_private_cursor(store::SharedStore& store,
                                                             std::string_view key);
// A value is stored only encrypted: without a run-history key nothing is written (no value
// still deletes the row).
void save_private_cursor(store::SharedStore& store, std::string_view key,
                         std::optional<std::string_view> value, std::uint64_t now_ms);
// Copies every row whose key ends with "/{trigger_key}/{old_account}" to the same key ending
// with "/{trigger_key}/{new_account}", keeping its value and time; a row already under the new
// key stays as it is. The old rows stay too.
void carry_cursors(store::SharedStore& store, std::string_view trigger_key,
                   std::string_view old_account, std::string_view new_account);

// ---------------------------------------------------------------------------------------------
// Step-write memory

// A file a step wrote, as the step left it.
struct FileWrite {
  std::uint64_t modified_ms = 0;  // last-write time, 0 before 1970
  std::uint64_t size = 0;
  std::string path;
  friend bool operator==(const FileWrite&, const FileWrite&) = default;
};
// The clipboard text a step replaced.
struct ClipboardWrite {
  std::string previous_text;
  friend bool operator==(const ClipboardWrite&, const ClipboardWrite&) = default;
};
using StepUndo = std::variant<FileWrite, ClipboardWrite>;

struct StepWriteLimits {
  std::size_t capacity = 500;
  core::Millis clipboard_lifetime_ms = 120'000;
  core::Millis file_lifetime_ms = 86'400'000;
};

class StepWriteMemory {
 public:
  explicit StepWriteMemory(core::Clock& clock = core::system_clock(), StepWriteLimits limits = {});

  // Records what a step of a run changed; nothing with an empty run id. A clipboard record
  // removes every other clipboard record first; a full memory drops its oldest record first; a
  // record under the same run and step replaces the earlier one.
  void remember(std::string_view run_id, std::string_view step_id, StepUndo undo);

  struct Entry {
    std::string step_id;
    StepUndo undo;
    friend bool operator==(const Entry&, const Entry&) = default;
  };
  // The run's records still held, by step id in byte order.
  [[nodiscard]] std::vector<Entry> for_run(std::string_view run_id);
  // Removes and gives the record, or none when it expired, was taken, or never was.
  [[nodiscard]] std::optional<StepUndo> take(std::string_view run_id, std::string_view step_id);
  [[nodiscard]] std::size_t size();

 private:
  struct Held {
    StepUndo undo;
    core::Millis recorded_ms = 0;  // monotonic
    std::uint64_t order = 0;       // of equal moments, the earlier record goes first
  };
  using Key = std::pair<std::string, std::string>;  // run id, step id
  using Entries = std::map<Key, Held, std::less<>>;
  void drop_expired(core::Millis now);
  void erase(Entries::iterator it);

  core::Clock& clock_;
  StepWriteLimits limits_;
  std::mutex mutex_;
  Entries entries_;
  // The same records oldest first, so that expiry and a full memory need no scan of them all.
  std::map<std::pair<core::Millis, std::uint64_t>, Key> by_age_;
  std::optional<Key> clipboard_;  // the one clipboard record, when there is one
  std::uint64_t next_order_ = 0;
};

}  // namespace talvick::pipelines::engine
