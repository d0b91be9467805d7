// The compact picture of the computer a model is given when it is asked about it: the present
// moment from the latest snapshot, a few earlier moments of the last hour and the hour's CPU
// peaks, in units chosen for reading.
#pragma once

#include <string>
#include <string_view>

#include "core/json.h"
#include "monitor/history.h"
#include "monitor/snapshot.h"

namespace talvick::ai {

// Members of every object in alphabetical order. Never fails; the caller reports a missing
// snapshot itself.
[[nodiscard]] core::Json machine_snapshot_for_ai(const monitor::Snapshot& latest,
                                                 const monitor::HistoryDigest& digest);

// The system text of a chat about the computer: who answers, the rules, then the machine data
// (compact JSON) after "Machine data (JSON, taken just now):".
[[nodiscard]] std::string machine_system_text(std::string_view machine_data_json);

}  // namespace talvick::ai
