// The commands of the computer view and its history: the latest snapshot, the apps shown in
// detail, and the history's info, timeline, moment and retention.
#pragma once

#include "app/dispatch.h"

namespace talvick::app {

[[nodiscard]] Answer latest_snapshot(Invocation& in);
[[nodiscard]] Answer set_detail_apps(Invocation& in);
[[nodiscard]] Answer history_info(Invocation& in);
[[nodiscard]] Answer history_timeline(Invocation& in);
[[nodiscard]] Answer history_at(Invocation& in);
[[nodiscard]] Answer set_history_retention(Invocation& in);

}  // namespace talvick::app
