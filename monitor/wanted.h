// The apps whose connections an AI app is waiting for: app id → the monotonic time (ms) of the
// last ask. A caller renews its mark while it waits; the sampler reads the live marks on every
// tick, gathers those apps' connections into the snapshot and drops the marks that have aged out,
// so connections are only read while someone is waiting for them.
#pragma once

#include <map>
#include <set>
#include <string>

#include "core/guarded.h"
#include "core/time.h"

namespace talvick::monitor {

// A mark lives while its age in whole seconds is at most this.
inline constexpr core::Millis kWantedAgeSeconds = 4;

class WantedApps {
 public:
  // Sets (or renews) the app's mark; an unusable lock marks nothing.
  void mark(const std::string& app_id, core::Millis monotonic_ms) {
    if (auto locked = marks_.lock()) (**locked)[app_id] = monotonic_ms;
  }

  // The ids with a live mark; the aged-out marks are dropped.
  [[nodiscard]] std::set<std::string> take_live(core::Millis monotonic_ms) {
    std::set<std::string> live;
    auto locked = marks_.lock();
    if (!locked) return live;
    auto& marks = **locked;
    for (auto it = marks.begin(); it != marks.end();) {
      const core::Millis age_s = (monotonic_ms - it->second) / 1000;
      if (age_s > kWantedAgeSeconds) {
        it = marks.erase(it);
        continue;
      }
      live.insert(it->first);
      ++it;
    }
    return live;
  }

 private:
  core::Guarded<std::map<std::string, core::Millis>> marks_{"wanted apps"};
};

}  // namespace talvick::monitor
