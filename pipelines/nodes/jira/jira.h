// What every Jira step shares: requests on the site placeholder (the accounts service swaps in
// the account's site and names it in the answer), statuses and their categories, a project's
// statuses, the transition to a status, the issue a step acts on and a trigger's JQL scope.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "pipelines/engine/account_port.h"
#include "pipelines/engine/pipeline_host.h"
#include "pipelines/registry/step.h"
#include "pipelines/trackers/readers.h"
#include "pipelines/trackers/status.h"

namespace talvick::pipelines::nodes::jira {

using core::Json;
using engine::ApiError;
using engine::PipelineHost;
using trackers::ApiOr;
using trackers::JiraIssueRef;
using trackers::TrackerStatus;

inline constexpr std::string_view kSiteHeader = "x-talvick-jira-site";

// The placeholder base followed by a REST path ("rest/api/3/…").
[[nodiscard]] std::string jira_address(std::string_view rest_path);
[[nodiscard]] engine::ApiRequest jira_request(std::string method, std::string_view rest_path);

[[nodiscard]] std::optional<std::string> jira_site_of_answer(const engine::Pairs& headers);

// To do 0, In progress 1, Done 2 as the status's order; none for an unknown category.
[[nodiscard]] std::optional<TrackerStatus> read_jira_status(const Json& value);

struct ProjectStatus {
  TrackerStatus status;
  std::string category_name;
  friend bool operator==(const ProjectStatus&, const ProjectStatus&) = default;
};

[[nodiscard]] std::optional<std::string> read_project_key(const Json& settings);
[[nodiscard]] std::vector<ProjectStatus> project_statuses_from_answer(const Json& answer);
[[nodiscard]] ApiOr<std::vector<ProjectStatus>> list_project_statuses(PipelineHost& host,
                                                                      const std::string& account,
                                                                      const std::string& project);
[[nodiscard]] std::optional<std::string> transition_to_from_answer(const Json& answer,
                                                                   std::string_view status_id);
[[nodiscard]] ApiOr<std::optional<std::string>> find_transition_to(PipelineHost& host,
                                                                   const std::string& account,
                                                                   const std::string& key,
                                                                   std::string_view status_id);
[[nodiscard]] std::expected<JiraIssueRef, registry::StepError> find_jira_issue(
    const Json& settings, std::string_view key, const Json& input);
[[nodiscard]] ApiOr<std::string> jira_scope_jql(const Json& settings);

// Cancelled, Won't do, Declined, Duplicate… (any case, either apostrophe).
[[nodiscard]] bool is_cancelled_status(std::string_view name);

}  // namespace talvick::pipelines::nodes::jira
