// The This-computer node family: triggers that watch this computer (a repeating timer, a time of
// day, a folder, the clipboard, the CPU load) and actions on its files, clipboard, screen and
// speakers; their catalog entries, check periods and step functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "pipelines/engine/schedule.h"
#include "pipelines/registry/catalog.h"
#include "pipelines/registry/step.h"

namespace talvick::pipelines::nodes::local {

using core::Json;
using registry::NodeType;
using registry::StepContext;
using registry::StepOutcome;

// The thirteen entries of the palette category "local", in palette order.
[[nodiscard]] std::vector<NodeType> local_catalog();
// The triggers on how the computer and its apps are doing, which the catalog appends right
// after them: "local.machine.use", "local.app.opened", "local.connections.new".
[[nodiscard]] std::vector<NodeType> machine_catalog();

// Check periods in milliseconds; none: the trigger is not scheduled.
[[nodiscard]] std::optional<std::uint64_t> every_schedule(const Json& settings);
[[nodiscard]] std::optional<std::uint64_t> daily_schedule(const Json& settings);
[[nodiscard]] std::optional<std::uint64_t> seconds_schedule(const Json& settings);
[[nodiscard]] std::optional<std::uint64_t> cpu_high_schedule(const Json& settings);

[[nodiscard]] std::vector<std::string> schedule_daily_check(const Json& settings);

// What the daily trigger keeps between checks; `check` gives the items of one check made at
// `at_ms`, read on the wall clock of `zone` (empty: this computer's zone) with that date's offset.
class DailyPoller {
 public:
  DailyPoller(const Json& settings, std::string zone = {});
  [[nodiscard]] std::vector<Json> check(std::int64_t at_ms);

 private:
  bool started_ = false;
  std::int64_t last_day_ = 0;
  std::string days_;
  std::uint32_t minute_of_day_ = 0;
  std::string zone_;
};

// The forty sound ids, and the label of each.
[[nodiscard]] std::vector<std::string> sound_choices();
[[nodiscard]] std::string sound_label(std::string_view id);

// The watchers of every scheduled This-computer trigger: the schedules, the folder watcher, the
// clipboard and the machine triggers.
void add_local_watchers(engine::TriggerWatchers& watchers);
// The two schedule triggers' own.
void add_schedule_watchers(engine::TriggerWatchers& watchers);

[[nodiscard]] StepOutcome schedule_run(const StepContext& context, const Json& settings,
                                       const Json& input);

}  // namespace talvick::pipelines::nodes::local
