/*
 * Answers the computer view's calls from the states that the sampler and the history keep. The
 * handlers end at the first missing state or bad argument, then leave the work to the monitor
 * module, whose JSON text json_answer turns into the answer. set_detail_apps also replaces the id
 * set in DetailApps.
 */
#include "app/computer_commands.h"

#include <set>

#include "monitor/history.h"
#include "monitor/sampler.h"

namespace talvick::app {

namespace {

using core::Json;

// Our own JSON texts, read back for the answer.
Answer json_answer(const core::Result<std::string>& text) {
  // The writer's error passes through unchanged, so handlers hand over its result without checking
  // it.
  if (!text) return std::unexpected(text.error());
  return core::parse_json<Json>(*text);
}

}  // namespace

Answer latest_snapshot(Invocation& in) {
  auto latest = TRY(in.state<monitor::LatestSnapshot>("latest"));
  monitor::LatestSnapshot::Ref snapshot = latest->copy();
  // Before the first sample the answer is null, not an error.
  if (!snapshot) return nullptr;
  return json_answer(monitor::write_snapshot_json(*snapshot));
}

Answer set_detail_apps(Invocation& in) {
  auto ids = TRY(in.arg<std::vector<std::string>>("appIds"));
  auto detail = TRY(in.state<monitor::DetailApps>("detail"));
  auto latest = TRY(in.state<monitor::LatestSnapshot>("latest"));
  // Replaced whole and before the snapshot is read: an empty list clears the choice, and it holds
  // even with no sample yet.
  if (auto locked = detail->ids.lock()) **locked = std::set<std::string>(ids.begin(), ids.end());
  monitor::DetailMap out;
  if (monitor::LatestSnapshot::Ref snapshot = latest->copy()) {
    for (const auto& id : ids) {
      auto app = std::find_if(snapshot->apps.begin(), snapshot->apps.end(),
                              [&](const monitor::AppUsage& a) { return a.id == id; });
      if (app == snapshot->apps.end()) continue;
      // A copy, so sorting leaves the snapshot's own order alone.
      auto list = app->processes;
      monitor::sort_process_list(list);
      out[id] = std::move(list);
    }
  }
  return json_answer(monitor::write_details_json(out));
}

Answer history_info(Invocation& in) {
  auto history = TRY(in.state<monitor::History>("history"));
  return json_answer(monitor::history_info_json(*history));
}

Answer history_timeline(Invocation& in) {
  auto history = TRY(in.state<monitor::History>("history"));
  auto from = TRY(in.arg<std::uint64_t>("fromMs"));
  auto to = TRY(in.arg<std::uint64_t>("toMs"));
  auto points = TRY(in.arg<std::uint32_t>("points"));
  return json_answer(monitor::history_timeline_json(*history, from, to, points));
}

Answer history_at(Invocation& in) {
  auto history = TRY(in.state<monitor::History>("history"));
  auto ts = TRY(in.arg<std::uint64_t>("tsMs"));
  return json_answer(monitor::history_at_json(*history, ts));
}

Answer set_history_retention(Invocation& in) {
  auto history = TRY(in.state<monitor::History>("history"));
  auto days = TRY(in.arg<std::uint32_t>("days"));
  // Zero days isn't refused: it comes back as a retention of 1.
  return json_answer(monitor::set_history_retention(*history, days));
}

}  // namespace talvick::app
