// The activity sampler: the thread "stats-sampler", which decides before every pass how much to
// do (live with the window on screen, hidden, or paused), takes one snapshot per tick, keeps it
// as the latest, sends it to the main window as "stats_tick" while that window shows it, and
// folds it into the history buckets.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "browser/tabs.h"
#include "core/guarded.h"
#include "core/json.h"
#include "core/time.h"
#include "monitor/buckets.h"
#include "monitor/collector.h"
#include "monitor/history.h"
#include "monitor/signatures.h"
#include "monitor/snapshot.h"
#include "monitor/wake.h"
#include "monitor/wanted.h"

namespace talvick::monitor {

// The newest snapshot (none before the first tick). Readers share the stored snapshot, which is
// never changed once stored.
class LatestSnapshot {
 public:
  using Ref = std::shared_ptr<const Snapshot>;
  void store(Ref snapshot);
  // None when there is no snapshot yet or the lock is poisoned.
  [[nodiscard]] Ref copy();
  // The same, but a poisoned lock is a failure rather than no snapshot.
  [[nodiscard]] core::Result<Ref> checked_copy();
  // The snapshot's form with each app's processes, built at most once per snapshot.
  [[nodiscard]] std::shared_ptr<const core::Json> with_processes();
  void poison() { state_.poison(); }

 private:
  core::Guarded<Ref> state_{"latest snapshot"};
  std::mutex cache_mutex_;
  const Snapshot* cached_for_ = nullptr;
  Ref cache_keep_;
  std::shared_ptr<const core::Json> cache_;
};

// The ids of the apps whose processes the user interface shows.
struct DetailApps {
  core::Guarded<std::set<std::string>> ids{"detail apps"};
};

// Bytes per second a process receives and sends.
struct NetRate {
  std::uint64_t rx_bps = 0;
  std::uint64_t tx_bps = 0;
};
using NetRates = std::unordered_map<std::uint32_t, NetRate>;

// Per-app traffic and the apps' connections, kept by the sampler thread from tick to tick (the
// connections module gives the real one).
class AppNetwork {
 public:
  virtual ~AppNetwork() = default;
  // The first reading, thrown away, so that the first tick has one to measure against.
  virtual void prime() = 0;
  // One reading at the start of a tick: whether per-app traffic could be measured, and the
  // per-process rates (left empty without them). `connections` says whether this tick lists
  // connections; without it the connection table isn't read.
  virtual PerAppNetStatus read(bool connections, NetRates& rates) = 0;
  // The chosen apps' connections from the table the last reading kept.
  virtual ConnectionsMap connections(const std::vector<AppUsage>& apps,
                                     const std::set<std::string>& chosen) = 0;
};

struct SamplingPlan {
  core::Millis period_ms = 1000;
  bool sample = true;
  bool live = true;
  bool record = true;
  bool detailed = true;
  friend bool operator==(const SamplingPlan&, const SamplingPlan&) = default;
};

// What the sampler reads of the rest of the program. Without `wake` there is no background
// state: every pass is live.
struct SamplerInputs {
  core::Clock* clock = nullptr;
  SamplerWake* wake = nullptr;
  // The main window is shown and on screen.
  std::function<bool()> window_live;
  // "pauseThisComputer"; none when its lock is poisoned (which counts as paused).
  std::function<std::optional<bool>()> paused;
  // Apps an AI app asked about in the last 5 s, and the words pipelines watch apps by.
  std::function<std::set<std::string>()> asked_apps;
  // The apps whose connections an AI app waits for; read on every tick, aged-out marks dropped.
  std::shared_ptr<WantedApps> wanted;
  std::function<std::vector<std::string>()> watched_words;
  // The local AI runtime's and the cloud providers' usage as JSON; none when not readable.
  std::function<std::optional<std::string>()> ollama_json;
  std::function<std::optional<std::string>()> cloud_json;
  // Sends "stats_tick" to window "main"; a failure is ignored.
  std::function<void(const std::string& payload)> emit_tick;
  std::shared_ptr<LatestSnapshot> latest;
  std::shared_ptr<DetailApps> detail;
  std::shared_ptr<HistoryQueue> history;  // none: history disabled
  std::shared_ptr<SignatureShared> signatures;
  // The tabs the browser extensions reported; none: no tabs.
  std::shared_ptr<browser::BrowserTabs> tabs;
  // None: per-app traffic is unsupported and no connections are listed.
  std::shared_ptr<AppNetwork> network;
};

[[nodiscard]] SamplingPlan sampling_wanted(const SamplerInputs& in, core::Millis now_ms);

class Sampler {
 public:
  Sampler(SamplerInputs inputs, Collector collector);

  // The thread body: primes the collector, then passes until `stop` is set.
  void run();
  std::atomic<bool> stop{false};
  // Set when run() has returned (after a stop).
  std::atomic<bool> finished{false};
  [[nodiscard]] std::uint64_t ticks() const { return ticks_.load(); }

  // One tick with the plan (public for benchmarks and tests).
  void tick(const SamplingPlan& plan);
  Collector& collector() { return collector_; }

 private:
  enum class WaitEnd { Deadline, Early };
  WaitEnd wait_until(core::Millis deadline);
  void history_step(const SamplingPlan& plan);

  SamplerInputs in_;
  core::Clock& clock_;
  Collector collector_;
  HistoryBucket bucket_;
  BackgroundSpans spans_;
  std::atomic<std::uint64_t> ticks_{0};
};

// Starts the thread "stats-sampler"; it runs until the process ends.
[[nodiscard]] std::thread start_sampler(std::shared_ptr<Sampler> sampler);

// Asks for a snapshot now and waits for one at most 5 s old, polling every 100 ms for at most
// 3 s; then the newest there is (or none).
[[nodiscard]] LatestSnapshot::Ref await_fresh_snapshot(LatestSnapshot* latest, SamplerWake* wake,
                                                       core::Clock& clock = core::system_clock());

}  // namespace talvick::monitor
