/*
 * Moves Jira issues between statuses and posts comments on them. Both jobs reduce a link or key to
 * a parsed issue key before it enters a request path, send their requests through the host's
 * account_call, and compare the site in the link with the site named in the answer's headers. The
 * mover reads the status, checks that a transition exists, then looks the transition up again to
 * make the move. The comment step reads the issue first, passes the text through a confirmation
 * gate, and posts what the gate hands back.
 */
#include "pipelines/nodes/jira/steps.h"

#include <fmt/format.h>

#include "core/endpoints.h"
#include "core/text.h"
#include "core/unicode.h"
#include "core/url.h"
#include "pipelines/engine/host.h"
#include "pipelines/engine/invoke.h"
#include "pipelines/nodes/jira/adf.h"
#include "pipelines/registry/gate.h"
#include "pipelines/store/template.h"

namespace talvick::pipelines::nodes::jira {
namespace {

using registry::StepFailed;
using registry::StepOutcome;
using registry::StepOutput;

// The pointer leads into the given value, so it holds only as long as that value lives unchanged.
// A non-object and a missing name both give null.
const Json* member(const Json& value, std::string_view name) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(std::string(name));
  return it == value.end() ? nullptr : &*it;
}

// Returns a copy. A path that breaks off gives JSON null, so callers can't tell a missing field
// from an explicit null.
Json at(const Json& value, std::initializer_list<std::string_view> path) {
  const Json* v = &value;
  for (auto name : path) {
    v = member(*v, name);
    if (!v) return nullptr;
  }
  return *v;
}

// Doesn't convert: a number at the path counts as absent, as a missing field does.
std::optional<std::string> text_at(const Json& value, std::initializer_list<std::string_view> path) {
  Json v = at(value, path);
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

// The copy into a std::string is needed because the trimmed view points into a temporary that is
// gone after this statement.
std::string trimmed_setting(const Json& settings, std::string_view key) {
  return std::string(core::trim_white_space(text_at(settings, {key}).value_or("")));
}

// For failures that a second attempt with the same settings and input wouldn't cure.
StepOutcome plain(std::string message) { return StepFailed{registry::not_retryable(std::move(message))}; }

constexpr std::string_view kNotAReference = "That isn't a Jira issue link or key (such as ABC-123).";

// Items travel as text, a link or a bare key, so each mover method that needs the key parses it
// again here. The request paths are built from the parsed key, not from the raw item.
ApiOr<JiraIssueRef> reference(const std::string& item) {
  auto ref = trackers::parse_jira_issue_ref(item);
  if (!ref) return std::unexpected(ApiError::plain(std::string(kNotAReference), 400));
  return *ref;
}

std::string site_sentence(std::string_view link_site, std::string_view account_site) {
  return fmt::format(
      "That link is on {0}, but this Jira account is on {1}. Use an account on {0}, or a link on {1}.",
      link_site, account_site);
}

// One sentence covers a wrong key and a missing permission, since Jira answers 404 for both.
std::string unseen_issue(std::string_view key) {
  return fmt::format(
      "There's no Jira issue {} this account can see. Check the key, and that the account can browse its "
      "project.",
      key);
}

// The link is set only when the item itself named a site and the answer confirmed it.
struct FetchedIssue {
  TrackerStatus status;
  std::optional<std::string> link;
};

// Reads the issue's status and marks it when the issue belongs to another project than the one in
// the settings. The project is requested along with the status for that comparison.
ApiOr<FetchedIssue> fetch_issue_status(PipelineHost& host, const std::string& account,
                                       const std::string& item, const Json& settings) {
  auto ref = reference(item);
  if (!ref) return std::unexpected(std::move(ref.error()));
  engine::ApiRequest request = jira_request("GET", "rest/api/3/issue/" + ref->key);
  request.query = {{"fields", "status,project"}};
  auto answer = host.account_call(account, std::move(request));
  if (!answer) {
    if (answer.error().status == 404) {
      ApiError e = ApiError::plain(unseen_issue(ref->key), 404);
      // The message is replaced by a clearer one, but Jira's own body stays with the error.
      e.body = std::move(answer.error().body);
      return std::unexpected(std::move(e));
    }
    return std::unexpected(std::move(answer.error()));
  }
  std::optional<std::string> link;
  const auto site = jira_site_of_answer(answer->headers);
  // A bare key names no site, so there is nothing to compare and it is looked up on the account's
  // own site.
  if (ref->site && site) {
    if (*ref->site != *site) return std::unexpected(ApiError::plain(site_sentence(*ref->site, *site), 400));
    link = trackers::issue_page_link(*site, ref->key);
  }
  auto status = read_jira_status(at(answer->body, {"fields", "status"}));
  if (!status)
    return std::unexpected(ApiError::plain(fmt::format("Jira didn't say what status {} has.", ref->key), 400));
  auto project = read_project_key(settings);
  if (!project) return std::unexpected(ApiError::plain("Choose a project in this step's settings.", 400));
  // A missing project key also compares as different, so an issue whose project is unknown is
  // treated as outside.
  if (text_at(answer->body, {"fields", "project", "key"}) != *project) {
    // Both fields are set together because scope_check recognises an outside issue by the pair; an
    // unordered status with this position would pass its test.
    status->ordered = true;
    status->position = trackers::kOutsideOrder;
  }
  return FetchedIssue{std::move(*status), std::move(link)};
}

}  // namespace

// The account id is required, the display name is not. JSON null, as for an unassigned issue,
// gives no person.
std::optional<trackers::TrackerPerson> jira_person(const Json& user) {
  auto id = text_at(user, {"accountId"});
  if (!id) return std::nullopt;
  return trackers::TrackerPerson{*id, text_at(user, {"displayName"}).value_or(""), std::nullopt};
}

// Drops the category names and keeps the order in which the statuses were received.
ApiOr<std::vector<TrackerStatus>> JiraStatusMover::list_statuses(PipelineHost& host, const std::string& account,
                                                                 const Json& settings) const {
  auto project = read_project_key(settings);
  if (!project) return std::unexpected(ApiError::plain("Choose a project in this step's settings.", 400));
  auto statuses = list_project_statuses(host, account, *project);
  if (!statuses) return std::unexpected(std::move(statuses.error()));
  std::vector<TrackerStatus> out;
  for (auto& s : *statuses) out.push_back(std::move(s.status));
  return out;
}

ApiOr<trackers::ItemStatus> JiraStatusMover::fetch_item(PipelineHost& host, const std::string& account,
                                                        const std::string& item, const Json& settings) const {
  auto fetched = fetch_issue_status(host, account, item, settings);
  if (!fetched) return std::unexpected(std::move(fetched.error()));
  return trackers::ItemStatus{std::move(fetched->status), std::move(fetched->link)};
}

// The same request as fetch_item, with the link thrown away.
ApiOr<TrackerStatus> JiraStatusMover::fetch_state(PipelineHost& host, const std::string& account,
                                                  const std::string& item, const Json& settings) const {
  auto fetched = fetch_issue_status(host, account, item, settings);
  if (!fetched) return std::unexpected(std::move(fetched.error()));
  return std::move(fetched->status);
}

// A verdict with text gives the reason for leaving the issue alone; an error means that Jira
// couldn't be asked. The outside test comes first because it needs no request.
ApiOr<trackers::Verdict> JiraStatusMover::scope_check(PipelineHost& host, const std::string& account,
                                                      const std::string& item, const Json&,
                                                      const TrackerStatus& current,
                                                      const TrackerStatus& target) const {
  if (current.ordered && current.position == trackers::kOutsideOrder)
    return trackers::Verdict{"This issue is in another project, so Talvick left it."};
  auto ref = reference(item);
  if (!ref) return std::unexpected(std::move(ref.error()));
  auto transition = find_transition_to(host, account, ref->key, target.id);
  if (!transition) return std::unexpected(std::move(transition.error()));
  // Two layers: the outer result says whether the lookup worked, the inner optional whether a
  // transition exists. Jira changes a status by a transition, so without a direct one the move
  // can't be made.
  if (!*transition)
    return trackers::Verdict{fmt::format("Jira doesn't offer a move from {} straight to {}, so Talvick left it.",
                                         current.name, target.name)};
  return trackers::Verdict{};
}

// Looks the transition up afresh instead of relying on scope_check, since the issue may have moved
// in between and the transitions on offer depend on its current status.
ApiOr<std::monostate> JiraStatusMover::move_item(PipelineHost& host, const std::string& account,
                                                 const std::string& item, const Json&,
                                                 const TrackerStatus& target) const {
  auto ref = reference(item);
  if (!ref) return std::unexpected(std::move(ref.error()));
  auto transition = find_transition_to(host, account, ref->key, target.id);
  if (!transition) return std::unexpected(std::move(transition.error()));
  if (!*transition)
    return std::unexpected(ApiError::plain(
        fmt::format("Jira no longer offers a move from where {} is now straight to {}.", ref->key, target.name),
        400));
  engine::ApiRequest post = jira_request("POST", "rest/api/3/issue/" + ref->key + "/transitions");
  post.body = engine::JsonBody{Json{{"transition", {{"id", **transition}}}}};
  auto answer = host.account_call(account, std::move(post));
  if (!answer) return std::unexpected(std::move(answer.error()));
  return std::monostate{};
}

// Without a setting or a routed Jira task, the input's own link is tried first, and it counts only
// if it names a site. Otherwise find_jira_issue decides and supplies the error.
std::expected<std::string, registry::StepError> JiraStatusMover::item_ref_from_input(const Json& settings,
                                                                                     const Json& input) const {
  std::optional<JiraIssueRef> ref;
  if (trimmed_setting(settings, "task").empty() && !trackers::input_task_for_service(input, "jira"))
    if (auto link = text_at(input, {"link"}))
      if (auto read = trackers::parse_jira_issue_ref(*link); read && read->site) ref = read;
  if (!ref) {
    auto found = find_jira_issue(settings, "task", input);
    if (!found) return std::unexpected(std::move(found.error()));
    ref = std::move(*found);
  }
  // Returning the full link keeps the site, so fetch_issue_status can compare it later; a bare key
  // would lose it.
  if (ref->site) return trackers::issue_page_link(*ref->site, ref->key);
  return ref->key;
}

// Status 413 is read as the issue's comment limit. That and 404 are final; other errors go to the
// general mapping.
registry::StepError jira_comment_error(ApiError error, std::string_view key) {
  if (error.status == 413)
    return registry::not_retryable(fmt::format("{} has as many comments as Jira allows on one issue.", key));
  if (error.status == 404) return registry::not_retryable(unseen_issue(key));
  return engine::step_error_from_api(std::move(error));
}

// The order matters: checks that need no request come first, then the dry-run exit, the read, the
// gate and at last the post.
StepOutcome jira_comment_run(const registry::StepContext& context, const Json& settings, const Json& input) {
  if (!context.account || context.account->empty()) return plain("Choose a Jira account in this step's settings.");
  const std::string account = *context.account;
  auto ref = find_jira_issue(settings, "issue", input);
  if (!ref) return StepFailed{std::move(ref.error())};
  const std::string text = store::render_template(text_at(settings, {"text"}).value_or(""), input);
  // A view into text, used for the empty check and the preview; the comment itself keeps its
  // surrounding white space.
  const std::string_view trimmed = core::trim_white_space(text);
  if (trimmed.empty()) return plain("The comment is empty.");
  const std::string shown = trackers::push_comment_text(input).value_or(core::truncate_chars(trimmed, 120));
  // Leaves before the first request, so a dry run reports the issue and text without contacting
  // Jira.
  if (context.testing == registry::DryRun::Yes)
    return StepOutput{Json{{"dryRun", true}, {"wouldDo", {{"issue", ref->key}, {"text", text}}}}, {}};

  const std::string mention = text_at(settings, {"mention"}).value_or("");
  const bool wants_mention = !mention.empty() && mention != "none";
  engine::PipelineHost& host = engine::pipeline_host(context);
  engine::ApiRequest get = jira_request("GET", "rest/api/3/issue/" + ref->key);
  // The assignee is requested only for a mention. Without it the lookup below finds null and the
  // list of assignees stays empty.
  get.query = {{"fields", wants_mention ? "summary,project,assignee" : "summary,project"}};
  auto answer = host.account_call(account, std::move(get));
  if (!answer) return StepFailed{jira_comment_error(std::move(answer.error()), ref->key)};
  std::vector<trackers::TrackerPerson> assignees;
  if (auto p = jira_person(at(answer->body, {"fields", "assignee"}))) assignees.push_back(*p);
  const std::vector<trackers::TrackerPerson> people = trackers::mention_targets(mention, assignees);
  const auto site = jira_site_of_answer(answer->headers);
  if (ref->site && site && *ref->site != *site) return plain(site_sentence(*ref->site, *site));
  // A key from the answer reaches a path only when it reads as a key.
  std::string key = ref->key;
  // The answered key can differ from the requested one, for instance after an issue moved to
  // another project. An unreadable one leaves the requested key in place.
  if (auto answered = text_at(answer->body, {"key"}))
    if (auto parsed = trackers::parse_issue_key(*answered)) key = *parsed;
  const std::string title = text_at(answer->body, {"fields", "summary"}).value_or("");
  // Decides both the wording of the question and the endpoint used for posting.
  const bool internal = text_at(answer->body, {"fields", "project", "projectTypeKey"}) == "service_desk";
  const std::optional<std::string> link =
      site ? std::optional<std::string>(trackers::issue_page_link(*site, key)) : std::nullopt;

  registry::GateAsk ask;
  ask.confirm_default = registry::ConfirmDefault::Ask;
  ask.title = internal ? fmt::format("Post this internal comment on {} in Jira?", key)
                       : fmt::format("Post this comment on {} in Jira?", key);
  ask.message = shown;
  // The message may be a shortened preview, so the full text travels in the data, from which it is
  // read back after the gate.
  ask.data = {{"issue", key}, {"text", text}};
  // The lambda owns a copy of the link, so it doesn't depend on this function's local variable.
  if (link)
    ask.link = std::make_shared<const std::function<std::string(const Json&)>>([l = *link](const Json&) { return l; });
  registry::GateContext gate{host, context.run, context.node_id, context.testing, {}};
  auto decided = registry::confirm_or_practice(gate, settings, std::move(ask));
  if (auto* finished = std::get_if<registry::Finished>(&decided)) return std::move(finished->outcome);
  // Posts the text from the gate's data, not the one rendered above, and therefore repeats the
  // empty check.
  const std::string posted = text_at(std::get<registry::Proceed>(decided).data(), {"text"}).value_or("");
  if (core::trim_white_space(posted).empty()) return plain("The comment is empty.");

  engine::ApiResult made;
  if (internal) {
    engine::ApiRequest post = jira_request("POST", "rest/servicedeskapi/request/" + key + "/comment");
    // Internal: customers of the request never see it.
    post.body = engine::JsonBody{Json{{"body", jira_plain_comment(posted, people)}, {"public", false}}};
    made = host.account_call(account, std::move(post));
    // The issue was just read successfully, so this 404 gets its own explanation. The step ends
    // here instead of trying the ordinary endpoint, whose body below carries no internal mark.
    if (!made && made.error().status == 404)
      return plain(fmt::format(
          "{} is a Service Management issue without a request type, so Talvick can't post an internal comment "
          "on it. Nothing was posted.",
          key));
  } else {
    engine::ApiRequest post = jira_request("POST", "rest/api/3/issue/" + key + "/comment");
    // Mentions are added after the Markdown conversion, as parts of the document rather than as
    // text.
    const Adf document = add_adf_mentions(markdown_to_adf(posted), people);
    post.body = engine::JsonBody{Json{{"body", Json::parse(document.dump())}}};
    made = host.account_call(account, std::move(post));
  }
  if (!made) return StepFailed{jira_comment_error(std::move(made.error()), key)};
  const Json id_value = at(made->body, {"id"});
  // Accepts a string or an integer, so 10023 and "10023" both give "10023". Anything else leaves
  // the id empty, and then it isn't remembered below.
  std::string id;
  if (id_value.is_string()) id = id_value.get<std::string>();
  else if (id_value.is_number_integer()) id = id_value.dump();
  if (!id.empty()) trackers::remember_own_comment(host, "jira", account, id);

  // The links are null when the answer named no site, because the key alone doesn't give an
  // address.
  Json out = {{"commented", true},
              {"id", id},
              {"url", link ? Json(*link + "?focusedCommentId=" + id) : Json(nullptr)},
              {"internal", internal},
              {"issue", {{"key", key}, {"title", title}, {"url", link ? Json(*link) : Json(nullptr)}}},
              {"service", "jira"}};
  if (wants_mention) {
    Json names = Json::array();
    for (const auto& p : people)
      if (!p.name.empty()) names.push_back(p.name);
    out["mentioned"] = std::move(names);
    if (people.empty()) out["mentionNote"] = "No one is assigned, so no one was mentioned.";
  }
  return StepOutput{std::move(out), {}};
}

// Checks the settings as written, before any input exists. An Issue with "{{" is a template whose
// value isn't known yet, so it passes; an empty one passes too, because the step then takes the
// issue from its input.
std::vector<std::string> jira_comment_check(const Json& settings) {
  std::vector<std::string> problems;
  if (trimmed_setting(settings, "text").empty()) problems.push_back("Comment is empty");
  const std::string issue = trimmed_setting(settings, "issue");
  if (!issue.empty() && issue.find("{{") == std::string::npos && !trackers::parse_jira_issue_ref(issue))
    problems.push_back("Issue isn't a Jira issue link or key");
  return problems;
}

// Only the opening clause depends on the node's settings. An unknown node id gives no explanation.
std::optional<std::string> jira_comment_explanation(const store::Workflow& pipeline, std::string_view node_id) {
  for (const store::Node& node : pipeline.nodes) {
    if (node.id != node_id) continue;
    const std::string first =
        !trimmed_setting(node.config, "issue").empty()
            ? "it comments on the issue in its Issue setting (a link or a key such as ABC-123)"
            : "Issue is empty, so it comments on the issue a routed push run names, else a Jira issue from the "
              "step before";
    // If the configured address can't be parsed, the text falls back to the public Atlassian host.
    auto account_site = core::parse_url(core::endpoints()->atlassian_account);
    return fmt::format(
        "{}; Jira Cloud only (….{}), Jira Server and Data Center aren't supported; Atlassian API tokens expire "
        "(1 to 365 days after they're made, a year by default) and Talvick can't renew one: when Jira refuses "
        "the token, the account says it needs a new token and every Jira step fails until a new one is made at "
        "{} → Security → API tokens and pasted in Pipelines → Accounts (Talvick never tries a refused token "
        "again, because repeated refusals make Jira ask for a CAPTCHA in the browser); “There's no Jira issue … "
        "this account can see” means the key is wrong or the account can't browse that project (Jira answers "
        "the same for both); “scopes don't allow that” means a scoped token lacks read:jira-user, read:jira-work "
        "or write:jira-work; on a Service Management issue the comment is internal",
        first, core::endpoints()->jira_cloud_domain,
        account_site ? account_site->host_name() : std::string("id.atlassian.com"));
  }
  return std::nullopt;
}

}  // namespace talvick::pipelines::nodes::jira
