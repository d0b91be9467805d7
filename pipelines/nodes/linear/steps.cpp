/*
 * Linear issues are moved between workflow states, and commented on, through linear_graphql calls.
 * The mover reads an issue's state and places it among the chosen team's ordered states, or marks
 * it as outside that order when the issue belongs to another team, which scope_check turns into a
 * refusal. The comment step keeps a strict order: settings and text, dry-run exit, issue lookup,
 * workspace check, confirmation, and only then the mutation. Failures travel back as returned
 * values, and nothing is kept between calls.
 */
#include "pipelines/nodes/linear/steps.h"

#include <fmt/format.h>

#include "core/endpoints.h"
#include "core/text.h"
#include "core/unicode.h"
#include "pipelines/engine/host.h"
#include "pipelines/engine/invoke.h"
#include "pipelines/registry/gate.h"
#include "pipelines/store/template.h"

namespace talvick::pipelines::nodes::linear {
namespace {

using registry::StepFailed;
using registry::StepOutcome;
using registry::StepOutput;
using trackers::TrackerStatus;

// The pointer leads into `value` and is good only while that lives unchanged. A value that isn't
// an object gives nullptr, so lookups can be chained over an answer of unexpected shape; a member
// holding JSON null still gives a pointer.
const Json* member(const Json& value, std::string_view name) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(std::string(name));
  return it == value.end() ? nullptr : &*it;
}

// A missing member and one of another type look the same to the caller, while an empty string
// counts as present.
std::optional<std::string> text_member(const Json& value, std::string_view name) {
  const Json* m = member(value, name);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

// Returns a copy, so the result may outlive `value`. Null for a missing member can be passed
// straight back into these helpers, which then find nothing in it.
Json member_or_null(const Json& value, std::string_view name) {
  const Json* m = member(value, name);
  return m ? *m : Json(nullptr);
}

// Changes only A to Z, so the bytes of other UTF-8 characters stay whole and the locale plays no
// part.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The string from value_or is a temporary, so the trimmed text is copied out before the statement
// ends.
std::string trimmed_setting(const Json& settings, std::string_view key) {
  return std::string(core::trim_white_space(text_member(settings, key).value_or("")));
}

// For failures that running the same step again wouldn't cure, such as an empty comment or a
// missing account.
StepOutcome plain(std::string message) {
  return StepFailed{registry::not_retryable(std::move(message))};
}

std::string workspace_sentence(std::string_view link_workspace, std::string_view account_workspace) {
  return fmt::format(
      "That link is in the Linear workspace “{0}”, but this account is in “{1}”. Use an account "
      "in “{0}”.",
      link_workspace, account_workspace);
}

// Workflow states belong to one team, so "*" is refused just like an empty setting.
ApiOr<std::string> step_team(const Json& settings) {
  std::string team = trimmed_setting(settings, "team");
  if (team.empty() || team == "*")
    return std::unexpected(ApiError::plain("Choose a team in this step's settings.", 400));
  return team;
}

ApiOr<trackers::LinearIssueRef> reference(const std::string& item) {
  auto ref = trackers::read_linear_issue_ref(item);
  if (!ref)
    return std::unexpected(
        ApiError::plain("That isn't a Linear issue link or ID (such as ENG-123).", 400));
  return *ref;
}

}  // namespace

// Only the id is essential, since chosen people are matched by it. The name is the first non-empty
// one of `name` and `displayName`; with neither it keeps its default.
std::optional<LinearPerson> read_linear_person(const Json& user) {
  auto id = text_member(user, "id");
  if (!id) return std::nullopt;
  LinearPerson p;
  p.person.id = *id;
  auto name = text_member(user, "name");
  auto shown = text_member(user, "displayName");
  if (name && !name->empty()) p.person.name = *name;
  else if (shown && !shown->empty()) p.person.name = *shown;
  // An empty url is kept as an empty string, which is why the code using `link` tests for both
  // absent and empty.
  p.link = text_member(user, "url");
  return p;
}

std::string linear_issue_link(std::string_view workspace, std::string_view key) {
  return fmt::format("{}/{}/issue/{}", core::endpoints()->linear_web, workspace, key);
}

// The states come ordered from linear_team_states, and that order is kept in the result.
ApiOr<std::vector<TrackerStatus>> LinearStatusMover::list_statuses(PipelineHost& host,
                                                                   const std::string& account,
                                                                   const Json& settings) const {
  auto team = step_team(settings);
  if (!team) return std::unexpected(std::move(team.error()));
  auto states = linear_team_states(host, account, *team);
  if (!states) return std::unexpected(std::move(states.error()));
  std::vector<TrackerStatus> out;
  for (const LinearState& s : *states) out.push_back(tracker_status(s));
  return out;
}

// One query brings the issue and the account's workspace; a second request, for the team's states,
// is made only if the issue is in the chosen team. Checks run in order: reference, workspace,
// trash, team setting.
ApiOr<trackers::ItemStatus> LinearStatusMover::fetch_item(PipelineHost& host,
                                                          const std::string& account,
                                                          const std::string& item,
                                                          const Json& settings) const {
  auto ref = reference(item);
  if (!ref) return std::unexpected(std::move(ref.error()));
  auto data = linear_graphql(host, account, kIssueStateQuery, Json{{"id", ref->key}});
  if (!data) return std::unexpected(std::move(data.error()));
  std::optional<std::string> link;
  const Json* org = member(*data, "organization");
  // Only the account's side is lowercased, so the comparison below relies on the reference holding
  // its workspace in lower case.
  const std::string url_key = ascii_lower(org ? text_member(*org, "urlKey").value_or("") : "");
  // A bare ID such as ENG-123 names no workspace, so there is nothing to compare and the link
  // stays unset.
  if (!url_key.empty() && ref->workspace) {
    if (*ref->workspace != url_key)
      return std::unexpected(ApiError::plain(workspace_sentence(*ref->workspace, url_key), 400));
    link = linear_issue_link(*ref->workspace, ref->key);
  }
  const Json* issue = member(*data, "issue");
  const Json* trashed = issue ? member(*issue, "trashed") : nullptr;
  // An absent issue, one with `trashed` set to true and one without an id all end as 404; a null
  // `trashed` counts as not trashed.
  if (!issue || !issue->is_object() || (trashed && trashed->is_boolean() && trashed->get<bool>()) ||
      !text_member(*issue, "id"))
    return std::unexpected(ApiError::plain("That Linear issue is in the trash.", 404));
  const Json state = member_or_null(*issue, "state");
  const std::string state_id = text_member(state, "id").value_or("");
  const std::string state_name = text_member(state, "name").value_or(state_id);
  const Json* issue_team = member(*issue, "team");
  const auto team_id = issue_team ? text_member(*issue_team, "id") : std::nullopt;
  auto team = step_team(settings);
  if (!team) return std::unexpected(std::move(team.error()));
  // Stands when the issue's state isn't in the team's list: unordered, but still with the id and
  // name Linear gave.
  TrackerStatus current{false, 0, state_id, state_name};
  // An unset team_id never equals a string, so an issue without a readable team takes the other
  // branch.
  if (team_id == *team) {
    auto statuses = list_statuses(host, account, settings);
    if (!statuses) return std::unexpected(std::move(statuses.error()));
    if (auto found = trackers::find_status_by_id(*statuses, state_id)) current = *found;
  } else {
    // `ordered` together with kOutsideOrder is the exact pair scope_check looks for; change both
    // places together.
    current = TrackerStatus{true, trackers::kOutsideOrder, state_id, state_name};
  }
  return trackers::ItemStatus{std::move(current), std::move(link)};
}

// Costs the same requests as fetch_item and drops the link.
ApiOr<TrackerStatus> LinearStatusMover::fetch_state(PipelineHost& host, const std::string& account,
                                                    const std::string& item,
                                                    const Json& settings) const {
  auto fetched = fetch_item(host, account, item, settings);
  if (!fetched) return std::unexpected(std::move(fetched.error()));
  return std::move(fetched->status);
}

// Settings aren't needed here because `target` already carries the state's id. The team isn't
// compared again either, so that depends on scope_check having been asked first.
ApiOr<std::monostate> LinearStatusMover::move_item(PipelineHost& host, const std::string& account,
                                                   const std::string& item, const Json&,
                                                   const TrackerStatus& target) const {
  auto ref = reference(item);
  if (!ref) return std::unexpected(std::move(ref.error()));
  auto data = linear_graphql(host, account, kIssueUpdateMutation,
                             Json{{"id", ref->key}, {"state", target.id}});
  if (!data) return std::unexpected(std::move(data.error()));
  const Json* update = member(*data, "issueUpdate");
  const Json* success = update ? member(*update, "success") : nullptr;
  // Only a JSON true counts; a missing, null or text `success` is reported as a failed move.
  if (!success || *success != Json(true))
    return std::unexpected(ApiError::plain(
        fmt::format("Linear didn't move {} to {}.", ref->key, target.name), 400));
  return std::monostate{};
}

// The issue is looked for in this order: a Linear link in the input, if the task setting is empty
// and the input names no Linear task of its own; then whatever linear_issue_from_input finds.
std::expected<std::string, registry::StepError> LinearStatusMover::item_ref_from_input(
    const Json& settings, const Json& input) const {
  std::optional<trackers::LinearIssueRef> ref;
  if (trimmed_setting(settings, "task").empty() &&
      !trackers::input_task_for_service(input, "linear"))
    if (auto link = text_member(input, "link"))
      if (auto read = trackers::read_linear_issue_ref(*link); read && read->workspace) ref = read;
  if (!ref) {
    auto from_input = trackers::linear_issue_from_input(settings, "task", input);
    if (!from_input) return std::unexpected(std::move(from_input.error()));
    ref = std::move(*from_input);
  }
  // The full link is preferred because it keeps the workspace, which lets fetch_item refuse an
  // issue from another one. A bare key would lose that check.
  if (ref->workspace) return linear_issue_link(*ref->workspace, ref->key);
  return ref->key;
}

ApiOr<trackers::Verdict> LinearStatusMover::scope_check(PipelineHost&, const std::string&,
                                                        const std::string&, const Json&,
                                                        const TrackerStatus& current,
                                                        const TrackerStatus&) const {
  if (current.ordered && current.position == trackers::kOutsideOrder)
    return trackers::Verdict{"This issue is in another team, so Talvick left it."};
  return trackers::Verdict{};
}

// People without a link are skipped, not named. With one link L and the text "Done" the body is "L
// Done"; with no people it is just the text.
std::string linear_comment_body(std::string_view text, const std::vector<LinearPerson>& people) {
  std::string body;
  for (const LinearPerson& p : people)
    if (p.link && !p.link->empty()) body += *p.link + " ";
  body += text;
  return body;
}

StepOutcome linear_comment_run(const registry::StepContext& context, const Json& settings,
                               const Json& input) {
  if (!context.account || context.account->empty())
    return plain("Choose a Linear account in this step's settings.");
  const std::string account = *context.account;
  auto ref = trackers::linear_issue_from_input(settings, "issue", input);
  if (!ref) return StepFailed{std::move(ref.error())};
  // Rendered before the emptiness check, because a setting such as {{summary}} isn't empty itself
  // but can come out blank.
  const std::string text = store::render_template(text_member(settings, "text").value_or(""), input);
  const std::string_view trimmed = core::trim_white_space(text);
  if (trimmed.empty()) return plain("The comment is empty.");
  // Shown in the confirmation: the push's own text if the input has one, else the first 120
  // characters of the comment.
  const std::string detail =
      trackers::push_comment_text(input).value_or(core::truncate_chars(trimmed, 120));
  // Leaves before the first request, so a dry run reports a bad reference or an empty text but not
  // a missing issue.
  if (context.testing == registry::DryRun::Yes)
    return StepOutput{Json{{"dryRun", true}, {"wouldDo", {{"issue", ref->key}, {"text", text}}}}, {}};

  // The assignee is queried only when someone should be mentioned; absent, empty and "none" all
  // mean nobody.
  const auto mention = text_member(settings, "mention");
  const bool wants_mention = mention && !mention->empty() && *mention != "none";
  engine::PipelineHost& host = engine::pipeline_host(context);
  auto data = linear_graphql(host, account,
                             wants_mention ? kCommentIssueWithAssigneeQuery : kCommentIssueQuery,
                             Json{{"id", ref->key}});
  if (!data) {
    // A 404 gets a sentence naming the likely causes and isn't retried; other errors go through
    // step_error_from_api.
    if (data.error().status == 404)
      return plain(fmt::format(
          "There's no Linear issue {} this account can see. Check the ID, and that the API key "
          "isn't limited to other teams.",
          ref->key));
    return StepFailed{engine::step_error_from_api(std::move(data.error()))};
  }
  const Json issue = member_or_null(*data, "issue");
  std::vector<LinearPerson> people;
  if (wants_mention) {
    // Two lists are kept because mention_targets works on plain persons without links. Its choices
    // are matched back by id to find the links, and anyone without one is dropped.
    std::vector<trackers::TrackerPerson> assignees;
    std::vector<LinearPerson> read;
    if (auto p = read_linear_person(member_or_null(issue, "assignee"))) {
      assignees.push_back(p->person);
      read.push_back(*p);
    }
    for (const auto& chosen : trackers::mention_targets(*mention, assignees))
      for (const auto& p : read)
        if (p.person.id == chosen.id && p.link && !p.link->empty()) people.push_back(p);
  }
  // Done before the question is asked, so nobody is asked to confirm a comment that would then be
  // refused. It is skipped if either side has no workspace.
  const Json* org = member(*data, "organization");
  if (auto url_key = org ? text_member(*org, "urlKey") : std::nullopt) {
    const std::string lowered = ascii_lower(*url_key);
    if (ref->workspace && *ref->workspace != lowered)
      return plain(workspace_sentence(*ref->workspace, lowered));
  }
  // Both are needed: the id goes into the mutation, the identifier into the question and the
  // output.
  const auto issue_id = text_member(issue, "id");
  const auto identifier = text_member(issue, "identifier");
  if (!issue_id || !identifier)
    return plain(fmt::format("There's no Linear issue {} this account can see.", ref->key));

  registry::GateAsk ask;
  ask.confirm_default = registry::ConfirmDefault::Ask;
  ask.title = fmt::format("Post this comment on {} in Linear?", *identifier);
  ask.message = detail;
  ask.data = {{"issue", *identifier}, {"text", text}};
  // The lambda holds its own copy of the url, so the ask doesn't depend on `issue` staying alive.
  if (auto url = text_member(issue, "url"))
    ask.link = std::make_shared<const std::function<std::string(const Json&)>>(
        [link = *url](const Json&) { return link; });
  registry::GateContext gate{host, context.run, context.node_id, context.testing, {}};
  auto decided = registry::confirm_or_practice(gate, settings, std::move(ask));
  // Finished already carries the step's whole outcome, so nothing is posted.
  if (auto* finished = std::get_if<registry::Finished>(&decided)) return std::move(finished->outcome);
  // Read back from the decision instead of from `text`, so the posted comment is the one that was
  // agreed to. It can differ from the text checked earlier, hence the second blank check.
  const std::string posted =
      text_member(std::get<registry::Proceed>(decided).data(), "text").value_or("");
  if (core::trim_white_space(posted).empty()) return plain("The comment is empty.");

  // The mention links are added only now, so neither the question nor its data shows them.
  Json create = {{"input",
                  {{"issueId", *issue_id},
                   {"body", linear_comment_body(posted, people)},
                   {"doNotSubscribeToIssue", true}}}};
  auto made = linear_graphql(host, account, kCommentCreateMutation, std::move(create));
  if (!made) return StepFailed{engine::step_error_from_api(std::move(made.error()))};
  const Json result = member_or_null(*made, "commentCreate");
  if (member_or_null(result, "success") != Json(true)) return plain("Linear didn't add the comment.");
  const Json comment = member_or_null(result, "comment");
  // Runs only after Linear has confirmed the comment and returned its id.
  if (auto id = text_member(comment, "id")) trackers::remember_own_comment(host, "linear", account, *id);

  Json out = {{"commented", true},
              {"id", member_or_null(comment, "id")},
              {"url", member_or_null(comment, "url")},
              {"issue",
               {{"key", *identifier},
                {"title", member_or_null(issue, "title")},
                {"url", member_or_null(issue, "url")}}},
              {"service", "linear"}};
  // `mentioned` is present only when a mention was asked for. It may be shorter than `people`,
  // since those without a name are left out.
  if (wants_mention) {
    Json names = Json::array();
    for (const auto& p : people)
      if (!p.person.name.empty()) names.push_back(p.person.name);
    if (people.empty()) out["mentionNote"] = "No one is assigned, so no one was mentioned.";
    out["mentioned"] = std::move(names);
  }
  return StepOutput{std::move(out), {}};
}

// An empty issue is no problem, as the input can supply one. A value with "{{" is passed over
// because its real text is known only in a run.
std::vector<std::string> linear_comment_check(const Json& settings) {
  std::vector<std::string> problems;
  if (trimmed_setting(settings, "text").empty()) problems.push_back("Comment is empty");
  const std::string issue = trimmed_setting(settings, "issue");
  if (!issue.empty() && issue.find("{{") == std::string::npos &&
      !trackers::read_linear_issue_ref(issue))
    problems.push_back("Issue isn't a Linear issue link or ID");
  return problems;
}

// Gives nothing when no node has that id. Only the opening words depend on the settings; the rest
// is the same for every comment step.
std::optional<std::string> linear_comment_explanation(const store::Workflow& pipeline,
                                                      std::string_view node_id) {
  for (const store::Node& node : pipeline.nodes) {
    if (node.id != node_id) continue;
    const std::string first =
        !trimmed_setting(node.config, "issue").empty()
            ? "it comments on the issue in its Issue setting (a link or an ID such as ENG-123)"
            : "Issue is empty, so it comments on the issue a routed push run names, else a Linear "
              "issue from the step before";
    return first +
           "; a Linear personal API key doesn't expire, but it can be revoked: when Linear "
           "refuses it, the account says it needs a new key (Linear → Settings → Account → "
           "Security & access, pasted in Pipelines → Accounts); “There's no Linear issue … this "
           "account can see” means the ID is wrong or the key is limited to other teams; “isn't "
           "allowed to do that” means a key with chosen permissions lacks Read or Create "
           "comments; a link in another Linear workspace is refused; the comment doesn't "
           "subscribe you to the issue";
  }
  return std::nullopt;
}

}  // namespace talvick::pipelines::nodes::linear
