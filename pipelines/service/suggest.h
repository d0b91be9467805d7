// Suggested pipelines for one app, drawn from what the program recorded about it: an app that
// stayed busy for ten minutes again and again in the last week is offered a trigger for when it
// is busy, an app that started talking to a new country is offered a trigger for that; neither
// when a stored pipeline already watches the app that way. Suggestions are on unless the
// cursors row "suggestions/off" exists.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/guarded.h"
#include "core/json.h"
#include "core/result.h"
#include "core/time.h"
#include "pipelines/engine/pipelines_state.h"
#include "pipelines/service/machine.h"
#include "pipelines/store/records.h"

namespace talvick::pipelines::service {

inline constexpr std::string_view kSuggestionsOffKey = "suggestions/off";

// ---------------------------------------------------------------------------------------------
// The switch

// False only while the row "suggestions/off" exists; every failure to read it reads as on.
[[nodiscard]] bool suggestions_on(Pipelines& p);
// Writes (off) or deletes (on) the row; switching to the state it is in already is no change.
[[nodiscard]] core::Status set_suggestions(Pipelines& p, bool on, core::Millis now_ms);

// ---------------------------------------------------------------------------------------------
// Busy episodes

// The CPU share a bucket needs to count as busy: 80.00 % of the whole machine, in the history's
// hundredths of a percent.
inline constexpr std::int64_t kBusyCpuHundredths = 8000;
inline constexpr core::Millis kBusyLookBackMs = 604'800'000;  // 7 days
inline constexpr core::Millis kBucketMs = 10'000;
// A later bucket more than this after the previous one starts a new episode (one missing bucket
// is allowed).
inline constexpr core::Millis kEpisodeGapMs = 20'000;
inline constexpr core::Millis kBusyEpisodeMs = 600'000;  // 10 minutes

// The episodes of at least 10 minutes among the ascending starts of busy 10-second buckets.
[[nodiscard]] std::uint32_t count_busy_episodes(std::span<const std::int64_t> bucket_starts);

// Counts per app: the lower-cased trimmed name → the count and when it was counted. A count
// serves for 10 minutes; the table is emptied when it holds more than 500 entries.
struct BusyCount {
  std::uint32_t count = 0;
  core::Millis counted_at = 0;
};
using BusyCountCache = core::Guarded<std::map<std::string, BusyCount>>;
inline constexpr core::Millis kBusyCountFreshMs = 599'999;
inline constexpr std::size_t kBusyCountCacheLimit = 500;
// The one table of the process; it lives as long as the process and is never stored.
[[nodiscard]] BusyCountCache& busy_count_cache();

// ---------------------------------------------------------------------------------------------
// Suggestions

// What the suggestions read besides the pipelines. The activity history and the connections
// memory live above this module; the commands hand in their readers.
struct SuggestionSources {
  // The ascending distinct starts of the app's 10-second history buckets (the app by its exact
  // name) from `since_ms` on in which it used at least `min_cpu` hundredths of a percent of the
  // machine; a failure when the history cannot be read.
  std::function<core::Result<std::vector<std::int64_t>>(
      const std::string& app, std::int64_t since_ms, std::int64_t min_cpu)>
      busy_bucket_starts;
  // The name of the newest country that counted as new for the app (exact name); none when
  // there is none or it cannot be read.
  std::function<std::optional<std::string>(const std::string& app)> new_country;
};

struct MachineSuggestion {
  std::string id;    // "busy" or "newCountry"
  std::string seen;  // what was seen, one sentence
  std::string name;  // the name of the trigger the target makes
  MachineTarget target;
};
struct Suggestions {
  bool on = true;
  std::vector<MachineSuggestion> list;
};

// Whether a stored pipeline (on or off) has a step of one of `type_ids` whose watched app is
// contained in the app's lower-cased name.
[[nodiscard]] bool pipeline_watches_app(const std::vector<store::Workflow>& workflows,
                                        std::string_view app,
                                        std::span<const std::string_view> type_ids);

// The suggestions for the app as the user interface names it. With suggestions off nothing else
// is read. Only the store's failures fail the call; a history or connections failure only takes
// its suggestion away.
[[nodiscard]] core::Result<Suggestions> machine_suggestions(Pipelines& p, BusyCountCache& cache,
                                                            const SuggestionSources& sources,
                                                            std::string_view app,
                                                            core::Millis now_ms);

// {"on", "list": [{"id", "seen", "name", "target"}…]}
[[nodiscard]] core::OrderedJson suggestions_json(const Suggestions& suggestions);

}  // namespace talvick::pipelines::service
