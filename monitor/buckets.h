// The sampler's side of the history: one-second snapshots folded into 10-second buckets, the
// apps each bucket keeps, and the stretches of a pause recorded as background spans.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "core/time.h"
#include "monitor/snapshot.h"

namespace talvick::monitor {

inline constexpr std::uint64_t kBucketMs = 10'000;
inline constexpr std::size_t kBucketApps = 20;

class HistoryBucket {
 public:
  // Folds one tick; gives the finished bucket when the tick falls into another bucket.
  [[nodiscard]] std::optional<HistorySample> fold(const Snapshot& tick);
  // Forgets the open bucket without finishing it.
  void drop() { open_ = false; }
  [[nodiscard]] bool open() const { return open_; }
  // The bucket as it would be finished now.
  [[nodiscard]] HistorySample finish() const;

 private:
  struct AppSums {
    std::string name;
    double cpu = 0, mem = 0, disk_r = 0, disk_w = 0, rx = 0, tx = 0;
    std::uint64_t max_processes = 0;
    bool is_self = false;
  };
  void start(std::uint64_t bucket);
  void add(const Snapshot& tick);

  bool open_ = false;
  std::uint64_t bucket_ = 0;
  std::uint32_t ticks_ = 0;
  double usage_ = 0, unattributed_ = 0, used_ = 0, swap_used_ = 0, read_ = 0, write_ = 0, rx_ = 0,
         tx_ = 0, procs_ = 0;
  std::uint64_t cores_ = 1, total_ = 0, swap_total_ = 0;
  PerAppNetStatus per_app_;
  std::map<std::string, AppSums> apps_;
};

// The background-span bookkeeping of each sampler pass.
class BackgroundSpans {
 public:
  struct Step {
    std::optional<std::pair<std::uint64_t, std::uint64_t>> send;  // (from, to)
    bool drop_bucket = false;
  };
  [[nodiscard]] Step pass(bool record, std::uint64_t now_ms);

 private:
  bool open_ = false;
  std::uint64_t start_ = 0;
  std::uint64_t sent_ = 0;
};

// round(v), halves away from zero, limited to 0 … 2^64 − 1 (not a number: 0).
[[nodiscard]] std::uint64_t saturating_round(double v);

}  // namespace talvick::monitor
