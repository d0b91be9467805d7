/*
 * Averages a stream of snapshots into one history sample per bucket, and works out which time
 * spans to report while recording is paused. A tick's timestamp gives its bucket number; when that
 * differs from the open bucket, the open one is finished before the tick is added to fresh sums.
 * Finishing divides the sums by the tick count, ranks the apps and totals those beyond the limit
 * as a rest. The pause bookkeeping shares no state with the buckets and only signals through its
 * result that an open bucket is to be dropped.
 */
#include "monitor/buckets.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace talvick::monitor {

namespace {

// A positive floor for the share divisors in finish(): when no app used a resource, 0 / kTiny is
// 0, where 0 / 0 would be not a number.
constexpr double kTiny = 2.2250738585072014e-308;
constexpr std::uint64_t kSpanRefreshMs = 60'000;

}  // namespace

std::uint64_t saturating_round(double v) {
  // Written as a negation so that not-a-number, which fails every ordered comparison, also gives
  // 0.
  if (!(v > 0)) return 0;
  v = std::round(v);
  // The literal is 2^64, the first double too large for the type; converting it or anything above
  // would be undefined.
  if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

// Assigning a new object clears the sums and the app map together, so a field added later is reset
// too.
void HistoryBucket::start(std::uint64_t bucket) {
  *this = HistoryBucket();
  open_ = true;
  bucket_ = bucket;
}

void HistoryBucket::add(const Snapshot& t) {
  ++ticks_;
  usage_ += t.cpu.usage_percent;
  unattributed_ += t.cpu.unattributed_percent;
  used_ += static_cast<double>(t.memory.used_bytes);
  swap_used_ += static_cast<double>(t.memory.swap_used_bytes);
  read_ += static_cast<double>(t.disk.read_bps);
  write_ += static_cast<double>(t.disk.write_bps);
  rx_ += static_cast<double>(t.network.rx_bps);
  tx_ += static_cast<double>(t.network.tx_bps);
  procs_ += static_cast<double>(t.process_count);
  cores_ = t.cpu.logical_cores;
  total_ = t.memory.total_bytes;
  swap_total_ = t.memory.swap_total_bytes;
  per_app_ = t.network.per_app;
  for (const auto& a : t.apps) {
    // An app absent from a tick adds nothing but is still divided by all the bucket's ticks: 50 %
    // in 3 of 10 ticks averages 15 %.
    AppSums& s = apps_[a.id];
    s.name = a.name;
    s.is_self = a.is_self;
    s.cpu += a.cpu_percent;
    s.mem += static_cast<double>(a.memory_bytes);
    s.disk_r += static_cast<double>(a.disk_read_bps);
    s.disk_w += static_cast<double>(a.disk_write_bps);
    s.rx += static_cast<double>(a.net_rx_bps);
    s.tx += static_cast<double>(a.net_tx_bps);
    s.max_processes = std::max(s.max_processes, a.process_count);
  }
}

std::optional<HistorySample> HistoryBucket::fold(const Snapshot& tick) {
  const std::uint64_t b = tick.timestamp_ms / kBucketMs;
  std::optional<HistorySample> finished;
  // Has to come before start(), which wipes the sums. Testing for a different bucket, not a later
  // one, also closes it when the clock goes back.
  if (open_ && bucket_ != b) finished = finish();
  // After drop() this starts anew even for the same bucket number, discarding the sums that drop()
  // leaves in place.
  if (!open_ || bucket_ != b) start(b);
  add(tick);
  return finished;
}

HistorySample HistoryBucket::finish() const {
  const double n = std::max<std::uint32_t>(ticks_, 1);
  HistorySample out;
  Snapshot& s = out.snapshot;
  s.timestamp_ms = bucket_ * kBucketMs;
  s.cpu.usage_percent = static_cast<float>(usage_ / n);
  s.cpu.unattributed_percent = static_cast<float>(unattributed_ / n);
  s.cpu.logical_cores = cores_;
  s.memory.used_bytes = saturating_round(used_ / n);
  s.memory.total_bytes = total_;
  s.memory.swap_used_bytes = saturating_round(swap_used_ / n);
  s.memory.swap_total_bytes = swap_total_;
  s.disk.read_bps = saturating_round(read_ / n);
  s.disk.write_bps = saturating_round(write_ / n);
  s.network.rx_bps = saturating_round(rx_ / n);
  s.network.tx_bps = saturating_round(tx_ / n);
  s.network.per_app = per_app_;
  s.process_count = saturating_round(procs_ / n);

  std::vector<AppUsage> apps;
  apps.reserve(apps_.size());
  for (const auto& [id, a] : apps_) {
    AppUsage u;
    u.id = id;
    u.name = a.name;
    u.cpu_percent = static_cast<float>(a.cpu / n);
    u.memory_bytes = saturating_round(a.mem / n);
    u.disk_read_bps = saturating_round(a.disk_r / n);
    u.disk_write_bps = saturating_round(a.disk_w / n);
    u.net_rx_bps = saturating_round(a.rx / n);
    u.net_tx_bps = saturating_round(a.tx / n);
    u.process_count = a.max_processes;
    u.is_self = a.is_self;
    apps.push_back(std::move(u));
  }
  double cpu = 0, mem = 0, disk = 0, net = 0;
  for (const auto& a : apps) {
    cpu += a.cpu_percent;
    mem += static_cast<double>(a.memory_bytes);
    disk += static_cast<double>(a.disk_read_bps) + static_cast<double>(a.disk_write_bps);
    net += static_cast<double>(a.net_rx_bps) + static_cast<double>(a.net_tx_bps);
  }
  cpu = std::max(cpu, kTiny);
  mem = std::max(mem, kTiny);
  disk = std::max(disk, kTiny);
  net = std::max(net, kTiny);
  // Ranks an app by its largest share of any one resource: 5 % of the CPU but 60 % of the disk
  // traffic scores 0.6. Shares that are not a number are skipped, since the sort needs a
  // consistent order.
  const auto score = [&](const AppUsage& a) {
    const double shares[] = {a.cpu_percent / cpu, static_cast<double>(a.memory_bytes) / mem,
                             (static_cast<double>(a.disk_read_bps) + a.disk_write_bps) / disk,
                             (static_cast<double>(a.net_rx_bps) + a.net_tx_bps) / net};
    double best = -std::numeric_limits<double>::infinity();
    for (double v : shares)
      if (!std::isnan(v)) best = std::max(best, v);
    return best;
  };
  std::vector<std::pair<double, std::size_t>> order;
  order.reserve(apps.size());
  for (std::size_t i = 0; i < apps.size(); ++i) order.emplace_back(score(apps[i]), i);
  // apps_ is a std::map, so the apps stand in id order already: ties keep it.
  std::stable_sort(order.begin(), order.end(), [&](const auto& x, const auto& y) {
    const bool sx = apps[x.second].is_self, sy = apps[y.second].is_self;
    if (sx != sy) return sx;
    return x.first > y.first;
  });
  // The program's own app sorts first whatever its score and takes a place of its own, so it never
  // pushes out one of the other kBucketApps.
  const std::size_t keep =
      !order.empty() && apps[order.front().second].is_self ? kBucketApps + 1 : kBucketApps;
  std::vector<AppUsage> kept;
  for (std::size_t i = 0; i < order.size(); ++i) {
    AppUsage& a = apps[order[i].second];
    if (i < keep) {
      kept.push_back(std::move(a));
      continue;
    }
    RestTotals& r = out.rest;
    ++r.app_count;
    r.process_count += a.process_count;
    r.cpu_percent += a.cpu_percent;
    r.memory_bytes += a.memory_bytes;
    r.disk_read_bps += a.disk_read_bps;
    r.disk_write_bps += a.disk_write_bps;
    r.net_rx_bps += a.net_rx_bps;
    r.net_tx_bps += a.net_tx_bps;
  }
  // The score only chose who stays. The kept apps are now ordered by CPU, then memory, so the
  // program's own app loses its front place.
  std::stable_sort(kept.begin(), kept.end(), [](const AppUsage& a, const AppUsage& b) {
    auto ka = float_order_key(a.cpu_percent), kb = float_order_key(b.cpu_percent);
    if (ka != kb) return ka > kb;
    return a.memory_bytes > b.memory_bytes;
  });
  s.apps = std::move(kept);
  return out;
}

BackgroundSpans::Step BackgroundSpans::pass(bool record, std::uint64_t now) {
  Step step;
  if (!record) {
    if (!open_) {
      open_ = true;
      start_ = sent_ = now;
      step.send = std::pair{now, now};
    } else if ((now > sent_ ? now - sent_ : 0) >= kSpanRefreshMs) {
      step.send = std::pair{start_, std::max(now, start_)};
      sent_ = now;
    }
  } else if (open_) {
    // Closes the span with its original start. If the clock now stands before that start, the span
    // has zero length instead of running backwards.
    step.send = std::pair{start_, std::max(now, start_)};
    open_ = false;
    step.drop_bucket = true;
  }
  return step;
}

}  // namespace talvick::monitor
