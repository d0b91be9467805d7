// Linear's set-status mover and its comment step ("Add comment (Linear)").
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pipelines/nodes/linear/linear.h"
#include "pipelines/registry/step.h"
#include "pipelines/store/records.h"
#include "pipelines/trackers/followup.h"
#include "pipelines/trackers/readers.h"

namespace talvick::pipelines::nodes::linear {

// The `$id` variable is filled with the reference's key, such as ENG-123. fetch_item reads
// `trashed`, `state`, `team` and `urlKey` by name, so the selection and that code must change
// together.
inline constexpr std::string_view kIssueStateQuery =
    "query($id: String!) { issue(id: $id) { id identifier trashed state { id name type } team { "
    "id } } organization { urlKey } }";
// `$state` takes a state's id, not its name.
inline constexpr std::string_view kIssueUpdateMutation =
    "mutation($id: String!, $state: String!) { issueUpdate(id: $id, input: { stateId: $state }) "
    "{ success } }";
// Used when nobody is to be mentioned; otherwise the next query is sent, which differs only by the
// assignee. Fields added to one are normally needed in both.
inline constexpr std::string_view kCommentIssueQuery =
    "query($id: String!) { issue(id: $id) { id identifier title url } organization { urlKey } }";
inline constexpr std::string_view kCommentIssueWithAssigneeQuery =
    "query($id: String!) { issue(id: $id) { id identifier title url assignee { id name "
    "displayName url } } organization { urlKey } }";
// The whole input travels as one variable, so new comment options need no change here. The
// returned id and url end up in the step's output.
inline constexpr std::string_view kCommentCreateMutation =
    "mutation($input: CommentCreateInput!) { commentCreate(input: $input) { success comment { id "
    "url } } }";

// A Linear user as a person of an issue; `link` is their profile page.
struct LinearPerson {
  trackers::TrackerPerson person;
  // Can be absent or empty; neither gives a mention.
  std::optional<std::string> link;
};
// Gives nothing for a value without a text id, including the JSON null of an issue with no
// assignee.
[[nodiscard]] std::optional<LinearPerson> read_linear_person(const Json& user);

// "https://linear.app/{workspace}/issue/{key}".
[[nodiscard]] std::string linear_issue_link(std::string_view workspace, std::string_view key);

// Has no fields and only const methods: host, account and settings come in with each call. An item
// is passed as text, either a link or a bare ID, and is parsed anew by each method that needs it.
class LinearStatusMover final : public trackers::StatusMover {
 public:
  [[nodiscard]] std::string_view service_key() const override { return "linear"; }
  [[nodiscard]] std::string_view item_noun() const override { return "issue"; }
  [[nodiscard]] ApiOr<std::vector<trackers::TrackerStatus>> list_statuses(
      PipelineHost& host, const std::string& account, const Json& settings) const override;
  [[nodiscard]] ApiOr<trackers::TrackerStatus> fetch_state(PipelineHost& host,
                                                           const std::string& account,
                                                           const std::string& item,
                                                           const Json& settings) const override;
  // Doesn't check the issue's team; scope_check does that from the status read earlier.
  [[nodiscard]] ApiOr<std::monostate> move_item(PipelineHost& host, const std::string& account,
                                                const std::string& item, const Json& settings,
                                                const trackers::TrackerStatus& target) const override;
  // The returned text is meant to be passed on as `item`, so it must stay readable for
  // read_linear_issue_ref.
  [[nodiscard]] std::expected<std::string, registry::StepError> item_ref_from_input(
      const Json& settings, const Json& input) const override;
  // Works only from `current` and makes no request, so its answer is as fresh as the status handed
  // in.
  [[nodiscard]] ApiOr<trackers::Verdict> scope_check(PipelineHost& host, const std::string& account,
                                                     const std::string& item, const Json& settings,
                                                     const trackers::TrackerStatus& current,
                                                     const trackers::TrackerStatus& target) const override;
  // Gives the status together with a link, which is set only when the item names a workspace that
  // matches the account's.
  [[nodiscard]] ApiOr<trackers::ItemStatus> fetch_item(PipelineHost& host, const std::string& account,
                                                       const std::string& item,
                                                       const Json& settings) const override;
  // No link is offered from here; fetch_item hands one back after comparing workspaces.
  [[nodiscard]] std::optional<std::string> item_url(const std::string&, const Json&,
                                                    const Json&) const override {
    return std::nullopt;
  }
};

// The profile links of the people, each followed by a space, then the text as it is: Linear
// shows a profile link at the start of a comment as a mention.
[[nodiscard]] std::string linear_comment_body(std::string_view text,
                                              const std::vector<LinearPerson>& people);
// Unless it is a dry run, this can post to Linear, after the gate has let it through.
[[nodiscard]] registry::StepOutcome linear_comment_run(const registry::StepContext& context,
                                                       const Json& settings, const Json& input);
// Looks at the settings alone, with no request, and returns one sentence per problem; an empty
// list means none was found.
[[nodiscard]] std::vector<std::string> linear_comment_check(const Json& settings);
[[nodiscard]] std::optional<std::string> linear_comment_explanation(const store::Workflow& pipeline,
                                                                    std::string_view node_id);

}  // namespace talvick::pipelines::nodes::linear
