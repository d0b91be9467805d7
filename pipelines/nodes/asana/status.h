// Asana's set-status step: a task's status is its section in the step's project, or the option
// it holds in one of the project's dropdown fields; and the Asana lists of the settings form
// (workspaces, projects, the project's dropdown fields, the statuses).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "pipelines/engine/pipeline_host.h"
#include "pipelines/registry/catalog.h"
#include "pipelines/registry/choices.h"
#include "pipelines/trackers/status.h"

namespace talvick::pipelines::nodes::asana {

using core::Json;
using trackers::ApiOr;
using trackers::TrackerStatus;

struct AsanaStatusOption {
  TrackerStatus status;
  bool enabled = true;
};

// The project's sections (no field) or the dropdown field's options, one page of 100.
[[nodiscard]] ApiOr<std::vector<AsanaStatusOption>> asana_project_statuses(engine::PipelineHost& host,
                                                                           const std::string& account,
                                                                           const std::string& project,
                                                                           const std::optional<std::string>& field);
// The project's custom fields whose subtype is "enum", as Asana gives them.
[[nodiscard]] ApiOr<std::vector<Json>> asana_dropdown_fields(engine::PipelineHost& host, const std::string& account,
                                                             const std::string& project);

class AsanaStatusMover final : public trackers::StatusMover {
 public:
  [[nodiscard]] std::string_view service_key() const override { return "asana"; }
  [[nodiscard]] std::string_view item_noun() const override { return "task"; }
  [[nodiscard]] ApiOr<std::vector<TrackerStatus>> list_statuses(engine::PipelineHost& host,
                                                                const std::string& account,
                                                                const Json& settings) const override;
  [[nodiscard]] ApiOr<TrackerStatus> fetch_state(engine::PipelineHost& host, const std::string& account,
                                                 const std::string& task, const Json& settings) const override;
  [[nodiscard]] ApiOr<std::monostate> move_item(engine::PipelineHost& host, const std::string& account,
                                                const std::string& task, const Json& settings,
                                                const TrackerStatus& target) const override;
  [[nodiscard]] std::expected<std::string, registry::StepError> item_ref_from_input(
      const Json& settings, const Json& input) const override;
  [[nodiscard]] ApiOr<trackers::Verdict> scope_check(engine::PipelineHost& host, const std::string& account,
                                                     const std::string& task, const Json& settings,
                                                     const TrackerStatus& current,
                                                     const TrackerStatus& target) const override;
  [[nodiscard]] ApiOr<trackers::ItemStatus> fetch_item(engine::PipelineHost& host, const std::string& account,
                                                       const std::string& task,
                                                       const Json& settings) const override;
  [[nodiscard]] std::optional<std::string> item_url(const std::string& task, const Json& settings,
                                                    const Json& input) const override;
  [[nodiscard]] std::optional<Json> extra_setting() const override;
};

// "Choose a project", then "Choose the status".
[[nodiscard]] std::vector<std::string> asana_set_status_check(const Json& settings);
[[nodiscard]] registry::NodeType asana_set_status_type();

// The follow-up triggers and the set-status step, for the catalog beside `asana_catalog`.
[[nodiscard]] std::vector<registry::NodeType> asana_tracker_catalog();

[[nodiscard]] core::Result<std::vector<registry::CloudOption>> load_asana_options(
    engine::PipelineHost& host, const registry::OptionListRequest& request);
// The "asana" row of the option loaders, holding the host it asks through.
[[nodiscard]] registry::OptionSource asana_option_source(std::shared_ptr<engine::PipelineHost> host);

}  // namespace talvick::pipelines::nodes::asana
