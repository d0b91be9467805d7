/*
 * Decides what to suggest for one app by joining three inputs: the count of its busy episodes, a
 * country it newly talked to, and the stored pipelines that may watch it already. The switch row
 * is checked first and ends the call when it is off. The count comes from a shared cache or, on a
 * miss, from the history reader, and is then stored back. The workflows are loaded last, and each
 * finding that none of them covers becomes a suggestion with a ready trigger target.
 */
#include "pipelines/service/suggest.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "core/unicode.h"
#include "pipelines/store/permissions.h"
#include "pipelines/store/store.h"
#include "pipelines/store/template.h"

namespace talvick::pipelines::service {

using core::OrderedJson;
using store::Workflow;

namespace {

// These match the thresholds the episodes are counted with: 8000 hundredths is 80 %, and 600000 ms
// is 10 minutes. The sentence shown to the user spells out its 10 minutes as plain text, so a
// change has to be made in all these places.
constexpr double kBusySuggestedAmount = 80;
constexpr std::uint32_t kBusySuggestedMinutes = 10;

constexpr std::array<std::string_view, 2> kBusyTypes = {"local.machine.use", "local.cpu.high"};
constexpr std::array<std::string_view, 1> kNewPlaceTypes = {"local.connections.new"};

// The cached count when it is fresh; none on a miss or a poisoned table.
std::optional<std::uint32_t> cached_count(BusyCountCache& cache, const std::string& key,
                                          core::Millis now_ms) {
  auto table = cache.lock();
  if (!table) return std::nullopt;
  auto it = (*table)->find(key);
  if (it == (*table)->end()) return std::nullopt;
  // A clock set back gives a negative age, which is raised to 0, so the entry still counts as
  // fresh.
  const core::Millis age = std::max<core::Millis>(0, now_ms - it->second.counted_at);
  // An age of 599999 ms is still served; 600000 ms is a miss.
  if (age > kBusyCountFreshMs) return std::nullopt;
  return it->second.count;
}

void remember_count(BusyCountCache& cache, const std::string& key, std::uint32_t count,
                    core::Millis now_ms) {
  auto table = cache.lock();
  if (!table) return;
  // The size is tested before the insert, so 500 entries grow to 501 and the next store empties
  // the table first, even when its key is already there.
  if ((*table)->size() > kBusyCountCacheLimit) (*table)->clear();
  (**table)[key] = {count, now_ms};
}

std::uint32_t count_from_history(const SuggestionSources& sources, const std::string& app,
                                 core::Millis now_ms) {
  // A missing reader and a failed read both give 0, which the caller caches like a real count.
  if (!sources.busy_bucket_starts) return 0;
  const std::int64_t since = std::max<core::Millis>(0, now_ms - kBusyLookBackMs);
  auto starts = sources.busy_bucket_starts(app, since, kBusyCpuHundredths);
  if (!starts) return 0;
  return count_busy_episodes(*starts);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The switch

bool suggestions_on(Pipelines& p) {
  if (!p.store) return true;
  auto locked = store::lock_open_store(*p.store);
  if (!locked) return true;
  auto row = store::read_cursor(*(*locked)->db, kSuggestionsOffKey);
  // A failed read and an absent row both mean on; the row's value is not looked at.
  return !row || !row->has_value();
}

core::Status set_suggestions(Pipelines& p, bool on, core::Millis now_ms) {
  // Unlike the reading side, a store that cannot be locked is reported to the caller, and p.store
  // must not be null.
  auto locked = TRY(store::lock_open_store(*p.store));
  if (on) {
    TRY(store::delete_cursor(*locked->db, kSuggestionsOffKey));
    return {};
  }
  // The time is raised to at least 0 because a negative one would turn into a huge unsigned
  // number.
  return store::write_cursor(*locked->db, kSuggestionsOffKey, "1",
                             static_cast<std::uint64_t>(std::max<core::Millis>(0, now_ms)));
}

// ---------------------------------------------------------------------------------------------
// Busy episodes

std::uint32_t count_busy_episodes(std::span<const std::int64_t> starts) {
  // One pass over the starts, which must be ascending: each outer round takes one episode and
  // leaves i at the first bucket of the next.
  std::uint32_t count = 0;
  std::size_t i = 0;
  while (i < starts.size()) {
    const std::int64_t first = starts[i];
    std::int64_t last = first;
    ++i;
    while (i < starts.size() && starts[i] - last <= kEpisodeGapMs) last = starts[i++];
    // The last bucket's own 10 seconds belong to the length: 60 buckets from 0 end at 590000 +
    // 10000 = 600000 and count, while 59 give 590000 and do not.
    if (last + kBucketMs - first >= kBusyEpisodeMs) ++count;
  }
  return count;
}

BusyCountCache& busy_count_cache() {
  // Never deleted, so code that still runs while the process exits can use it.
  static BusyCountCache* const cache = new BusyCountCache("busy count cache");
  return *cache;
}

// ---------------------------------------------------------------------------------------------
// Suggestions

bool pipeline_watches_app(const std::vector<Workflow>& workflows, std::string_view app,
                          std::span<const std::string_view> type_ids) {
  const std::string lowered = core::to_lower(app);
  for (const auto& wf : workflows)
    for (const auto& node : wf.nodes) {
      if (std::find(type_ids.begin(), type_ids.end(), node.type_id) == type_ids.end()) continue;
      auto watched = store::watched_app_of_trigger(node.type_id, node.config);
      // An empty search text is found in every string, so this relies on watched_app_of_trigger
      // giving none for a step without an app name.
      if (watched && lowered.find(*watched) != std::string::npos) return true;
    }
  return false;
}

core::Result<Suggestions> machine_suggestions(Pipelines& p, BusyCountCache& cache,
                                              const SuggestionSources& sources,
                                              std::string_view app, core::Millis now_ms) {
  if (!suggestions_on(p)) return Suggestions{false, {}};

  const std::string a(store::trim_unicode_space(app));
  // The cache key ignores case, while the readers get the name as typed, only trimmed.
  const std::string key = core::to_lower(a);

  std::uint32_t count = 0;
  if (auto cached = cached_count(cache, key, now_ms)) {
    count = *cached;
  } else {
    count = count_from_history(sources, a, now_ms);
    remember_count(cache, key, count, now_ms);
  }

  std::optional<std::string> country;
  if (sources.new_country) country = sources.new_country(a);

  std::vector<Workflow> workflows;
  {
    // The block gives the store lock back once the workflows are copied out; the history and
    // country readers ran before it was taken.
    auto locked = TRY(store::lock_open_store(*p.store));
    workflows = TRY(store::load_workflows(*locked->db));
  }

  Suggestions out;
  if (count >= 3 && !pipeline_watches_app(workflows, a, kBusyTypes)) {
    MachineSuggestion s;
    s.id = "busy";
    s.target.kind = MachineKind::App;
    s.target.app = a;
    s.target.amount = kBusySuggestedAmount;
    s.target.minutes = kBusySuggestedMinutes;
    s.seen = fmt::format(
        "{} stayed over {:.0f}% CPU for at least 10 minutes, {} times in the "
        "last 7 days.",
        a, kBusySuggestedAmount, count);
    // The name is derived from the target, so the target has to be filled in first.
    s.name = machine_trigger_draft(s.target).name;
    out.list.push_back(std::move(s));
  }
  if (country && !pipeline_watches_app(workflows, a, kNewPlaceTypes)) {
    MachineSuggestion s;
    s.id = "newCountry";
    s.target.kind = MachineKind::NewPlace;
    s.target.app = a;
    s.target.what = "country";
    s.seen = fmt::format("{} started talking to {} while you watched it.", a, *country);
    s.name = machine_trigger_draft(s.target).name;
    out.list.push_back(std::move(s));
  }
  return out;
}

OrderedJson suggestions_json(const Suggestions& suggestions) {
  OrderedJson list = OrderedJson::array();
  for (const auto& s : suggestions.list) {
    OrderedJson one = OrderedJson::object();
    one["id"] = s.id;
    one["seen"] = s.seen;
    one["name"] = s.name;
    one["target"] = machine_target_json(s.target);
    list.push_back(std::move(one));
  }
  OrderedJson out = OrderedJson::object();
  out["on"] = suggestions.on;
  out["list"] = std::move(list);
  return out;
}

}  // namespace talvick::pipelines::service
