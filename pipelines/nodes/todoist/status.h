// Todoist's set-status step: a task's status is its section in the step's project, in the
// project's section order, "No section" before them all; the settings the Todoist tracker steps
// share (the project and section choosers), and the Todoist lists of the settings form.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "pipelines/engine/pipeline_host.h"
#include "pipelines/registry/catalog.h"
#include "pipelines/registry/choices.h"
#include "pipelines/trackers/status.h"

namespace talvick::pipelines::nodes::todoist {

using core::Json;
using trackers::ApiOr;
using trackers::TrackerStatus;

// A settings property whose values the form lists from the account ("projects", "sections").
[[nodiscard]] Json todoist_choice_property(std::string_view title, std::string_view what,
                                           std::optional<std::string_view> after);

struct TodoistScope {
  std::string project;
  std::optional<std::string> section;  // none: every section
};
// The trimmed "project" (empty or "*" refused) and "section" (empty or "*": every section).
[[nodiscard]] ApiOr<TodoistScope> todoist_project_and_section(const Json& settings);

class TodoistStatusMover final : public trackers::StatusMover {
 public:
  [[nodiscard]] std::string_view service_key() const override { return "todoist"; }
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
};

// "Choose a project", then "Choose the status".
[[nodiscard]] std::vector<std::string> todoist_set_status_check(const Json& settings);
[[nodiscard]] registry::NodeType todoist_set_status_type();

// The follow-up triggers and the set-status step, for the catalog after `todoist_catalog`.
[[nodiscard]] std::vector<registry::NodeType> todoist_tracker_catalog();

[[nodiscard]] core::Result<std::vector<registry::CloudOption>> load_todoist_options(
    engine::PipelineHost& host, const registry::OptionListRequest& request);
[[nodiscard]] registry::OptionSource todoist_option_source(std::shared_ptr<engine::PipelineHost> host);

}  // namespace talvick::pipelines::nodes::todoist
