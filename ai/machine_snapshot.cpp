/*
 * Condenses a live snapshot and a digest of past ones into a small rounded JSON object, and builds
 * the system prompt that carries such data to the model. `machine_snapshot_for_ai` writes the
 * present state in detail, then a shorter item for each recent entry and each CPU peak, with ages
 * measured back from the latest snapshot. The app rankings all go through `top`, which filters and
 * sorts on raw values; rounding happens only when a number is written. `machine_system_text` takes
 * the data as finished text, so the caller serialises the object in between. Nothing is kept
 * between calls.
 */
#include "ai/machine_snapshot.h"

#include <algorithm>
#include <cmath>
#include <functional>

namespace talvick::ai {

using core::Json;
using monitor::AppUsage;
using monitor::Snapshot;

namespace {

// Units are binary although the JSON keys say gb, mb and kb: 17,179,869,184 bytes are written as
// 16.0, not 17.2.
constexpr double kGiB = 1073741824.0;
constexpr double kMiB = 1048576.0;
constexpr double kKiB = 1024.0;

double one_decimal(double x) { return std::round(x * 10.0) / 10.0; }
double gb(std::uint64_t bytes) { return one_decimal(static_cast<double>(bytes) / kGiB); }
// Whole units, unlike the other helpers: 1,572,864 bytes are 1.5 and become 2.
double memory_mb(std::uint64_t bytes) { return std::round(static_cast<double>(bytes) / kMiB); }
double mb_s(std::uint64_t bps) { return one_decimal(static_cast<double>(bps) / kMiB); }
double kb_s(std::uint64_t bps) { return one_decimal(static_cast<double>(bps) / kKiB); }
double pct(float value) { return one_decimal(static_cast<double>(value)); }

// Only values above 0 are kept (never NaN, negatives or zeros), and among those plain order is
// the floats' total order.
double cpu_of(const AppUsage& a) { return static_cast<double>(a.cpu_percent); }
// Each rate is converted before adding, so the sum can't wrap round as an unsigned integer would.
double disk_of(const AppUsage& a) {
  return static_cast<double>(a.disk_read_bps) + static_cast<double>(a.disk_write_bps);
}
double net_of(const AppUsage& a) {
  return static_cast<double>(a.net_rx_bps) + static_cast<double>(a.net_tx_bps);
}

// The apps whose measure is above 0, largest first (stable), at most `n`.
std::vector<const AppUsage*> top(const std::vector<AppUsage>& apps, std::size_t n,
                                 const std::function<double(const AppUsage&)>& measure) {
  // These point into `apps`, so the result is valid only while that vector lives unchanged.
  // Callers use it at once and store copies of the values in the JSON.
  std::vector<const AppUsage*> kept;
  for (const auto& a : apps)
    if (measure(a) > 0) kept.push_back(&a);
  std::stable_sort(kept.begin(), kept.end(), [&](const AppUsage* x, const AppUsage* y) {
    return measure(*x) > measure(*y);
  });
  // The size check matters: `resize` to a larger `n` would append null pointers, which callers
  // dereference.
  if (kept.size() > n) kept.resize(n);
  return kept;
}

double minutes_ago(std::uint64_t latest_ms, std::uint64_t entry_ms) {
  // Besides giving 0 for an entry as new as the latest or newer, this keeps the unsigned
  // subtraction below from wrapping to a huge age.
  if (entry_ms >= latest_ms) return 0.0;
  // Rounded to whole minutes: 90,000 ms gives 2, and 29,999 ms gives 0.
  return std::round(static_cast<double>(latest_ms - entry_ms) / 60000.0);
}

Json now_json(const Snapshot& s) {
  Json now = Json::object();
  now["cpu"] = Json{{"total_pct", pct(s.cpu.usage_percent)},
                    {"cores", s.cpu.logical_cores},
                    {"not_attributed_to_an_app_pct", pct(s.cpu.unattributed_percent)}};
  now["memory"] = Json{{"used_gb", gb(s.memory.used_bytes)},
                       {"total_gb", gb(s.memory.total_bytes)},
                       {"swap_used_gb", gb(s.memory.swap_used_bytes)}};
  now["disk_mb_s"] = Json{{"read", mb_s(s.disk.read_bps)}, {"write", mb_s(s.disk.write_bps)}};
  now["internet_kb_s"] = Json{{"down", kb_s(s.network.rx_bps)}, {"up", kb_s(s.network.tx_bps)}};
  now["running"] = Json{{"apps", static_cast<std::uint64_t>(s.apps.size())}, {"processes", s.process_count}};
  Json cpu = Json::array();
  for (const AppUsage* a : top(s.apps, 8, cpu_of))
    cpu.push_back(Json{{"app", a->name}, {"cpu_pct", pct(a->cpu_percent)}, {"processes", a->process_count}});
  now["top_apps_by_cpu"] = std::move(cpu);
  Json memory = Json::array();
  for (const AppUsage* a : top(s.apps, 8, [](const AppUsage& x) { return static_cast<double>(x.memory_bytes); }))
    memory.push_back(Json{{"app", a->name}, {"memory_mb", memory_mb(a->memory_bytes)}});
  now["top_apps_by_memory"] = std::move(memory);
  Json disk = Json::array();
  // Ranked by read plus write, then shown separately. An app reading 10,000 bytes a second passes
  // the filter but is written as 0.0, since the filter sees the unrounded rate.
  for (const AppUsage* a : top(s.apps, 5, disk_of))
    disk.push_back(Json{{"app", a->name}, {"read", mb_s(a->disk_read_bps)}, {"write", mb_s(a->disk_write_bps)}});
  now["top_apps_by_disk_mb_s"] = std::move(disk);
  // Without per-app figures a sentence under another key replaces the list; an empty list would
  // read as no app using the internet.
  if (s.network.per_app.state == monitor::PerAppNetStatus::State::Ok) {
    Json net = Json::array();
    for (const AppUsage* a : top(s.apps, 5, net_of))
      net.push_back(Json{{"app", a->name}, {"down", kb_s(a->net_rx_bps)}, {"up", kb_s(a->net_tx_bps)}});
    now["top_apps_by_internet_kb_s"] = std::move(net);
  } else {
    now["per_app_internet"] = "not available on this computer";
  }
  // Looked up apart from the rankings, so the app's own usage appears even when it is too low for
  // any list. With no such entry the key is left out.
  auto self = std::find_if(s.apps.begin(), s.apps.end(), [](const AppUsage& a) { return a.is_self; });
  if (self != s.apps.end())
    now["talvick_itself"] = Json{{"cpu_pct", pct(self->cpu_percent)}, {"memory_mb", memory_mb(self->memory_bytes)}};
  return now;
}

// A past entry is kept short: three apps per list, each a bare pair such as ["bash", 12.5] instead
// of an object with named fields.
Json earlier_json(const Snapshot& latest, const Snapshot& e) {
  Json item = Json::object();
  item["minutes_ago"] = minutes_ago(latest.timestamp_ms, e.timestamp_ms);
  item["cpu_pct"] = pct(e.cpu.usage_percent);
  item["memory_used_gb"] = gb(e.memory.used_bytes);
  item["internet_down_kb_s"] = kb_s(e.network.rx_bps);
  Json cpu = Json::array();
  for (const AppUsage* a : top(e.apps, 3, cpu_of)) cpu.push_back(Json::array({a->name, pct(a->cpu_percent)}));
  item["top_cpu"] = std::move(cpu);
  Json memory = Json::array();
  for (const AppUsage* a : top(e.apps, 3, [](const AppUsage& x) { return static_cast<double>(x.memory_bytes); }))
    memory.push_back(Json::array({a->name, memory_mb(a->memory_bytes)}));
  item["top_memory_mb"] = std::move(memory);
  return item;
}

Json peak_json(const Snapshot& latest, const Snapshot& e) {
  Json item = Json::object();
  item["minutes_ago"] = minutes_ago(latest.timestamp_ms, e.timestamp_ms);
  item["cpu_pct"] = pct(e.cpu.usage_percent);
  // Empty when no app used any CPU in that entry. Both fields below are then null, so `front` is
  // never called on an empty list and the keys are still present.
  auto heaviest = top(e.apps, 1, cpu_of);
  item["heaviest_app"] = heaviest.empty() ? Json(nullptr) : Json(heaviest.front()->name);
  item["heaviest_app_cpu_pct"] = heaviest.empty() ? Json(nullptr) : Json(pct(heaviest.front()->cpu_percent));
  return item;
}

}  // namespace

// Entries keep the digest's order; nothing is sorted here. An empty digest still gives "earlier"
// and "highest_cpu_last_hour" as empty arrays.
Json machine_snapshot_for_ai(const Snapshot& latest, const monitor::HistoryDigest& digest) {
  Json out = Json::object();
  out["now"] = now_json(latest);
  out["note"] = "History values are 10-second averages. App CPU % is a share of the whole machine.";
  Json earlier = Json::array();
  for (const auto& e : digest.recent) earlier.push_back(earlier_json(latest, e.snapshot));
  out["earlier"] = std::move(earlier);
  Json peaks = Json::array();
  for (const auto& e : digest.peaks) peaks.push_back(peak_json(latest, e.snapshot));
  out["highest_cpu_last_hour"] = std::move(peaks);
  return out;
}

std::string machine_system_text(std::string_view machine_data_json) {
  std::string text =
      "You are Talvick, a desktop app that shows what this computer is doing. You explain resource "
      "usage to non-technical users.\n"
      "Rules:\n"
      "- Answer only from the machine data below, and name the actual apps and numbers.\n"
      "- CPU percentages are shares of the whole machine (all cores together), like Task Manager.\n"
      "- Memory per app is resident memory; apps with many processes are summed.\n"
      "- Be brief and concrete: a short answer, then at most a few bullet points.\n"
      "- If the data doesn't answer the question, say what's missing instead of guessing.\n"
      "- Don't suggest commands or settings changes unless asked.\n"
      "- After your answer Talvick may show suggestion cards (quit an app, stop a startup item, "
      "clear a cache) that the user approves themselves. Never claim to have done them or to be "
      "unable to do them: you never act yourself.";
  // The data has to come last, because the rules speak of "the machine data below". It is appended
  // unchanged and unchecked, so an empty argument leaves a prompt that ends at this heading.
  text += "\n\nMachine data (JSON, taken just now):\n";
  text += machine_data_json;
  return text;
}

}  // namespace talvick::ai
