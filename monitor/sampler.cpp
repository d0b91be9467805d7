/*
 * Runs the sampling loop and keeps the shared records that join it to other threads. Each pass of
 * run() gets a plan from sampling_wanted, tells the history whether it is recording, waits for the
 * deadline and then lets tick() build, share and send one snapshot. Other threads reach the loop
 * through SamplerWake and read its results through LatestSnapshot; await_fresh_snapshot does both.
 * Deadlines use the monotonic clock, while timestamps and the age of a demand use wall time.
 */
#include "monitor/sampler.h"

#include <algorithm>

#include "core/thread.h"
#include "core/unicode.h"
#include "monitor/tabs.h"

namespace talvick::monitor {

namespace {

constexpr core::Millis kLivePeriodMs = 1000;
constexpr core::Millis kPausedPeriodMs = 5000;
constexpr core::Millis kMinPeriodMs = 200;
constexpr core::Millis kRecentDemandMs = 60'000;
constexpr core::Millis kFreshMs = 5000;
constexpr core::Millis kFreshWaitMs = 3000;
constexpr core::Millis kFreshPollMs = 100;

}  // namespace

// ---------------------------------------------------------------------------------------------
// The shared states

void LatestSnapshot::store(Ref snapshot) {
  // A poisoned lock drops the new snapshot without a word, so the sampler thread goes on.
  if (auto locked = state_.lock()) **locked = std::move(snapshot);
}

LatestSnapshot::Ref LatestSnapshot::copy() {
  auto copied = checked_copy();
  return copied ? *std::move(copied) : nullptr;
}

core::Result<LatestSnapshot::Ref> LatestSnapshot::checked_copy() {
  auto locked = TRY(state_.lock());
  return *locked;
}

// The state lock is released inside copy(), so building the JSON holds up other callers of this
// method but not the sampler's store().
std::shared_ptr<const core::Json> LatestSnapshot::with_processes() {
  Ref now = copy();
  if (!now) return nullptr;
  std::lock_guard lock(cache_mutex_);
  if (cached_for_ != now.get()) {
    cache_ = std::make_shared<const core::Json>(snapshot_with_processes(*now));
    cached_for_ = now.get();
    cache_keep_ = now;  // keeps the address from being reused by a later snapshot
  }
  return cache_;
}

// ---------------------------------------------------------------------------------------------
// The wake record

void SamplerWake::wake(core::Millis now_ms) {
  const std::uint64_t now = now_ms > 0 ? static_cast<std::uint64_t>(now_ms) : 0;
  // Keeps the largest time seen: a failed exchange reloads seen, and the loop ends once it is at
  // or past now. After wake(100), wake(50) leaves 100 but still wakes the waiter.
  std::uint64_t seen = last_demand_ms_.load();
  while (seen < now && !last_demand_ms_.compare_exchange_weak(seen, now)) {
  }
  {
    // Set under the mutex, so a waiter that has just found it false can't go to sleep past the
    // notify.
    std::lock_guard lock(mutex_);
    woken_ = true;
  }
  cv_.notify_all();
}

// Returns whether a wake came and uses it up. A wake that came before the call ends it at once,
// even with a timeout of 0.
bool SamplerWake::wait(std::chrono::milliseconds timeout, core::Clock& clock) {
  // A clock other than the system's moves on its own schedule: look at it every few ms.
  const bool real = &clock == &core::system_clock();
  const core::Millis deadline = clock.monotonic_ms() + timeout.count();
  std::unique_lock lock(mutex_);
  while (!woken_) {
    const core::Millis left = deadline - clock.monotonic_ms();
    if (left <= 0) break;
    cv_.wait_for(lock, std::chrono::milliseconds(real ? left : std::min<core::Millis>(left, 5)));
  }
  const bool woken = woken_;
  woken_ = false;
  return woken;
}

bool SamplerWake::woken() const {
  std::lock_guard lock(mutex_);
  return woken_;
}

// ---------------------------------------------------------------------------------------------
// Gating

namespace {
std::set<std::string> asked_and_wanted_apps(const SamplerInputs& in) {
  std::set<std::string> ids;
  if (in.asked_apps) ids = in.asked_apps();
  if (in.wanted) ids.merge(in.wanted->take_live((in.clock ? *in.clock : core::system_clock()).monotonic_ms()));
  return ids;
}
}  // namespace

SamplingPlan sampling_wanted(const SamplerInputs& in, core::Millis now_ms) {
  if (!in.wake || !in.window_live || in.window_live()) return {kLivePeriodMs, true, true, true, true};
  // A missing callback means not paused; a callback that answers nothing means paused.
  const std::optional<bool> paused_setting = in.paused ? in.paused() : std::optional<bool>(false);
  const bool paused = !paused_setting || *paused_setting;
  bool wanted = !asked_and_wanted_apps(in).empty();
  if (!wanted && in.watched_words) {
    auto words = in.watched_words();
    wanted = std::any_of(words.begin(), words.end(), [](const auto& w) { return !w.empty(); });
  }
  const std::uint64_t last = in.wake->last_demand_ms();
  const std::uint64_t now = now_ms > 0 ? static_cast<std::uint64_t>(now_ms) : 0;
  // A last demand of 0 means none yet, and one later than now, after the clock was set back, has
  // age 0. An age of 60'000 ms is still recent, 60'001 isn't.
  const bool recent = last != 0 && (now > last ? now - last : 0) <= kRecentDemandMs;
  if (paused) return {kPausedPeriodMs, recent, false, false, wanted && recent};
  return {kLivePeriodMs, true, false, true, wanted};
}

// ---------------------------------------------------------------------------------------------
// Per-app traffic

namespace {

void apply_net_rates(std::vector<AppUsage>& apps, const NetRates& rates) {
  for (auto& app : apps) {
    app.net_rx_bps = app.net_tx_bps = 0;
    for (auto& p : app.processes) {
      auto it = rates.find(p.pid);
      if (it == rates.end()) continue;
      p.net_rx_bps = it->second.rx_bps;
      p.net_tx_bps = it->second.tx_bps;
      app.net_rx_bps += p.net_rx_bps;
      app.net_tx_bps += p.net_tx_bps;
    }
  }
}

// Words are compared as given against lower-cased names, so they must arrive in lower case. An
// empty word is skipped because it would be found in every name.
void add_watched_apps(const std::vector<AppUsage>& apps, const std::vector<std::string>& words,
                      std::set<std::string>& chosen) {
  for (const auto& app : apps) {
    const std::string name = core::to_lower(app.name);
    for (const auto& w : words) {
      if (w.empty() || name.find(w) == std::string::npos) continue;
      chosen.insert(app.id);
      break;
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The loop

Sampler::Sampler(SamplerInputs inputs, Collector collector)
    : in_(std::move(inputs)),
      clock_(in_.clock ? *in_.clock : core::system_clock()),
      collector_(std::move(collector)) {}

// Needs in_.wake, which run() checks first. Only a live window, a fresh request or a stop ends it
// early; a plain wake goes round the loop and waits for what is left.
Sampler::WaitEnd Sampler::wait_until(core::Millis deadline) {
  while (!stop.load()) {
    if (in_.window_live && in_.window_live()) return WaitEnd::Early;
    if (in_.wake->fresh.exchange(false)) return WaitEnd::Early;
    const core::Millis left = deadline - clock_.monotonic_ms();
    if (left <= 0) return WaitEnd::Deadline;
    in_.wake->wait(std::chrono::milliseconds(left), clock_);
  }
  return WaitEnd::Early;
}

void Sampler::history_step(const SamplingPlan& plan) {
  if (!in_.history) return;
  auto step = spans_.pass(plan.record, static_cast<std::uint64_t>(std::max<core::Millis>(clock_.now_ms(), 0)));
  if (step.send) (void)history_send(in_.history, BackgroundSpan{step.send->first, step.send->second});
  if (step.drop_bucket) bucket_.drop();
}

void Sampler::run() {
  if (in_.network) in_.network->prime();
  collector_.prime();
  core::Millis deadline = clock_.monotonic_ms() + kLivePeriodMs;
  while (!stop.load()) {
    SamplingPlan plan = sampling_wanted(in_, clock_.now_ms());
    history_step(plan);
    if (!plan.sample) {
      if (in_.wake)
        in_.wake->wait(std::chrono::milliseconds(plan.period_ms), clock_);
      else
        clock_.sleep_for(plan.period_ms);
      // The deadline falls due now, so when a demand ends the wait the next pass can tick without
      // waiting a further period.
      deadline = clock_.monotonic_ms();
      continue;
    }
    if (!in_.wake || plan.live) {
      const core::Millis left = deadline - clock_.monotonic_ms();
      if (left > 0) clock_.sleep_for(left);
    } else if (wait_until(deadline) == WaitEnd::Early) {
      deadline = clock_.monotonic_ms();
      continue;
    }
    if (stop.load()) break;
    if (!plan.live) {
      // The wait can last 5 s, in which the demand may have aged out or the pause setting changed,
      // so the plan is made again.
      plan = sampling_wanted(in_, clock_.now_ms());
      if (!plan.sample) continue;
    }
    tick(plan);
    // Counted from the last deadline rather than from now, so the time a tick takes doesn't add
    // up: due at 1000 and done at 1300, the next is due at 2000 and waits 700 ms.
    deadline += std::max(plan.period_ms, kMinPeriodMs);
  }
  finished = true;
}

void Sampler::tick(const SamplingPlan& plan) {
  auto snap = std::make_shared<Snapshot>();
  Snapshot& s = *snap;
  NetRates rates;
  if (in_.network)
    s.network.per_app = in_.network->read(plan.detailed, rates);
  else
    s.network.per_app = {PerAppNetStatus::State::Unsupported, std::string(kPerAppNetUnavailable)};
  collector_.collect(s);
  if (!rates.empty()) apply_net_rates(s.apps, rates);
  s.timestamp_ms = static_cast<std::uint64_t>(std::max<core::Millis>(clock_.now_ms(), 0));
  if (in_.signatures) merge_signatures(s.apps, *in_.signatures);
  if (in_.ollama_json) s.ollama_json = in_.ollama_json();
  if (in_.cloud_json) s.cloud_json = in_.cloud_json();
  if (in_.history && plan.record) {
    if (auto finished = bucket_.fold(s)) (void)history_send(in_.history, std::move(*finished));
  }
  std::set<std::string> chosen;
  if (plan.live && in_.detail) {
    if (auto ids = in_.detail->ids.lock()) {
      for (const auto& app : s.apps) {
        if (!(*ids)->contains(app.id)) continue;
        auto list = app.processes;
        sort_process_list(list);
        s.details.emplace(app.id, std::move(list));
        chosen.insert(app.id);
      }
      if (in_.tabs) s.tabs = match_tabs_to_apps(copy_reported_tabs(*in_.tabs), s.apps, **ids);
    }
  }
  if (plan.detailed && in_.network) {
    chosen.merge(asked_and_wanted_apps(in_));
    if (in_.watched_words) add_watched_apps(s.apps, in_.watched_words(), chosen);
    s.connections = in_.network->connections(s.apps, chosen);
  }
  if (plan.live && in_.emit_tick) in_.emit_tick(write_snapshot_json(s));
  // s refers to the object handed over here, which readers may share from now on, so the changes
  // and the JSON come before this. The count goes up last, so a thread that sees it finds the
  // snapshot already stored.
  if (in_.latest) in_.latest->store(std::move(snap));
  ticks_.fetch_add(1);
}

std::thread start_sampler(std::shared_ptr<Sampler> sampler) {
  // The lambda holds its own reference, so the sampler lives as long as its thread runs.
  return core::spawn_thread("stats-sampler", [sampler] { sampler->run(); });
}

LatestSnapshot::Ref await_fresh_snapshot(LatestSnapshot* latest, SamplerWake* wake,
                                         core::Clock& clock) {
  if (wake) wake->wake_fresh(clock.now_ms());
  if (!latest) return nullptr;
  const core::Millis deadline = clock.monotonic_ms() + kFreshWaitMs;
  while (true) {
    LatestSnapshot::Ref got = latest->copy();
    if (got) {
      const core::Millis now = clock.now_ms();
      if (static_cast<core::Millis>(got->timestamp_ms) >= now - kFreshMs) return got;
    }
    // Checked after the look at the latest, so a timeout still returns an old snapshot rather than
    // none.
    if (clock.monotonic_ms() >= deadline) return got;
    clock.sleep_for(kFreshPollMs);
  }
}

}  // namespace talvick::monitor
