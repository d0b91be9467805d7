/*
 * Builds Linear's node entries for the pipeline editor and wires up what they need at run time.
 * Each entry pairs a JSON settings schema with matching defaults and, for the steps and triggers,
 * a check function; the follow-up triggers and the status step come from shared tracker builders
 * and are then given Linear's wording. The type ids, the setting keys and the list names are plain
 * strings repeated in several functions here, so a change to one has to be made in all of them.
 * When a form needs a list, the request arrives at load_linear_options through the source
 * registered by add_linear_option_sources, and paged_options or linear_team_states fetches it.
 */
#include "pipelines/nodes/linear/catalog.h"

#include <fmt/format.h>

#include "core/endpoints.h"
#include "core/unicode.h"
#include "pipelines/engine/host.h"
#include "pipelines/nodes/linear/followup.h"
#include "pipelines/nodes/linear/linear.h"
#include "pipelines/nodes/linear/steps.h"
#include "pipelines/registry/node_ops.h"
#include "pipelines/registry/schema.h"
#include "pipelines/trackers/followup_types.h"
#include "pipelines/trackers/readers.h"

namespace talvick::pipelines::nodes::linear {
namespace {

using registry::DataKind;
using registry::FieldKind;
using registry::NodeKind;
using registry::NodeType;
using registry::Port;

// One tracker for the whole process, created on the first call. The trigger entries and the
// watchers both take it from here, so they share the same instance; it is const, and calls for
// different accounts can go through it.
const std::shared_ptr<const LinearFollowupTracker>& followup_tracker() {
  static const auto tracker = std::make_shared<const LinearFollowupTracker>();
  return tracker;
}
const std::shared_ptr<const LinearStatusMover>& status_mover() {
  static const auto mover = std::make_shared<const LinearStatusMover>();
  return mover;
}

// The setting's value is a string picked from a list loaded on demand. "source" must equal the
// name registered in add_linear_option_sources, and what must be a name load_linear_options
// answers, or the list comes back as an error. after lists the settings that have to be chosen
// first: projects pass ["team"], because their query needs a team id.
Json linear_choice_setting(std::string_view title, std::string_view what, Json after) {
  return {{"type", "string"},
          {"title", title},
          {"maxLength", 300},
          {"x-choices", {{"source", "linear"}, {"what", what}, {"after", std::move(after)}}}};
}

// Reads a setting without throwing: settings that aren't an object, a missing key and a value that
// isn't a string all give an empty string, just as blank text does. Callers therefore need only
// one empty check.
std::string trimmed(const Json& settings, std::string_view key) {
  if (!settings.is_object()) return {};
  auto it = settings.find(std::string(key));
  if (it == settings.end() || !it->is_string()) return {};
  return std::string(core::trim_white_space(it->get_ref<const std::string&>()));
}

// The schema and the defaults are built side by side as local values, extended by the registry
// helpers, and moved into the entry last. The run, check and explanation functions are the ones
// from the comment step itself.
NodeType comment_type() {
  NodeType t = registry::new_node_type("linear.action.comment", "Add comment (Linear)", NodeKind::Action);
  t.description =
      "Adds a comment to a Linear issue you name by its link or ID. It doesn't subscribe you to the issue. "
      "Asks you first.";
  t.category = "linear";
  t.icon = "comment";
  t.summary = "{issue}";
  t.inputs = {Port{"in", "Data", DataKind::Any}};
  t.outputs = {Port{"out", "Done", DataKind::Json}};
  t.suggest_next = {"local.notify.desktop"};
  t.keywords = {"linear", "comment", "issue", "ticket", "note"};
  t.scopes = {"linear:api"};
  // The mention setting is shared between trackers; only its description is replaced, because a
  // Linear issue has a single assignee and the general wording wouldn't fit.
  Json mention = trackers::add_mention_setting();
  mention["description"] =
      "Starts the comment with a link to the assignee's Linear profile, which Linear shows as a mention (an "
      "issue has one assignee, so both choices mention them). Whether Linear notifies them of a mention made "
      "this way isn't confirmed. With no one assigned, the comment goes out without one.";
  Json schema = {
      {"type", "object"},
      {"properties",
       {{"issue",
         {{"type", "string"},
          {"title", "Issue"},
          {"maxLength", 300},
          {"description",
           "A link, or an ID such as ENG-123. Empty: the issue from the step before, such as one a commit "
           "message names."}}},
        {"text",
         {{"type", "string"},
          {"title", "Comment"},
          {"maxLength", 15000},
          {"format", "textarea"},
          {"description", "Posted as you; Linear's Markdown works. Fields are filled in, e.g. {{summary}}."}}},
        {"mention", mention}}},
      {"order", {"issue", "text", "mention"}}};
  // Each default has to satisfy the schema above. An empty issue is allowed on purpose: it means
  // the issue handed over by the step before.
  Json defaults = {{"issue", ""}, {"text", "{{summary}}"}, {"mention", "none"}};
  // Both helpers write into schema and defaults together, adding confirm, practice and retries
  // with the values true, false and 1. They have to run before the two are moved into the entry
  // below.
  registry::add_confirm_practice_settings(schema, defaults, "Ask me before posting it",
                                          "Practice mode: log the comment, post nothing");
  registry::add_retries_setting(schema, defaults, 1);
  t.config_schema = std::move(schema);
  t.default_config = std::move(defaults);
  t.run_fn = linear_comment_run;
  t.check_fn = linear_comment_check;
  t.how_it_works_fn = linear_comment_explanation;
  t.link_field = "url";
  using registry::output_field;
  // The example link follows the configured web address instead of a fixed one, so it is put
  // together at run time and passed through intern_text, unlike the literal examples around it.
  const std::string web = core::endpoints()->linear_web;
  t.output_fields = {
      output_field("commented", FieldKind::YesNo, "The comment was added", "true"),
      output_field("id", FieldKind::Text, "The comment's ID", "6f1c2a9e-…"),
      output_field("url", FieldKind::Link, "Opens the comment",
                   registry::intern_text(web + "/acme/issue/TAL-1#comment-6f1c2a9e")),
      output_field("issue", FieldKind::Object, "The issue: key, title, url", "key: TAL-1, title: Fix login"),
      output_field("service", FieldKind::Text, "Where it went", "linear"),
      output_field("mentioned", FieldKind::List, "Names mentioned in the comment", "Zir Ruru", true),
      output_field("mentionNote", FieldKind::Text, "Why no one was mentioned (when asked to)",
                   "No one is assigned, so no one was mentioned.", true)};
  return t;
}

// Returns the three follow-up triggers first and the status step last. linear_catalog appends them
// in this order, and the order is part of what the catalog promises.
std::vector<NodeType> tracker_types() {
  trackers::ScopeSettings scope;
  // The keys, the properties and the defaults below describe the same three settings and have to
  // stay in step: a key added to one belongs in the other two.
  scope.keys = {"team", "project", "cycle"};
  Json team = linear_choice_setting("Team", "teams", Json::array());
  team["needed"] = true;
  team["description"] = "The issues in this team. Listed from the connected Linear account.";
  // Depends on the team setting, since projects are listed per team: load_linear_options refuses
  // to list them until a team is chosen.
  Json project = linear_choice_setting("Project", "projects", Json::array({"team"}));
  // Adds a choice for no particular project. LinearFollowupTracker::scope_kind treats an empty
  // project and "*" alike, so either one leaves the whole team in scope.
  project["x-choices"]["all"] = "Whole team";
  project["description"] = "Only the issues in this project, or Whole team (empty is the same).";
  // A fixed pair of values, so no list is loaded from Linear. scope_kind looks for exactly
  // "current"; "none" leaves the scope at the team or project.
  Json cycle = {{"type", "string"},
                {"title", "Cycle"},
                {"description",
                 "Any cycle: every open issue, in a cycle or not. Current cycle only: only issues in the team's "
                 "active cycle."},
                {"enum", {"none", "current"}},
                {"enumLabels", {"Any cycle", "Current cycle only"}}};
  scope.properties = {{"team", team}, {"project", project}, {"cycle", cycle}};
  scope.defaults = {{"team", ""}, {"project", ""}, {"cycle", "none"}};

  const std::string web = core::endpoints()->linear_web;
  trackers::FollowupTrackerTexts texts;
  // These three ids must be the same strings that add_linear_watchers registers, otherwise a
  // trigger would appear in the catalog with no watcher behind it.
  texts.done_type_id = "linear.trigger.done";
  texts.quiet_type_id = "linear.trigger.quiet";
  texts.past_due_type_id = "linear.trigger.past_due";
  texts.service_key = "linear";
  texts.noun = "issue";
  texts.scope_noun = "team";
  texts.display_name = "Linear";
  texts.examples = {"9cfb482a-81e3-4154-b5b9-2c805e70a02d",
                    "3f2e1d0c-9b8a-4c7d-8e6f-5a4b3c2d1e0f",
                    registry::intern_text(web + "/acme/issue/ENG-12/send-the-launch-email"),
                    registry::intern_text(web + "/acme/issue/ENG-13/book-the-venue"),
                    "Engineering",
                    "In Progress",
                    "ENG-12",
                    "ENG-13"};
  std::vector<NodeType> types = trackers::build_followup_trigger_types(followup_tracker(), texts, scope);
  // The builder's entries aren't specific to Linear, so this pass completes them. Icon, scopes,
  // summary and check are overwritten, while the keywords are added to those the builder already
  // set.
  for (NodeType& t : types) {
    t.icon = "linear";
    t.scopes = {"linear:api"};
    t.summary = "{teamName}";
    for (std::string_view k : {"ticket", "cycle", "team"}) t.keywords.push_back(k);
    t.check_fn = check_linear_followup_settings;
  }

  // Only a team is asked for here: the choice of statuses is loaded per team, and project or cycle
  // would not change it.
  trackers::ScopeSettings status_scope;
  status_scope.keys = {"team"};
  Json status_team = linear_choice_setting("Team", "teams", Json::array());
  status_team["needed"] = true;
  status_team["description"] =
      "The team whose workflow states it moves issues between. Listed from the connected Linear account.";
  status_scope.properties = {{"team", status_team}};
  status_scope.defaults = {{"team", ""}};
  NodeType status = trackers::set_status_node_type(status_mover(), "linear.action.set_status",
                                                   "Set status (Linear)", status_scope);
  // A reference into status, so these edits must come before status is moved into the list.
  // Indexing a missing key would create it instead of failing, so "task" and "status" have to be
  // the names the shared builder uses.
  Json& props = status.config_schema["properties"];
  props["task"]["description"] =
      "The issue's link, or its ID such as ENG-123; fields work. Empty: the issue from the step before. A push "
      "run routed to an issue moves that one.";
  props["status"]["description"] = "The workflow state it moves the issue to. Listed from the connected Linear account.";
  status.icon = "linear";
  status.scopes = {"linear:api"};
  for (std::string_view k : {"ticket", "workflow", "state"}) status.keywords.push_back(k);
  status.check_fn = check_linear_set_status_settings;
  types.push_back(std::move(status));
  return types;
}

// Linear's paged connections ("teams", a team's "projects"): at most five pages.
core::Result<std::vector<registry::CloudOption>> paged_options(engine::PipelineHost& host,
                                                               const std::string& account,
                                                               std::string_view query, Json variables,
                                                               bool under_team) {
  // Collects the entries of all pages read so far. The variables come in without a cursor; "after"
  // is set to null for the first page and then to each page's endCursor. Both queries ask for 50
  // entries, so five pages give at most 250.
  std::vector<registry::CloudOption> out;
  variables["after"] = nullptr;
  for (int page = 0; page < 5; ++page) {
    auto data = linear_graphql(host, account, query, variables);
    // One failed page fails the whole list; entries from earlier pages are dropped instead of
    // being shown as if they were complete. Only the message survives, under the general error
    // kind.
    if (!data) return core::fail(core::ErrorKind::Other, data.error().message);
    // The two queries nest their connection differently: projects sit under data.team.projects,
    // teams directly under data.teams. From here on both are handled alike.
    Json connection = under_team ? (*data).value("team", Json::object()).value("projects", Json::object())
                                 : (data->is_object() ? data->value("teams", Json::object()) : Json::object());
    if (!connection.is_object()) break;
    const Json nodes = connection.value("nodes", Json::array());
    // An entry needs both an id, which is stored, and a name, which is shown. One lacking either
    // is skipped and the rest of the page is kept.
    if (nodes.is_array())
      for (const Json& n : nodes)
        if (n.is_object() && n.contains("id") && n["id"].is_string() && n.contains("name") && n["name"].is_string())
          out.push_back({n["id"].get<std::string>(), n["name"].get<std::string>(), std::nullopt});
    const Json info = connection.value("pageInfo", Json::object());
    // Going on takes both a true hasNextPage and a string cursor. Without the cursor the next
    // request would start from the first page again and list the same entries twice.
    if (!info.is_object() || info.value("hasNextPage", Json(false)) != Json(true) ||
        !info.value("endCursor", Json(nullptr)).is_string())
      break;
    variables["after"] = info["endCursor"];
  }
  return out;
}

}  // namespace

// Reports one problem at most, because the two modes exclude each other. With a single task set,
// its text is checked and the scope settings are ignored; otherwise only the scope matters.
std::vector<std::string> check_linear_followup_settings(const Json& settings) {
  auto target = trackers::followup_target(settings);
  if (target.one_task) {
    if (target.one_task->empty()) return {"Paste the link of the one to watch, or set Watch to every open one"};
    // The whole text must be a reference: "ENG-42" passes, while "see ENG-42" is turned down.
    // fetch_followed_item uses the same reader, so the form and the run agree on what counts.
    if (!trackers::read_linear_issue_ref(*target.one_task)) return {"That isn't a Linear issue link or ID"};
    return {};
  }
  // Builds the same filter the tracker uses when it lists issues, purely to learn whether it can
  // be built. Its own error text is replaced by this shorter one.
  if (!linear_scope_filter(settings)) return {"Choose a team"};
  return {};
}

// Gathers every problem instead of stopping at the first, so {"team": "*"} with no status reports
// both the team and the status.
std::vector<std::string> check_linear_set_status_settings(const Json& settings) {
  std::vector<std::string> problems;
  const std::string team = trimmed(settings, "team");
  // "*" stands for no specific team, and statuses are listed for one team only, so it counts as
  // not chosen. load_linear_options applies the same rule.
  if (team.empty() || team == "*") problems.push_back("Choose a team");
  if (trimmed(settings, "status").empty()) problems.push_back("Choose the status");
  return problems;
}

std::vector<NodeType> linear_catalog() {
  using registry::LinkEntry;
  std::vector<NodeType> types;
  // The last list of each link entry names what comes next: the provider leads to the account, and
  // the account to the comment step.
  types.push_back(registry::provider_entry(
      LinkEntry{"linear.provider", "Linear", "Groups your Linear accounts. Add an account after it.", "linear",
                "linear", {"linear", "issues", "tickets", "projects"}, {"linear.account"}},
      "linear"));
  types.push_back(registry::account_entry(
      LinkEntry{"linear.account", "Linear account",
                "One Linear workspace, through a personal API key you paste. Add a step after it.", "linear",
                "linear", {"login", "token", "api key", "linear"}, {"linear.action.comment"}},
      Port{"account", "Linear", DataKind::Account}));
  types.push_back(comment_type());
  // The temporary vector lives until the loop ends, so its entries can be moved out instead of
  // copied.
  for (NodeType& t : tracker_types()) types.push_back(std::move(t));
  return types;
}

// Ties each trigger id to the kind of check behind it. All three share the tracker used by the
// catalog entries, and the order of the pairs doesn't follow the catalog's.
void add_linear_watchers(engine::TriggerWatchers& watchers) {
  trackers::add_followup_watchers(watchers, followup_tracker(),
                                 {{"linear.trigger.quiet", trackers::FollowupKind::Quiet},
                                  {"linear.trigger.past_due", trackers::FollowupKind::PastDue},
                                  {"linear.trigger.done", trackers::FollowupKind::Done}});
}

// Answers a form's request for a list, by the name in request.what. Everything that can be refused
// from the request alone is refused before Linear is called.
core::Result<std::vector<registry::CloudOption>> load_linear_options(engine::PipelineHost& host,
                                                                     const registry::OptionListRequest& request) {
  if (!request.account_id) return core::fail(core::ErrorKind::Other, "Connect this step to a Linear account first.");
  const std::string& account = *request.account_id;
  // Needs no variables of its own; paged_options adds the cursor.
  if (request.what == "teams")
    return paged_options(host, account,
                         "query($after: String) { teams(first: 50, after: $after) { nodes { id name } pageInfo { "
                         "hasNextPage endCursor } } }",
                         Json::object(), false);
  if (request.what == "projects" || request.what == "statuses") {
    auto team = request.parent.find("team");
    // Both lists belong to one team. The parent values come from the form, where the team may be
    // missing, blank or "*", and none of these can serve as a team id.
    if (team == request.parent.end() || team->second.empty() || team->second == "*")
      return core::fail(core::ErrorKind::Other, "Choose a team first.");
    if (request.what == "projects")
      return paged_options(host, account,
                           "query($team: String!, $after: String) { team(id: $team) { projects(first: 50, after: "
                           "$after) { nodes { id name } pageInfo { hasNextPage endCursor } } } }",
                           Json{{"team", team->second}}, true);
    // Statuses come through linear_team_states, the helper that returns typed states, so they skip
    // paged_options and its page limit.
    auto states = linear_team_states(host, account, team->second);
    if (!states) return core::fail(core::ErrorKind::Other, states.error().message);
    std::vector<registry::CloudOption> out;
    for (const LinearState& s : *states) {
      std::string detail = s.type;
      // Capitalises the state type for display, so "started" becomes "Started". The range check
      // keeps this to ASCII letters and independent of the locale; any other first byte is left as
      // it is.
      if (!detail.empty() && detail[0] >= 'a' && detail[0] <= 'z') detail[0] = static_cast<char>(detail[0] - 'a' + 'A');
      out.push_back({s.id, s.name, detail.empty() ? std::nullopt : std::optional<std::string>(std::move(detail))});
    }
    return out;
  }
  // Reached for a name no branch above knows: "cycles", for example, gives "Linear has no cycles
  // to choose."
  return core::fail(core::ErrorKind::Other, fmt::format("Linear has no {} to choose.", request.what));
}

// Call this after the host has been set; without one nothing is registered. The callback keeps its
// own copy of the host pointer, so it doesn't refer back to pipelines.
void add_linear_option_sources(engine::Pipelines& pipelines) {
  if (!pipelines.host) return;
  pipelines.option_sources.push_back({"linear", [host = pipelines.host](const registry::OptionListRequest& r) {
                                        return load_linear_options(*host, r);
                                      }});
}

}  // namespace talvick::pipelines::nodes::linear
