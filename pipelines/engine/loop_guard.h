// The loop guard: a pipeline whose action writes to the place its own trigger watches (a
// message posted to the channel the trigger reads) would start itself again and again. The
// guard remembers the texts that a pipeline's action steps produced in its finished runs of the
// last 30 minutes, compares every new trigger item with them, and at the third match in a row
// (each within 30 minutes of the one before) has the pipeline switched off. Memory only.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/guarded.h"
#include "core/json.h"
#include "core/time.h"
#include "pipelines/registry/catalog.h"
#include "pipelines/store/records.h"
#include "pipelines/store/store.h"

namespace talvick::shell {
class App;
}
namespace talvick::pipelines::store {
class TriggerRefresh;
}

namespace talvick::pipelines::engine {

class PipelineHost;

inline constexpr std::uint64_t kLoopWindowMs = 1'800'000;
inline constexpr std::uint32_t kLoopStreakLimit = 3;
inline constexpr std::size_t kLoopWritesKept = 500;
// A text counts once it has more than this many characters (after trimming white space).
inline constexpr std::size_t kLoopShortestText = 7;

// A text an action step produced, exactly as it stood in the step's output.
struct StepWrite {
  std::string text;
  std::string step;  // the step's name
  std::uint64_t written_at = 0;
  friend bool operator==(const StepWrite&, const StepWrite&) = default;
};

// The current streak of one trigger.
struct TriggerHits {
  std::uint32_t count = 0;
  std::uint64_t last_at = 0;
  friend bool operator==(const TriggerHits&, const TriggerHits&) = default;
};

struct LoopGuardEntry {
  std::deque<StepWrite> writes;             // oldest first, at most 500
  std::map<std::string, TriggerHits> hits;  // by trigger node id
};

// Switches a pipeline off: the pipeline id and the reason (the console's "Switched off: …").
using SwitchOffPipeline =
    std::function<void(const std::string& workflow_id, const std::string& reason)>;

class LoopGuard {
 public:
  explicit LoopGuard(SwitchOffPipeline switch_off = {}) : switch_off_(std::move(switch_off)) {}

  // A guard without a switch-off operation only forgets.
  void switch_off(const std::string& workflow_id, const std::string& reason) const {
    if (switch_off_) switch_off_(workflow_id, reason);
  }

  core::Guarded<std::map<std::string, LoopGuardEntry>> entries{"loop guard"};

 private:
  const SwitchOffPipeline switch_off_;
};

// Adds every string anywhere in the value (array elements and object values, never keys) that
// has more than 7 characters once trimmed and holds no "‹hidden›", untrimmed.
void collect_long_texts(const core::Json& value, std::set<std::string>& texts);

// After a run finished: remembers the new long texts of its succeeded action steps (those in
// neither the step's input nor the run's trigger output). Runs still running or waiting give
// nothing.
void remember_step_writes(LoopGuard& guard, const std::vector<registry::NodeType>& types,
                          const store::RunRecord& run, std::uint64_t now_ms);

// Before a trigger item's run: the name of the step whose text came back when this match
// completes a streak of three, else none (the item's run starts as usual).
[[nodiscard]] std::optional<std::string> check_self_trigger(LoopGuard& guard,
                                                            std::string_view workflow_id,
                                                            std::string_view trigger_node_id,
                                                            const core::Json& item,
                                                            std::uint64_t now_ms);

// Forgets a pipeline (right before it is switched off). A broken lock forgets nothing.
void forget_pipeline(LoopGuard& guard, std::string_view workflow_id);

inline constexpr std::string_view kLoopNoticeTitle = "Talvick switched a pipeline off";

// The application's switch-off: loads the pipeline and, when it exists and is on, saves it
// switched off with the reason as its note ("looped/{id}/why"), refreshes the scheduler's set,
// emits "pipelines_changed" with "loop" and shows the desktop notice. Every failure ends it
// quietly. `refresh`, `app` and `host` may be null (that part is left out).
void switch_off_looping_pipeline(store::SharedStore& store, store::TriggerRefresh* refresh,
                                 shell::App* app, PipelineHost* host, core::Clock& clock,
                                 const std::string& workflow_id, const std::string& reason);

// The same bound to the application's parts, as the guard takes it. The host is held weakly
// (the host's owners outlive the guard's uses).
[[nodiscard]] SwitchOffPipeline make_switch_off_looping_pipeline(
    std::shared_ptr<store::SharedStore> store, std::shared_ptr<store::TriggerRefresh> refresh,
    shell::App* app, std::weak_ptr<PipelineHost> host, core::Clock& clock = core::system_clock());

}  // namespace talvick::pipelines::engine
