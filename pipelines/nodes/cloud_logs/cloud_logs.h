// What the log and health steps of every cloud share: the log trigger's memory (`LogPos`) and
// the health trigger's (`HealthPos`) with their compact JSON forms and pruning, the kind of an
// error line (its text with numbers, ids and quoted parts taken out), the hold a trigger keeps
// after the service asked it to slow down, the time rule of log events, and the backward read
// that keeps the newest lines of a window.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "pipelines/engine/account_port.h"
#include "pipelines/engine/pipeline_host.h"
#include "pipelines/registry/catalog.h"

namespace talvick::pipelines::nodes::cloud_logs {

using core::Json;

// A log trigger's memory between checks.
struct LogPos {
  std::int64_t hw = 0;                       // read up to here (ms)
  std::map<std::string, std::int64_t> seen;  // ids already handled → the line's time
  std::int64_t since = 0;                    // the first check's time; older lines never count
  std::map<std::string, std::int64_t> kinds; // kind ids → the newest time of the kind
  bool partial = false;                      // the last read stopped before the end
  // What the memory is of (the settings that choose the logs, as one text); a memory of
  // something else counts as none, so a changed setting starts over. Empty: not recorded.
  std::string watch;
  friend bool operator==(const LogPos&, const LogPos&) = default;
};

// {"hw":…,"seen":{…},"since":…,"partial":…[,"kinds":{…}][,"watch":…]}: compact, "kinds" and
// "watch" left out when empty.
[[nodiscard]] std::string write_log_pos(const LogPos& pos);
// None for a text that doesn't read (a key of its own twice, a map value that isn't an
// integer, "hw" or "seen" missing); such a memory counts as none.
[[nodiscard]] std::optional<LogPos> read_log_pos(std::string_view text);
// A JSON object whose top level names no member twice (nested objects may); none otherwise.
[[nodiscard]] std::optional<Json> read_object_once(std::string_view text);
// The same from an already parsed value (the health memory holds one inside it).
[[nodiscard]] std::optional<LogPos> log_pos_from_json(const Json& value);

// Drops "seen" older than hw − 6 min and "kinds" older than hw − 30 days, then keeps at most
// the newest 5000 of each.
void prune_log_memory(LogPos& pos);
// Stores the memory under key; a failure to store is the host's own diagnostic.
void save_log_memory(engine::PipelineHost& host, const std::string& key, const LogPos& pos);

// A health trigger's memory: each watched resource's health at the last check, and the log
// position of the services read from logs.
struct HealthPos {
  std::map<std::string, bool> healthy;
  LogPos logs;
  friend bool operator==(const HealthPos&, const HealthPos&) = default;
};
[[nodiscard]] std::optional<HealthPos> read_health_pos(std::string_view text);
[[nodiscard]] std::string write_health_pos(const HealthPos& pos);

// An alert trigger's memory: when it last checked, the alerts it believes open and the closings
// it has handled (name → ms). Written in this fixed order; read strictly (whole numbers only, no
// top-level member twice), also from its array form [at, open, closed].
struct AlertPos {
  std::int64_t at = 0;
  std::map<std::string, std::int64_t> open;
  std::map<std::string, std::int64_t> closed;
  std::string watch;  // what the memory is of; written after the three fields when not empty
  friend bool operator==(const AlertPos&, const AlertPos&) = default;
};
[[nodiscard]] std::optional<AlertPos> read_alert_pos(std::string_view text);
[[nodiscard]] std::string write_alert_pos(const AlertPos& pos);

// The part of a message that stays the same between lines of one kind: words holding a digit
// become "#", quoted parts "<s>", the rest lower-cased, white space runs one space, ≤ 300 chars.
[[nodiscard]] std::string error_kind_key(std::string_view message);
// "h:" and 16 hex digits of SHA-256(where, "\n", error_kind_key(message)).
[[nodiscard]] std::string error_kind_id(std::string_view where, std::string_view message);

// A time in a service's answer: a number over 1e11 is ms, any other number seconds; the result is
// held in the signed 64-bit range (NaN gives 0).
[[nodiscard]] std::int64_t number_time_ms(double value);
// A "timestamp"-like member: a text read as RFC 3339, a number by number_time_ms; none when it is
// missing, of another type, or a text that doesn't parse.
[[nodiscard]] std::optional<std::int64_t> member_time_ms(const Json& object, std::string_view key);

// The hold of a trigger after a 429: while it lasts every check fails with the same text and
// asks nothing.
struct SlowDown {
  bool waiting = false;
  std::int64_t until = 0;
  std::string message;
  // The saved text when the hold still lasts at now; otherwise the hold ends and none.
  [[nodiscard]] std::optional<std::string> holds(std::int64_t now);
  // The check's failure text for this error: a 429 starts a hold (the service's wait, 1 s to
  // 24 h, else 60 s) whose text is "{service} asked Talvick to slow down: {message}".
  std::string fail(std::int64_t now, const engine::ApiError& error, std::string_view service);
};

// One page of a log search between two moments (both included).
struct Page {
  std::vector<Json> events;
  std::optional<std::string> next_token;
};
using PageReader = std::function<std::expected<Page, engine::ApiError>(
    std::int64_t start_ms, std::int64_t end_ms, const std::optional<std::string>& token)>;

// The newest `max` events of [start, now] that `keep` accepts, oldest first (by `time_of`);
// `truncated` when more were accepted. A service that answers oldest first is read backward in
// slices: the window's last sixteenth, then each earlier slice twice as long, at most
// `max_requests` requests in all.
struct NewestEvents {
  std::vector<Json> events;
  bool truncated = false;
  int requests = 0;
};
[[nodiscard]] std::expected<NewestEvents, engine::ApiError> read_newest(
    const PageReader& read_page, std::int64_t start_ms, std::int64_t now_ms, std::size_t max,
    const std::function<bool(const Json&)>& keep, const std::function<std::int64_t(const Json&)>& time_of,
    int max_requests = 10);

// "Choose {label}" for each key that is missing, not a text or blank.
[[nodiscard]] std::vector<std::string> empty_setting_problems_cloud(
    const Json& settings, const std::vector<std::pair<std::string_view, std::string_view>>& keys);

// The settings every cloud's monitoring steps share.
[[nodiscard]] Json contains_property();
[[nodiscard]] Json every_property();
// The read-logs actions' window and line count.
[[nodiscard]] Json minutes_property();
[[nodiscard]] Json max_lines_property();
// The seven fields every cloud's read-logs action gives, then `extra`.
[[nodiscard]] std::vector<registry::OutputField> read_logs_output_fields(
    const std::vector<registry::OutputField>& extra);

}  // namespace talvick::pipelines::nodes::cloud_logs
