/*
 * Describes the GitHub nodes to the pipeline registry: a provider, an account, four triggers and
 * four actions, each a NodeType with its ports, settings form, defaults and output fields. Action
 * types are bound to the run and check functions in actions.h and completed by one shared helper,
 * while the issue, pull request and release triggers come from a single builder that varies by
 * kind. github_catalog hands out the whole list, and add_github_watchers registers the factories
 * that create the state behind the triggers. Type ids tie the two together, and setting keys must
 * match those the run functions read.
 */
#include "pipelines/nodes/github/catalog.h"

#include "pipelines/nodes/github/actions.h"
#include "pipelines/nodes/github/github.h"
#include "pipelines/nodes/github/push_trigger.h"
#include "pipelines/registry/node_ops.h"
#include "pipelines/registry/schema.h"

namespace talvick::pipelines::nodes::github {
namespace {

using registry::DataKind;
using registry::FieldKind;
using registry::NodeKind;
using registry::NodeType;
using registry::Port;

const auto text_setting = github_text_setting;

// The web host is known only at run time, so the text cannot be a constant. The joined string is a
// temporary that dies with this statement; interning it gives the returned view something lasting
// to point to.
std::string_view repo_description() {
  return registry::intern_text("owner/name, such as acme/api, or its " + github_web_host() + " address.");
}

// Shared by the actions that work on an existing item. Leaving the field empty is allowed because
// target_of then takes the value from the input item.
constexpr std::string_view kRepoFromBefore =
    "owner/name. Empty: the repository of the issue or pull request from the step before.";
constexpr std::string_view kNumberFromBefore =
    "The issue or pull request number, such as 128. Empty: the one from the step before.";

// Labels for the confirmation and practice settings. Pass them just for an action whose run
// function goes through confirm_or_practice; labelling and closing do not, so for them the
// settings would appear in the form and have no effect.
struct ActionTitles {
  std::string_view confirm;
  std::string_view practice;
};

// Completes an action type with what all four have in common. It overwrites category, ports,
// suggestions and scopes, so a value the caller set for one of these is lost. Id, texts, icon,
// output fields and functions are left as the caller set them.
NodeType finish_github_action(NodeType t, Json schema, Json defaults, std::optional<ActionTitles> titles) {
  // Both helpers take the schema and the defaults together, so that a setting and its default stay
  // in step. They have to run before the two objects are moved into the type.
  if (titles) registry::add_confirm_practice_settings(schema, defaults, titles->confirm, titles->practice);
  registry::add_retries_setting(schema, defaults, 0);
  t.config_schema = std::move(schema);
  t.default_config = std::move(defaults);
  t.category = "github";
  t.inputs = {Port{"in", "Data", DataKind::Any}};
  t.outputs = {Port{"out", "Done", DataKind::Json}};
  t.suggest_next = {"local.notify.desktop"};
  t.scopes = {"github:api"};
  return t;
}

// The start of the chain: it has an output port but no input, and its Account port kind is the one
// the account node accepts. It has no run function, since it is there for grouping.
NodeType provider_type() {
  NodeType t = registry::new_node_type("github.provider", "GitHub", NodeKind::Provider);
  t.description = "Groups your GitHub accounts. Add an account after it.";
  t.category = t.icon = "github";
  t.provider = "github";
  t.outputs = {Port{"accounts", "Accounts", DataKind::Account}};
  t.suggest_next = {"github.account"};
  t.keywords = {"github", "git", "issues", "pull requests", "code"};
  return t;
}

// Sits between the provider and the triggers, with Account ports on both sides. The suggested ids
// are plain strings, so renaming a trigger's id means changing it here as well.
NodeType account_type() {
  NodeType t = registry::new_node_type("github.account", "GitHub account", NodeKind::Account);
  t.description =
      "One GitHub account, through a fine-grained personal access token you paste (it sees only the repositories "
      "you chose for it). Add a trigger after it.";
  t.category = "github";
  t.icon = "account";
  t.provider = "github";
  t.inputs = {Port{"provider", "Provider", DataKind::Account}};
  t.outputs = {Port{"account", "GitHub", DataKind::Account}};
  t.suggest_next = {"github.trigger.new_issue", "github.trigger.new_pull_request", "github.trigger.new_release",
                    "github.trigger.new_push"};
  t.keywords = {"login", "token", "github"};
  return t;
}

// The property keys repo, title, body and labels are the ones run_create_issue and its helpers
// read, and title is also the key check_create_issue tests. A key renamed here has to be renamed
// there and in the order list and defaults below.
NodeType create_issue_type() {
  NodeType t = registry::new_node_type("github.action.create_issue", "Create issue (GitHub)", NodeKind::Action);
  t.description =
      "Opens an issue in a repository. Use {{field}} to fill in data from earlier steps. Asks you first unless you "
      "turn that off.";
  t.icon = "comment";
  t.summary = "{title}";
  t.keywords = {"github", "issue", "create", "report", "bug", "open"};
  t.output_fields = issue_item_fields();
  t.link_field = "url";
  t.run_fn = run_create_issue;
  t.check_fn = check_create_issue;
  Json body = text_setting("Description", "The issue's text; GitHub's Markdown works. Fields are filled in.", 20000);
  // Set before the schema is built, because the schema takes a copy of body; a later change to
  // this variable would not reach the form.
  body["format"] = "textarea";
  Json schema = {{"type", "object"},
                 {"properties",
                  {{"repo", text_setting("Repository", repo_description(), 300)},
                   {"title", text_setting("Title", "The issue's title. Fields are filled in, e.g. {{subject}}.", 256)},
                   {"body", body},
                   {"labels", text_setting("Labels", "Label names separated by commas. Fields work.", 500)}}},
                 {"order", {"repo", "title", "body", "labels"}}};
  // Passing titles adds the confirmation and practice settings that the gate in run_create_issue
  // works with.
  return finish_github_action(std::move(t), std::move(schema),
                              {{"repo", ""}, {"title", ""}, {"body", ""}, {"labels", ""}},
                              ActionTitles{"Ask me before opening it (recommended)",
                                           "Practice mode: log the issue, open nothing"});
}

// Covers issues and pull requests alike, since GitHub takes comments on both through the issues
// API. Repository and number may both stay empty when the step before supplies an item; the
// comment text may not, as check_comment reports.
NodeType comment_type() {
  NodeType t = registry::new_node_type("github.action.comment", "Comment (GitHub)", NodeKind::Action);
  t.description =
      "Comments on an issue or pull request (the one from the step before, or a number). Asks you first unless you "
      "turn that off.";
  t.icon = "reply";
  t.summary = "{body}";
  t.keywords = {"github", "comment", "reply", "issue", "pull request", "review"};
  using registry::output_field;
  // These keys mirror the object run_comment returns after a real post, and link_field below names
  // one of them. Add or rename a key in both places, or later steps will be offered a field that
  // is not there.
  t.output_fields = {
      output_field("commented", FieldKind::YesNo, "The comment was posted", "true"),
      output_field("repo", FieldKind::Text, "The repository", "acme/web"),
      output_field("number", FieldKind::Number, "The issue's or pull request's number", "128"),
      output_field("url", FieldKind::Link, "Opens the comment on GitHub",
                   registry::intern_text(github_web_base() + "/acme/web/issues/128#issuecomment-1")),
      output_field("service", FieldKind::Text, "Where it went", "github")};
  t.link_field = "url";
  t.run_fn = run_comment;
  t.check_fn = check_comment;
  Json body = text_setting("Comment", "Posted as you; GitHub's Markdown works. Fields are filled in, e.g. {{summary}}.",
                           20000);
  body["format"] = "textarea";
  Json schema = {{"type", "object"},
                 {"properties",
                  {{"repo", text_setting("Repository", kRepoFromBefore, 300)},
                   {"number", text_setting("Number", kNumberFromBefore, 20)},
                   {"body", body}}},
                 {"order", {"repo", "number", "body"}}};
  return finish_github_action(std::move(t), std::move(schema), {{"repo", ""}, {"number", ""}, {"body", ""}},
                              ActionTitles{"Ask me before posting (recommended)",
                                           "Practice mode: log the comment, post nothing"});
}

// Built without gate titles, so the labels are added without asking first. GitHub's endpoint adds
// to the labels already on the item and does not replace them, which is what the setting's help
// text promises.
NodeType add_labels_type() {
  NodeType t = registry::new_node_type("github.action.add_labels", "Add labels (GitHub)", NodeKind::Action);
  t.description = "Adds labels to an issue or pull request (the one from the step before, or a number).";
  t.icon = "tag";
  t.summary = "{labels}";
  t.keywords = {"github", "label", "tag", "triage", "issue"};
  using registry::output_field;
  // Describes the output of a real run. A dry run returns dryRun and wouldAdd instead, so these
  // fields are absent from it.
  t.output_fields = {output_field("repo", FieldKind::Text, "The repository", "acme/web"),
                     output_field("number", FieldKind::Number, "The issue's or pull request's number", "128"),
                     output_field("added", FieldKind::List, "The labels added", "bug, triage"),
                     output_field("service", FieldKind::Text, "Where it went", "github")};
  t.run_fn = run_add_labels;
  t.check_fn = check_add_labels;
  Json schema = {
      {"type", "object"},
      {"properties",
       {{"repo", text_setting("Repository", kRepoFromBefore, 300)},
        {"number", text_setting("Number", kNumberFromBefore, 20)},
        {"labels", text_setting("Labels",
                                "Label names separated by commas, added to the ones it has. Fields work, e.g. an AI "
                                "step's {{category}}.",
                                500)}}},
      {"order", {"repo", "number", "labels"}}};
  return finish_github_action(std::move(t), std::move(schema), {{"repo", ""}, {"number", ""}, {"labels", ""}},
                              std::nullopt);
}

// The only action here with no check function: reason has a default, and repository and number may
// come from the input. It also has no gate titles, so the issue is closed without asking.
NodeType close_issue_type() {
  NodeType t = registry::new_node_type("github.action.close_issue", "Close issue (GitHub)", NodeKind::Action);
  t.description = "Closes an issue (the one from the step before, or a number).";
  t.icon = "check";
  t.keywords = {"github", "close", "issue", "done", "resolve"};
  t.output_fields = issue_item_fields();
  t.run_fn = run_close_issue;
  Json reason = text_setting("Reason", "As GitHub shows it on the closed issue: done, or not planned.", 0);
  // The stored values are the words run_close_issue sends to GitHub as state_reason. The labels
  // match them by position, so completed shows as Done; keep the two lists the same length and in
  // the same order.
  reason["enum"] = {"completed", "not_planned"};
  reason["enumLabels"] = {"Done", "Not planned"};
  Json schema = {{"type", "object"},
                 {"properties",
                  {{"repo", text_setting("Repository", kRepoFromBefore, 300)},
                   {"number", text_setting("Issue number", "Such as 128. Empty: the issue from the step before.", 20)},
                   {"reason", reason}}},
                 {"order", {"repo", "number", "reason"}},
                 {"required", {"reason"}}};
  return finish_github_action(std::move(t), std::move(schema),
                              {{"repo", ""}, {"number", ""}, {"reason", "completed"}}, std::nullopt);
}

// Fields offered to steps that follow the release trigger. The notes appear under both body and
// text, and the address under both url and link. The easy-to-read time field refers to published
// by its key, so that key cannot be renamed alone.
std::vector<registry::OutputField> release_fields() {
  using registry::output_field;
  const std::string_view url = registry::intern_text(github_web_base() + "/acme/web/releases/tag/v2.0.0");
  return {output_field("id", FieldKind::Text, "The release's ID", "180000001"),
          output_field("repo", FieldKind::Text, "The repository", "acme/web"),
          output_field("tag", FieldKind::Text, "The release's tag", "v2.0.0"),
          output_field("title", FieldKind::Text, "The release's name", "v2.0.0"),
          output_field("body", FieldKind::LongText, "The release notes", "What's new: …", true),
          output_field("text", FieldKind::LongText, "The release notes (same as body)", "What's new: …", true),
          output_field("author", FieldKind::Text, "Who published it", "zir"),
          output_field("prerelease", FieldKind::YesNo, "Marked as a pre-release", "false"),
          output_field("url", FieldKind::Link, "Opens it on GitHub", url),
          output_field("link", FieldKind::Link, "Opens it on GitHub", url),
          output_field("published", FieldKind::Time, "When it was published", "2026-10-27T11:30:00Z"),
          registry::readable_when_field("When it was published, easy to read", "published"),
          output_field("service", FieldKind::Text, "Where it came from", "github")};
}

}  // namespace

// Builds the trigger type for one kind of item. The kinds differ in their texts, icon, keywords,
// label filter and output fields; ports, schedule and polling cost are the same for all. It is
// also called by add_github_watchers, which needs just the id, so it should stay free of side
// effects.
NodeType github_item_trigger_types(GitHubItemKind kind) {
  struct Variant {
    std::string_view id, name, description, icon;
    std::vector<std::string_view> keywords;
  };
  // Release is the final else, so a kind added to the enum would silently get the release id and
  // texts until it has a branch of its own. The views point at string literals and stay valid
  // after v is gone.
  const Variant v =
      kind == GitHubItemKind::Issue
          ? Variant{"github.trigger.new_issue", "New issue (GitHub)",
                    "Starts the pipeline when an issue is opened in a repository. GitHub is checked on a timer; a "
                    "check with nothing new is free. Issues from before it's switched on don't count.",
                    "comment",
                    {"github", "issue", "bug", "report", "new", "trigger"}}
      : kind == GitHubItemKind::PullRequest
          ? Variant{"github.trigger.new_pull_request", "New pull request (GitHub)",
                    "Starts the pipeline when a pull request is opened in a repository. GitHub is checked on a "
                    "timer; a check with nothing new is free. Pull requests from before it's switched on don't "
                    "count.",
                    "merge",
                    {"github", "pull request", "pr", "review", "code", "trigger"}}
          : Variant{"github.trigger.new_release", "New release (GitHub)",
                    "Starts the pipeline when a repository publishes a release (yours, or one you follow). GitHub "
                    "is checked on a timer; a check with nothing new is free.",
                    "tag",
                    {"github", "release", "version", "tag", "update", "trigger"}};
  NodeType t = registry::new_node_type(v.id, v.name, NodeKind::Trigger);
  Json properties = {{"repo", text_setting("Repository", repo_description(), 300)}, {"every", every_setting()}};
  // GitHub releases carry no labels, so the filter is left out of their form. The order list below
  // makes the same distinction and must name the keys that properties holds.
  if (kind != GitHubItemKind::Release)
    properties["label"] = text_setting("Only with the label", "A label's name, in any case, such as bug. Empty for any.", 100);
  properties["titleContains"] =
      text_setting("Title contains", "Only ones whose title has this text, in any case. Empty for all.", 200);
  Json order = kind == GitHubItemKind::Release ? Json{"repo", "titleContains", "every"}
                                               : Json{"repo", "label", "titleContains", "every"};
  t.config_schema = {{"type", "object"}, {"properties", properties}, {"required", {"every"}}, {"order", order}};
  t.default_config = {{"repo", ""}, {"label", ""}, {"titleContains", ""}, {"every", "5"}};
  t.description = v.description;
  t.category = "github";
  t.icon = v.icon;
  t.summary = "{repo}";
  t.inputs = {Port{"account", "GitHub", DataKind::Account}};
  t.outputs = {Port{"out", "The item", DataKind::Json}};
  t.suggest_next = {"ai.summarize", "local.notify.desktop", "logic.if", "github.action.comment"};
  t.keywords = v.keywords;
  t.scopes = {"github:api"};
  t.poll_cost = registry::PollCost{"GitHub", "requests", 1, 0, "item", false, 120000, false, false};
  t.output_fields = kind == GitHubItemKind::Release ? release_fields() : issue_item_fields();
  // The kind is captured by value because the type, and this function with it, lives on after the
  // builder returns. It is what lets one run function serve three triggers.
  t.run_fn = [kind](const registry::StepContext& context, const Json& settings, const Json& input) {
    return run_github_item_trigger(kind, context, settings, input);
  };
  t.check_fn = check_repo_setting;
  // The interval is worked out from the settings when asked for, through the github entry of the
  // shared minutes reader, so a change to the every setting needs no new type.
  t.check_schedule = registry::CheckSchedule{
      [](const Json& settings) { return registry::read_every_minutes_of("github", settings); }, true, false, {}};
  return t;
}

// Builds fresh values on each call. A new node type has to be listed here to be in the catalog,
// and a new trigger also needs a factory in add_github_watchers.
std::vector<NodeType> github_catalog() {
  return {provider_type(),
          account_type(),
          github_item_trigger_types(GitHubItemKind::Issue),
          github_item_trigger_types(GitHubItemKind::PullRequest),
          github_item_trigger_types(GitHubItemKind::Release),
          push_trigger_type(),
          create_issue_type(),
          comment_type(),
          add_labels_type(),
          close_issue_type()};
}

// Registers one factory for each of the four trigger ids. Nothing is watched yet at this point: a
// factory makes a new state object when it is called with a TriggerStart, and the caller owns the
// result.
void add_github_watchers(engine::TriggerWatchers& watchers) {
  for (GitHubItemKind kind : {GitHubItemKind::Issue, GitHubItemKind::PullRequest, GitHubItemKind::Release}) {
    // Taking the id from the type itself keeps the watcher and the catalog entry from drifting
    // apart. It is copied into a string because the NodeType is a temporary that is gone after
    // this line.
    const std::string id(github_item_trigger_types(kind).type_id);
    // The kind is captured by value, since the loop variable no longer exists when the factory is
    // called.
    watchers.add(id, [kind](const engine::TriggerStart& start) -> std::unique_ptr<engine::TriggerState> {
      return std::make_unique<GitHubItemWatch>(kind, start.settings, start.key, start.account, start.host);
    });
  }
  // The push trigger has its own state class and no item kind, so it stands outside the loop. Its
  // id is written out here, and the same text appears in the account node's suggestions.
  watchers.add("github.trigger.new_push", [](const engine::TriggerStart& start) -> std::unique_ptr<engine::TriggerState> {
    return std::make_unique<PushWatch>(start.settings, start.key, start.account, start.host);
  });
}

}  // namespace talvick::pipelines::nodes::github
