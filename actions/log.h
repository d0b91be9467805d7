// The action log: every action carried out, newest 500 kept in the history database's table
// `actions` and, for this run, in the `Actions` state's cache.
#pragma once

#include <string>
#include <vector>

#include "actions/actions.h"
#include "monitor/history.h"

namespace talvick::actions {

inline constexpr std::size_t kLogLimit = 500;

// Compact JSON with all eleven members; none when a path in the undo isn't valid UTF-8.
[[nodiscard]] std::optional<std::string> write_log_entry(const LogEntry& entry);
// Strict: required members, no duplicates, known words, nothing after the object.
[[nodiscard]] core::Result<LogEntry> read_log_entry(std::string_view text);

// What the user interface gets: id, tsMs, kind, title, reason, risk, status, detail, undoLabel,
// canForceQuit, undoneMs.
[[nodiscard]] core::OrderedJson log_entry_view(const LogEntry& entry);

// Writes the row (when the JSON can be written) and puts the entry first in the cache.
core::OrderedJson record_action(Actions& actions, monitor::History* history, const LogEntry& entry);
[[nodiscard]] std::optional<LogEntry> find_log_entry(Actions& actions, monitor::History* history,
                                                     const std::string& id);
// The views of the cached entries, in cache order.
[[nodiscard]] core::OrderedJson actions_log(Actions& actions, monitor::History* history);

// What an AI app hears of its proposal: waiting_for_user, expired, dismissed, approved (with the
// log's result and detail) or unknown_or_expired. Never fails.
[[nodiscard]] core::Json proposal_status(Actions& actions, monitor::History* history,
                                         const std::string& id);

}  // namespace talvick::actions
