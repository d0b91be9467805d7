/*
 * Builds the Jira node types for the catalog and backs them with settings checks, trigger watchers
 * and option lists read live from Jira. The comment type is assembled here by hand, while the
 * triggers and the status type come from shared tracker builders that are given Jira's scope
 * settings and then adjusted. Choice settings name the source "jira" and a list;
 * add_jira_option_sources registers that source, and load_jira_options answers for it. Type ids
 * and list names are plain strings repeated between these parts, so they have to change together.
 */
#include "pipelines/nodes/jira/catalog.h"

#include <fmt/format.h>

#include <set>

#include "core/unicode.h"
#include "pipelines/engine/host.h"
#include "pipelines/engine/invoke.h"
#include "pipelines/nodes/jira/followup.h"
#include "pipelines/nodes/jira/steps.h"
#include "pipelines/registry/node_ops.h"
#include "pipelines/registry/schema.h"
#include "pipelines/trackers/followup.h"
#include "pipelines/trackers/followup_types.h"
#include "pipelines/trackers/readers.h"

namespace talvick::pipelines::nodes::jira {
namespace {

using registry::DataKind;
using registry::FieldKind;
using registry::NodeKind;
using registry::NodeType;
using registry::Port;

// Built on the first call and then shared, so the trigger types and the watchers work with the
// same tracker object.
const std::shared_ptr<const JiraFollowupTracker>& followup_tracker() {
  static const auto tracker = std::make_shared<const JiraFollowupTracker>();
  return tracker;
}

const std::shared_ptr<const JiraStatusMover>& status_mover() {
  static const auto mover = std::make_shared<const JiraStatusMover>();
  return mover;
}

// Describes a setting whose values are picked from a loaded list. `what` has to be one that
// load_jira_options handles: "projects", "statuses" or "sprints". `after` names the settings this
// one depends on; the sprint setting passes ["project"], and the loader looks the project up in
// request.parent.
Json jira_choice_property(std::string_view title, std::string_view what, Json after) {
  return {{"type", "string"},
          {"title", title},
          {"maxLength", 300},
          {"x-choices", {{"source", "jira"}, {"what", what}, {"after", std::move(after)}}}};
}

NodeType comment_type() {
  NodeType t = registry::new_node_type("jira.action.comment", "Add comment (Jira)", NodeKind::Action);
  t.description =
      "Adds a comment to a Jira Cloud issue you name by its link or key. On a Service Management issue it's an "
      "internal comment, never one customers see. Asks you first.";
  t.category = "jira";
  t.icon = "comment";
  t.summary = "{issue}";
  t.inputs = {Port{"in", "Data", DataKind::Any}};
  t.outputs = {Port{"out", "Done", DataKind::Json}};
  t.suggest_next = {"local.notify.desktop"};
  t.keywords = {"jira", "comment", "issue", "ticket", "note", "atlassian"};
  t.scopes = {"jira:api"};
  // The shared mention setting is reused with a description of its own, because a Jira issue has a
  // single assignee and both choices come to the same person.
  Json mention = trackers::add_mention_setting();
  mention["description"] =
      "Starts the comment with an @-mention of the issue's assignee (Jira has one, so both choices mention "
      "them). On a Service Management issue the name is only written out. With no one assigned, the comment "
      "goes out without one.";
  // A setting added here also belongs in "order" below and in `defaults`, since the three are kept
  // by hand.
  Json schema = {
      {"type", "object"},
      {"properties",
       {{"issue",
         {{"type", "string"},
          {"title", "Issue"},
          {"maxLength", 300},
          {"description",
           "A link, or a key such as ABC-123. Empty: the issue from the step before, such as one a commit "
           "message names."}}},
        {"text",
         {{"type", "string"},
          {"title", "Comment"},
          {"maxLength", 15000},
          {"format", "textarea"},
          {"description", "Posted as you, as plain text with its lines kept. Fields are filled in, e.g. {{summary}}."}}},
        {"mention", mention}}},
      {"order", {"issue", "text", "mention"}}};
  Json defaults = {{"issue", ""}, {"text", "{{summary}}"}, {"mention", "none"}};
  // Both helpers work on `schema` and `defaults`, so they have to run before the two are moved
  // into `t`; after that the locals no longer hold the settings.
  registry::add_confirm_practice_settings(schema, defaults, "Ask me before posting it",
                                          "Practice mode: log the comment, post nothing");
  registry::add_retries_setting(schema, defaults, 1);
  t.config_schema = std::move(schema);
  t.default_config = std::move(defaults);
  t.run_fn = jira_comment_run;
  t.check_fn = jira_comment_check;
  t.how_it_works_fn = jira_comment_explanation;
  using registry::output_field;
  t.output_fields = {
      output_field("commented", FieldKind::YesNo, "The comment was added", "true"),
      output_field("id", FieldKind::Text, "The comment's ID", "10042"),
      output_field("url", FieldKind::Link, "Opens the comment",
                   "https://your-team.atlassian.net/browse/KAN-1?focusedCommentId=10042", true),
      output_field("internal", FieldKind::YesNo, "Internal (Jira Service Management)", "false"),
      output_field("issue", FieldKind::Object, "The issue: key, title, url", "key: KAN-1, title: Fix login"),
      output_field("service", FieldKind::Text, "Where it went", "jira"),
      output_field("mentioned", FieldKind::List, "Names mentioned in the comment", "Zir Ruru", true),
      output_field("mentionNote", FieldKind::Text, "Why no one was mentioned (when asked to)",
                   "No one is assigned, so no one was mentioned.", true)};
  return t;
}

NodeType set_status_type() {
  trackers::ScopeSettings scope;
  // Each key listed here needs an entry of the same name in `properties` and in `defaults`.
  scope.keys = {"project"};
  Json project = jira_choice_property("Project", "projects", Json::array());
  project["needed"] = true;
  project["description"] = "The project whose statuses it moves issues between. Listed from the connected Jira account.";
  scope.properties = {{"project", project}};
  scope.defaults = {{"project", ""}};
  NodeType t = trackers::set_status_node_type(status_mover(), "jira.action.set_status", "Set status (Jira)", scope);
  // A reference into `t`, so the edits below land in the type itself. They count on the builder
  // having made "task" and "status": indexing a missing key would quietly create a property that
  // has nothing but a description.
  Json& props = t.config_schema["properties"];
  props["task"]["description"] =
      "The issue's link, or its key such as ABC-123; fields work. Empty: the issue from the step before. A push "
      "run routed to an issue moves that one.";
  props["status"]["description"] =
      "The status it moves the issue to, by a transition Jira offers from where it is. Listed from the "
      "connected Jira account.";
  t.icon = "jira";
  t.scopes = {"jira:api"};
  for (std::string_view k : {"atlassian", "ticket", "transition"}) t.keywords.push_back(k);
  // Set after the builder has run, so this check is the one the type ends up with.
  t.check_fn = jira_set_status_check;
  return t;
}

// Builds the follow-up triggers in one go from shared texts and a scope of project and sprint,
// then gives each of them Jira's icon, access scope, summary, keywords and settings check.
std::vector<NodeType> trigger_types() {
  trackers::ScopeSettings scope;
  scope.keys = {"project", "sprint"};
  Json project = jira_choice_property("Project", "projects", Json::array());
  project["needed"] = true;
  project["description"] = "The issues in this project. Listed from the connected Jira account.";
  Json sprint = jira_choice_property("Sprint", "sprints", Json::array({"project"}));
  // Names the choice that doesn't narrow by sprint. It is also the default, stored as "none".
  sprint["x-choices"]["all"] = "Whole project";
  sprint["description"] =
      "Whole project (the default): every open issue in it. Active sprints: only issues in a sprint that has "
      "started and isn't complete. Or one active or future sprint from the project's scrum boards.";
  scope.properties = {{"project", project}, {"sprint", sprint}};
  scope.defaults = {{"project", ""}, {"sprint", "none"}};
  trackers::FollowupTrackerTexts texts;
  // These three ids are repeated in add_jira_watchers, where each is paired with its kind. An id
  // changed in one place only would leave that trigger without its watcher.
  texts.done_type_id = "jira.trigger.done";
  texts.quiet_type_id = "jira.trigger.quiet";
  texts.past_due_type_id = "jira.trigger.past_due";
  texts.service_key = "jira";
  texts.noun = "issue";
  texts.scope_noun = "project";
  texts.display_name = "Jira";
  // The examples carry no labels and are told apart by position, so their order matters.
  texts.examples = {"10012",
                    "10013",
                    "https://your-team.atlassian.net/browse/KAN-12",
                    "https://your-team.atlassian.net/browse/KAN-13",
                    "Launch",
                    "In Progress",
                    "KAN-12",
                    "KAN-13"};
  std::vector<NodeType> types = trackers::build_followup_trigger_types(followup_tracker(), texts, scope);
  for (NodeType& t : types) {
    t.icon = "jira";
    t.scopes = {"jira:api"};
    t.summary = "{projectName}";
    for (std::string_view k : {"atlassian", "ticket", "sprint"}) t.keywords.push_back(k);
    t.check_fn = jira_followup_check;
  }
  return types;
}

// Reads a JSON number as an id. The library may hold a whole number as signed or unsigned, so both
// are accepted: 12 gives 12 either way, while -1, 1.5 and the string "12" give nothing.
std::optional<std::uint64_t> whole_id(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

}  // namespace

// Returns the problems to show, and an empty list means the settings pass. Watching a single issue
// needs just a link or key that parses, so the project isn't checked in that case. Otherwise the
// scope has to yield a JQL query, and failing that is reported as a missing project.
std::vector<std::string> jira_followup_check(const Json& settings) {
  auto target = trackers::followup_target(settings);
  if (target.one_task) {
    if (target.one_task->empty()) return {"Paste the link of the one to watch, or set Watch to every open one"};
    if (!trackers::parse_jira_issue_ref(*target.one_task)) return {"That isn't a Jira issue link or key"};
    return {};
  }
  if (!jira_scope_jql(settings)) return {"Choose a project"};
  return {};
}

void add_jira_watchers(engine::TriggerWatchers& watchers) {
  trackers::add_followup_watchers(watchers, followup_tracker(),
                                 {{"jira.trigger.quiet", trackers::FollowupKind::Quiet},
                                  {"jira.trigger.past_due", trackers::FollowupKind::PastDue},
                                  {"jira.trigger.done", trackers::FollowupKind::Done}});
}

// Collects both problems instead of stopping at the first, so a fresh step shows everything it
// still needs.
std::vector<std::string> jira_set_status_check(const Json& settings) {
  std::vector<std::string> problems;
  if (!read_project_key(settings)) problems.push_back("Choose a project");
  // The order of the tests matters: the const lookup needs the key to exist, and get_ref throws
  // when the value isn't a string. A status of white space alone counts as not chosen.
  const bool has_status = settings.is_object() && settings.contains("status") && settings["status"].is_string() &&
                          !core::trim_white_space(settings["status"].get_ref<const std::string&>()).empty();
  if (!has_status) problems.push_back("Choose the status");
  return problems;
}

std::vector<NodeType> jira_catalog() {
  using registry::LinkEntry;
  std::vector<NodeType> types;
  // The last list of each link entry holds the id of the type to add next, which chains
  // jira.provider to jira.account and that to jira.action.comment.
  types.push_back(registry::provider_entry(
      LinkEntry{"jira.provider", "Jira", "Groups your Jira Cloud accounts. Add an account after it.", "jira", "jira",
                {"jira", "atlassian", "issues", "tickets"}, {"jira.account"}},
      "jira"));
  types.push_back(registry::account_entry(
      LinkEntry{"jira.account", "Jira account",
                "One Jira Cloud site, through your email and an API token you paste. Add a step after it.", "jira",
                "jira", {"login", "token", "jira", "atlassian"}, {"jira.action.comment"}},
      Port{"account", "Jira", DataKind::Account}));
  types.push_back(comment_type());
  // The returned vector lives until the loop ends, so its elements can be moved out.
  for (NodeType& t : trigger_types()) types.push_back(std::move(t));
  types.push_back(set_status_type());
  return types;
}

// Answers one option list, chosen by request.what, through the account the step is connected to. A
// failed request fails the whole list, even when earlier pages had already given entries, and the
// error keeps Jira's message but takes the kind Other.
core::Result<std::vector<registry::CloudOption>> load_jira_options(engine::PipelineHost& host,
                                                                   const registry::OptionListRequest& request) {
  if (!request.account_id) return core::fail(core::ErrorKind::Other, "Connect this step to a Jira account first.");
  const std::string& account = *request.account_id;
  const auto call = [&](std::string path, engine::Pairs query) {
    engine::ApiRequest r = jira_request("GET", path);
    r.query = std::move(query);
    return engine::call_service_json(host, account, std::move(r));
  };
  // Tells whether to ask for another page. A missing "isLast" counts as true, and an empty page
  // ends the paging even when "isLast" is false, as there would be nothing further to gain.
  const auto more = [](const Json& answer) {
    return answer.is_object() && answer.value("isLast", Json(true)) == Json(false) && answer.contains("values") &&
           answer["values"].is_array() && !answer["values"].empty();
  };
  std::vector<registry::CloudOption> out;
  const auto project_it = request.parent.find("project");
  // A request without a chosen project gives an empty string, which the branches that need a
  // project turn into "Choose a project first."
  const std::string project_value = project_it == request.parent.end() ? std::string() : project_it->second;
  if (request.what == "projects") {
    // Five pages of 50 start at 0, 50, 100, 150 and 200, so the list stops at 250 projects however
    // many the site has.
    for (int page = 0; page < 5; ++page) {
      auto answer = call("rest/api/3/project/search", {{"maxResults", "50"}, {"startAt", std::to_string(page * 50)}});
      if (!answer) return core::fail(core::ErrorKind::Other, answer.error().message);
      if (answer->is_object() && answer->contains("values") && (*answer)["values"].is_array())
        for (const Json& p : (*answer)["values"])
          if (p.is_object() && p.contains("key") && p["key"].is_string()) {
            const std::string key = p["key"].get<std::string>();
            // The key is the stored value and the name is what people see, with the key standing
            // in when the name is missing or not a string. The type is tested first because
            // value() with a string default throws on another type.
            out.push_back({key, p.value("name", Json(key)).is_string() ? p.value("name", key) : key, std::nullopt});
          }
      if (!more(*answer)) break;
    }
    return out;
  }
  if (request.what == "statuses") {
    // read_project_key expects a settings object, so the bare value is wrapped in one. The project
    // is then read by the same rule as in jira_set_status_check.
    auto project = read_project_key(Json{{"project", project_value}});
    if (!project) return core::fail(core::ErrorKind::Other, "Choose a project first.");
    auto statuses = list_project_statuses(host, account, *project);
    if (!statuses) return core::fail(core::ErrorKind::Other, statuses.error().message);
    for (auto& s : *statuses)
      out.push_back({s.status.id, s.status.name,
                     s.category_name.empty() ? std::nullopt : std::optional<std::string>(s.category_name)});
    return out;
  }
  if (request.what == "sprints") {
    if (project_value.empty()) return core::fail(core::ErrorKind::Other, "Choose a project first.");
    // Added before any request, so this choice comes first and is there even when the project has
    // no scrum board. The entries below use numeric ids, so none can clash with "active".
    out.push_back({"active", "Active sprints", std::nullopt});
    auto boards = call("rest/agile/1.0/board", {{"projectKeyOrId", project_value}, {"type", "scrum"}, {"maxResults", "50"}});
    if (!boards) return core::fail(core::ErrorKind::Other, boards.error().message);
    // Sprint ids already listed. The same sprint can turn up on more than one board: if boards 1
    // and 2 both return sprint 7, the second insert fails and it is listed once.
    std::set<std::uint64_t> seen;
    if (boards->is_object() && boards->contains("values") && (*boards)["values"].is_array())
      for (const Json& board : (*boards)["values"]) {
        auto board_id = board.is_object() && board.contains("id") ? whole_id(board["id"]) : std::nullopt;
        // A board without a usable id is skipped, since its id is part of the path for its
        // sprints.
        if (!board_id) continue;
        // The page limit applies to each board separately. With 50 boards of five pages each, this
        // comes to 251 requests, counting the one for the boards.
        for (int page = 0; page < 5; ++page) {
          auto sprints = call(fmt::format("rest/agile/1.0/board/{}/sprint", *board_id),
                              {{"state", "active,future"}, {"maxResults", "50"}, {"startAt", std::to_string(page * 50)}});
          if (!sprints) return core::fail(core::ErrorKind::Other, sprints.error().message);
          if (sprints->is_object() && sprints->contains("values") && (*sprints)["values"].is_array())
            for (const Json& s : (*sprints)["values"]) {
              auto id = s.is_object() && s.contains("id") ? whole_id(s["id"]) : std::nullopt;
              if (!id || !seen.insert(*id).second) continue;
              const std::string name = s.value("name", Json("")).is_string() ? s.value("name", std::string()) : "";
              // The request asks for active and future sprints only, so whatever isn't active is
              // labelled "next", as in "Sprint 4 (active)" and "Sprint 5 (next)".
              const bool active = s.value("state", Json("")) == Json("active");
              out.push_back({std::to_string(*id), fmt::format("{} ({})", name, active ? "active" : "next"), std::nullopt});
            }
          if (!more(*sprints)) break;
        }
      }
    return out;
  }
  return core::fail(core::ErrorKind::Other, fmt::format("Jira has no {} to choose.", request.what));
}

// Without a host there is nothing to send requests through, so no source is registered. The lambda
// keeps its own copy of the host pointer and doesn't refer back to `pipelines`. Each call appends,
// so calling this twice would register the source twice.
void add_jira_option_sources(engine::Pipelines& pipelines) {
  if (!pipelines.host) return;
  pipelines.option_sources.push_back({"jira", [host = pipelines.host](const registry::OptionListRequest& r) {
                                        return load_jira_options(*host, r);
                                      }});
}

}  // namespace talvick::pipelines::nodes::jira
