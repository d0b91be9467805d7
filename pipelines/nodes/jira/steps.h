// Jira's set-status mover (moves by the transitions) and "Add comment (Jira)" (an
// Atlassian document, or an internal plain-text comment on Service Management issues).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pipelines/nodes/jira/jira.h"
#include "pipelines/registry/step.h"
#include "pipelines/store/records.h"
#include "pipelines/trackers/followup.h"

namespace talvick::pipelines::nodes::jira {

// A Jira user ("accountId", "displayName") as a person of an issue.
[[nodiscard]] std::optional<trackers::TrackerPerson> jira_person(const Json& user);

// Holds no state: what a call needs comes in its arguments. The item passed around is the text
// made by item_ref_from_input, a full link when the site is known and a bare key otherwise, and
// the methods parse it again. An issue outside the chosen project is reported by a special
// position in its status, which scope_check expects to find in current.
class JiraStatusMover final : public trackers::StatusMover {
 public:
  [[nodiscard]] std::string_view service_key() const override { return "jira"; }
  [[nodiscard]] std::string_view item_noun() const override { return "issue"; }
  [[nodiscard]] ApiOr<std::vector<TrackerStatus>> list_statuses(
      PipelineHost& host, const std::string& account, const Json& settings) const override;
  [[nodiscard]] ApiOr<TrackerStatus> fetch_state(PipelineHost& host, const std::string& account,
                                                 const std::string& item,
                                                 const Json& settings) const override;
  // Sends the change to Jira. It fails with status 400 when no direct transition to the target is
  // on offer at that moment.
  [[nodiscard]] ApiOr<std::monostate> move_item(PipelineHost& host, const std::string& account,
                                                const std::string& item, const Json& settings,
                                                const TrackerStatus& target) const override;
  // Makes no request, so a reference from here may still name an issue that doesn't exist.
  [[nodiscard]] std::expected<std::string, registry::StepError> item_ref_from_input(
      const Json& settings, const Json& input) const override;
  // Pass the status from fetch_item or fetch_state as current; one built elsewhere would lack the
  // mark for another project.
  [[nodiscard]] ApiOr<trackers::Verdict> scope_check(PipelineHost& host, const std::string& account,
                                                     const std::string& item, const Json& settings,
                                                     const TrackerStatus& current,
                                                     const TrackerStatus& target) const override;
  // Gives the status together with the link, which is empty for a bare key.
  [[nodiscard]] ApiOr<trackers::ItemStatus> fetch_item(PipelineHost& host, const std::string& account,
                                                       const std::string& item,
                                                       const Json& settings) const override;
  // Nothing can be built before Jira has answered, since a bare key doesn't tell the site;
  // fetch_item supplies the link instead.
  [[nodiscard]] std::optional<std::string> item_url(const std::string&, const Json&,
                                                    const Json&) const override {
    return std::nullopt;
  }
};

[[nodiscard]] registry::StepError jira_comment_error(ApiError error, std::string_view key);
// Can end without posting: on a dry run, or when the confirmation gate finishes the step itself.
[[nodiscard]] registry::StepOutcome jira_comment_run(const registry::StepContext& context,
                                                     const Json& settings, const Json& input);
// An empty list means no problem was found in the settings; whether the issue exists isn't
// checked.
[[nodiscard]] std::vector<std::string> jira_comment_check(const Json& settings);
[[nodiscard]] std::optional<std::string> jira_comment_explanation(const store::Workflow& pipeline,
                                                                  std::string_view node_id);

}  // namespace talvick::pipelines::nodes::jira
