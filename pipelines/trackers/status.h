// The set-status step that every task tracker offers ("<service>.action.set_status"): one step
// for all of them, with everything tracker-specific behind `StatusMover`. The run reads the
// item, decides with `should_move`, asks through the confirm-or-practice gate, reads the item
// again after the answer and decides again before it moves anything.
#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/json.h"
#include "pipelines/engine/account_port.h"
#include "pipelines/engine/pipeline_host.h"
#include "pipelines/registry/catalog.h"
#include "pipelines/registry/step.h"
#include "pipelines/store/records.h"

namespace talvick::pipelines::trackers {

using core::Json;
using engine::ApiError;
using engine::PipelineHost;

// One status an item can be in (a Trello list, an Asana section, …).
struct TrackerStatus {
  bool ordered = false;        // `position` holds its place in the tracker's order
  std::int64_t position = 0;   // lower = earlier; compared only when both are ordered
  std::string id;              // what the "status" setting stores; compared byte for byte
  std::string name;
  friend bool operator==(const TrackerStatus&, const TrackerStatus&) = default;
};

// A current status with this position (ordered) takes no part in the forward rules: the
// tracker's scope check alone decides (an item found outside the step's scope).
inline constexpr std::int64_t kOutsideOrder = std::numeric_limits<std::int64_t>::min();

struct ItemStatus {
  TrackerStatus status;
  std::optional<std::string> link;  // the item's web address when the answer held it
};

// The settings a tracker adds to its set-status step to say where its statuses come from.
struct ScopeSettings {
  std::vector<std::string> keys;     // in form order
  Json properties = Json::object();  // key → JSON-schema property
  Json defaults = Json::object();    // key → default
};

template <class T>
using ApiOr = std::expected<T, ApiError>;
// None: the move may happen; a text: leave the item, for this reason.
using Verdict = std::optional<std::string>;

// What each tracker implements. Implementations keep no state: one instance serves every run.
class StatusMover {
 public:
  virtual ~StatusMover() = default;
  [[nodiscard]] virtual std::string_view service_key() const = 0;
  [[nodiscard]] virtual std::string_view item_noun() const = 0;
  [[nodiscard]] virtual ApiOr<std::vector<TrackerStatus>> list_statuses(
      PipelineHost& host, const std::string& account, const Json& settings) const = 0;
  [[nodiscard]] virtual ApiOr<TrackerStatus> fetch_state(PipelineHost& host,
                                                         const std::string& account,
                                                         const std::string& item,
                                                         const Json& settings) const = 0;
  [[nodiscard]] virtual ApiOr<std::monostate> move_item(PipelineHost& host,
                                                        const std::string& account,
                                                        const std::string& item,
                                                        const Json& settings,
                                                        const TrackerStatus& target) const = 0;
  [[nodiscard]] virtual std::expected<std::string, registry::StepError> item_ref_from_input(
      const Json& settings, const Json& input) const = 0;
  [[nodiscard]] virtual ApiOr<Verdict> scope_check(PipelineHost& host, const std::string& account,
                                                   const std::string& item, const Json& settings,
                                                   const TrackerStatus& current,
                                                   const TrackerStatus& target) const = 0;
  [[nodiscard]] virtual ApiOr<ItemStatus> fetch_item(PipelineHost& host,
                                                     const std::string& account,
                                                     const std::string& item,
                                                     const Json& settings) const = 0;
  [[nodiscard]] virtual std::optional<std::string> item_url(const std::string& item,
                                                            const Json& settings,
                                                            const Json& input) const = 0;
  // Members laid over the "before" setting; none: the step has no "before" setting.
  [[nodiscard]] virtual std::optional<Json> extra_setting() const { return std::nullopt; }
};

// The first status whose id equals `id` byte for byte.
[[nodiscard]] std::optional<TrackerStatus> find_status_by_id(std::vector<TrackerStatus> statuses,
                                                             std::string_view id);

// The item a GitHub push item names for this tracker: its "task" object's "id" when that
// object's "tool" is the service key.
[[nodiscard]] std::optional<std::string> input_task_for_service(const Json& input,
                                                                std::string_view service);

// The detail text of a GitHub push item ("From 3 commits on repo (main) that link …:" and one
// line per commit); none for any other item.
[[nodiscard]] std::optional<std::string> push_comment_text(const Json& input);

// The task links a step finds: the setting under `key` rendered with the input (always there,
// empty when missing), then the input's "task"."link", "url" and "link" where they are texts.
[[nodiscard]] std::vector<std::string> task_refs_from_input(const Json& settings, std::string_view key,
                                                            const Json& input);

// The pieces of the text between "/" characters, empty pieces left out.
[[nodiscard]] std::vector<std::string> nonempty_path_segments(std::string_view text);

// The status choices' source (null when no scope property names one) and the scope keys the
// status list depends on.
[[nodiscard]] std::pair<Json, std::vector<std::string>> status_choice_property(
    const ScopeSettings& scope);

// The tracker's set-status node type; its run binds the mover for the whole process.
[[nodiscard]] registry::NodeType set_status_node_type(std::shared_ptr<const StatusMover> mover,
                                                      std::string_view type_id,
                                                      std::string_view title,
                                                      const ScopeSettings& scope);

// "Choose the status" when the trimmed "status" setting is empty.
[[nodiscard]] std::vector<std::string> status_setting_check(const Json& settings);

// The how-it-works sentence of the set-status node `node_id` in the pipeline.
[[nodiscard]] std::optional<std::string> set_status_describe(std::string_view noun,
                                                             const store::Workflow& pipeline,
                                                             std::string_view node_id);

// Whether the item may move from `current` to `target` under the step's settings.
[[nodiscard]] ApiOr<Verdict> should_move(const StatusMover& mover, PipelineHost& host,
                                         const std::string& account, const std::string& item,
                                         const Json& settings, const TrackerStatus& current,
                                         const TrackerStatus& target);

// The input object (or an empty one) with "status": {"from", "to", "moved"[, "why"]}.
[[nodiscard]] Json set_status_output(const Json& input, std::string_view from,
                                     std::string_view to, const std::optional<std::string>& why);

// The approval's detail: the push text for a GitHub push item, else the default.
[[nodiscard]] std::string approval_detail_text(const Json& input, std::string default_text);

[[nodiscard]] registry::StepOutcome set_status_run(const StatusMover& mover,
                                                   const registry::StepContext& context,
                                                   const Json& settings, const Json& input);

}  // namespace talvick::pipelines::trackers
