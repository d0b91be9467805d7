// Triggers made from what this computer does: the things on this computer a trigger can watch
// (`MachineTarget`: an app that keeps the CPU busy, opens, quits or talks to a new place, or the
// whole computer's CPU, memory, disk or network), the trigger step and notification texts for
// one (`machine_trigger_draft`), the two-step pipeline made from it, the apps the switched-on
// pipelines already watch, and the names of the apps running now that the step picker offers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "monitor/apps.h"
#include "core/json.h"
#include "core/result.h"
#include "pipelines/engine/host.h"
#include "pipelines/engine/pipelines_state.h"
#include "pipelines/registry/catalog.h"
#include "pipelines/service/service.h"
#include "pipelines/store/records.h"

namespace talvick::pipelines::service {

// ---------------------------------------------------------------------------------------------
// Targets

// The variants, in the order of their "kind" words: "app", "appOpened", "appQuit", "newPlace",
// "cpu", "memory", "disk", "network".
enum class MachineKind : std::uint8_t {
  App,
  AppOpened,
  AppQuit,
  NewPlace,
  Cpu,
  Memory,
  Disk,
  Network
};
[[nodiscard]] std::string_view machine_kind_word(MachineKind kind);
// True for the variants that name an app.
[[nodiscard]] bool names_app(MachineKind kind);

// One thing on this computer a trigger can watch. Only the members of its variant mean
// anything: `app` for App, AppOpened, AppQuit and NewPlace; `amount` and `minutes` for App;
// `what` for NewPlace.
struct MachineTarget {
  MachineKind kind = MachineKind::Cpu;
  std::string app;
  std::optional<double> amount;
  std::optional<std::uint32_t> minutes;
  std::optional<std::string> what;
  friend bool operator==(const MachineTarget&, const MachineTarget&) = default;
};

// Reads {"kind": …, the variant's fields…}: members the variant lacks are skipped, null is the
// same as absent for an optional field; a missing or unknown "kind", a missing "app" or a field
// of the wrong type refuses the target.
[[nodiscard]] core::Result<MachineTarget> read_json(const core::JsonIn& in,
                                                    std::type_identity<MachineTarget>);
// The same shape, "kind" first, optional fields left out when not given.
[[nodiscard]] core::OrderedJson machine_target_json(const MachineTarget& target);

// ---------------------------------------------------------------------------------------------
// The trigger step for a target

struct MachineTriggerDraft {
  std::string name;     // the pipeline or step name to offer, at most 120 characters
  std::string title;    // the desktop notification's title
  std::string message;  // its body, with {{field}} placeholders of the trigger's outputs
  core::Json config;    // the trigger step's settings
  std::string type_id;
  friend bool operator==(const MachineTriggerDraft&, const MachineTriggerDraft&) = default;
};

// Pure; out-of-range amount and minutes fall back to 50 and 5, an unknown "what" to "either".
[[nodiscard]] MachineTriggerDraft machine_trigger_draft(const MachineTarget& target);

// {"typeId", "config", "name"}: what the step picker adds to the pipeline being edited.
[[nodiscard]] core::OrderedJson machine_trigger_json(const MachineTriggerDraft& draft);

// ---------------------------------------------------------------------------------------------
// Steps of a new pipeline

// A step as the builders of new pipelines make one, at (x, y): the type's default settings with
// the members of `settings` (when it is an object) put over them, and the type's kind. A type the
// catalog lacks keeps the given settings and `kind`.
[[nodiscard]] store::Node template_node(const registry::Registry& registry, std::string id,
                                        std::string_view type_id, double x, double y,
                                        const core::Json& settings,
                                        store::NodeKind kind = store::NodeKind::Action);

// ---------------------------------------------------------------------------------------------
// The two-step pipeline for a target

// The trigger "watch" at (0, 0) linked from its "out" to the "in" of the desktop notification
// "note" at (300, 0), under the draft's name. Each step starts from its type's default settings
// with the draft's settings put over them.
struct MachineWatchGraph {
  std::string name;
  std::vector<store::Node> nodes;
  std::vector<store::Edge> edges;
};
[[nodiscard]] MachineWatchGraph machine_watch_step(const registry::Registry& registry,
                                                   const MachineTarget& target);

// A new pipeline of the graph: a new id, every step and link id (and the links' ends) followed
// by "-" and the first 8 characters of another new id, switched off, created and updated `now_ms`.
[[nodiscard]] store::Workflow draft_from_machine(MachineWatchGraph graph, std::uint64_t now_ms);

// Stores the new pipeline as built (it is not normalised as the editor's saves are), tells the
// windows, and gives its list entry. The scheduler's triggers are not refreshed: it is off.
[[nodiscard]] core::Result<PipelineListItem> pipeline_from_machine(const Caller& caller,
                                                                   Pipelines& p,
                                                                   const MachineTarget& target);

// ---------------------------------------------------------------------------------------------
// Watched and running apps

struct WatchedApp {
  std::string app;  // as the trigger keeps it: trimmed, lower-cased
  std::string pipeline_id;
  std::string pipeline_name;
  friend bool operator==(const WatchedApp&, const WatchedApp&) = default;
};

// One entry per app-watching trigger step of each switched-on pipeline, in list and node order;
// nothing merged or sorted.
[[nodiscard]] std::vector<WatchedApp> watched_apps_of(
    const std::vector<store::Workflow>& workflows);
// The same for the stored pipelines, under the store access rule.
[[nodiscard]] core::Result<std::vector<WatchedApp>> watched_apps(Pipelines& p);
// [{"app", "pipelineId", "pipelineName"}…]
[[nodiscard]] core::OrderedJson watched_apps_json(const std::vector<WatchedApp>& apps);

// The one protected-place rule, shared with the actions' policy.
using monitor::is_protected_system_path;

// The names of the snapshot's apps the step picker may offer, as the snapshot writes them and in
// its order: without this program, critical apps, apps whose every process runs from a protected
// place (a process without a program path counts as one; an app with no processes listed is
// kept), blank names, and names met before when lower-cased. The snapshot's "apps" carry "name",
// "isSelf", "critical" and "processes", each process with its program path under "exe". No
// snapshot: no names.
[[nodiscard]] std::vector<std::string> running_app_names(const engine::Snapshot* snapshot);

}  // namespace talvick::pipelines::service
