// The Todoist entries of the node catalog: provider, account and the task steps.
#include "pipelines/nodes/todoist/actions.h"
#include "pipelines/nodes/todoist/trigger.h"
#include "pipelines/registry/node_ops.h"
#include "pipelines/registry/schema.h"
#include "pipelines/trackers/followup.h"
#include "pipelines/trackers/followup_types.h"

namespace talvick::pipelines::nodes::todoist {

namespace {

using registry::DataKind;
using registry::FieldKind;
using registry::NodeKind;
using registry::NodeType;
using registry::Port;

// Shared by the trigger and Create task, so later steps find the same field names after either.
// The id and the due day each appear under two names, and both names of a pair have to carry the
// same value.
std::vector<registry::OutputField> task_fields() {
  using registry::output_field;
  return {output_field("id", FieldKind::Text, "The task's ID", "6X7rM8wFq9pQ2vJh"),
          output_field("gid", FieldKind::Text, "The task's ID (same as id)", "6X7rM8wFq9pQ2vJh"),
          output_field("name", FieldKind::Text, "The task's title", "Buy train tickets"),
          output_field("notes", FieldKind::LongText, "The task's description", "For the 14th", true),
          output_field("completed", FieldKind::YesNo, "It's done", "false"),
          output_field("completedAt", FieldKind::Time, "When it was completed", "2026-10-27T11:30:00Z", true),
          output_field("due", FieldKind::Date, "The day it's due", "2026-10-30", true),
          output_field("dueOn", FieldKind::Date, "The day it's due (same as due)", "2026-10-30", true),
          registry::readable_when_field("When it's due, easy to read", "due"),
          output_field("priority", FieldKind::Number, "1 (normal) to 4 (urgent)", "1"),
          output_field("labels", FieldKind::List, "Its labels", "errands", true),
          output_field("project", FieldKind::Text, "Its project", "Inbox"),
          output_field("projectId", FieldKind::Text, "The project's ID", "6Jf8VQXxpwv56VQ7"),
          output_field("url", FieldKind::Link, "Opens the task in Todoist",
                       "https://app.todoist.com/app/task/6X7rM8wFq9pQ2vJh"),
          output_field("createdAt", FieldKind::Time, "When it was added", "2026-10-20T09:12:00Z"),
          output_field("change", FieldKind::Text, "new or completed", "new"),
          output_field("service", FieldKind::Text, "Where it came from", "todoist")};
}

// The common shape of the Todoist actions.
NodeType finish_todoist_action(NodeType t, Json schema, Json defaults, DataKind output) {
  // Category, ports, scopes and the suggested next step are set here for every action that passes
  // through, overwriting what the caller put there. Icon, summary, keywords and description stay
  // as the caller set them.
  t.category = "todoist";
  t.inputs = {Port{"in", "Data", DataKind::Any}};
  t.outputs = {Port{"out", "Done", output}};
  t.suggest_next = {"local.notify.desktop"};
  t.scopes = {"todoist:api"};
  // Has to come before the two moves below, which leave schema and defaults emptied. It gets both,
  // so the setting and its default are added together.
  registry::add_retries_setting(schema, defaults, 1);
  t.config_schema = std::move(schema);
  t.default_config = std::move(defaults);
  return t;
}

// The schema entry for a plain text setting. Callers add extras such as a textarea format to the
// returned object before it goes into their schema.
Json text_property(std::string_view title, std::string_view description, int max) {
  return {{"type", "string"}, {"title", title}, {"description", description}, {"maxLength", max}};
}

}  // namespace

// Builds a fresh list on each call: provider, account, trigger, then the three actions. Entries
// refer to one another by id text alone, so renaming an id means changing each place that suggests
// it.
std::vector<NodeType> todoist_catalog() {
  using registry::LinkEntry;
  std::vector<NodeType> types;
  // The last list holds the id of the account entry that goes after this one, just as the account
  // entry names the trigger in turn.
  types.push_back(registry::provider_entry(
      LinkEntry{"todoist.provider", "Todoist", "Groups your Todoist accounts. Add an account after it.", "todoist",
                "todoist", {"todoist", "tasks", "to do", "projects"}, {"todoist.account"}},
      "task"));
  types.push_back(registry::account_entry(
      LinkEntry{"todoist.account", "Todoist account",
                "One Todoist account, through the API token you paste. Add a trigger after it.", "todoist", "todoist",
                {"login", "token", "todoist"}, {"todoist.trigger.task"}},
      Port{"account", "Todoist", DataKind::Account}));

  {
    NodeType t = registry::new_node_type("todoist.trigger.task", "New or completed task (Todoist)", NodeKind::Trigger);
    t.description =
        "Starts the pipeline when a task is added in Todoist, or when one is completed. Tasks from before it's "
        "switched on don't count.";
    t.category = "todoist";
    t.icon = "task";
    t.summary = "{project}";
    // The trigger hangs on an account, so its only input is the account port and not general data.
    t.inputs = {Port{"account", "Todoist", DataKind::Account}};
    t.outputs = {Port{"out", "The task", DataKind::Task}};
    t.suggest_next = {"local.notify.desktop", "logic.if", "ai.summarize"};
    t.keywords = {"todoist", "task", "added", "completed", "done", "to do", "trigger"};
    t.scopes = {"todoist:api"};
    Json values = Json::array(), labels = Json::array();
    // Values and labels come from two separate lists and are matched by position: the third label
    // describes the third value. Both loops therefore keep the registry's order and leave nothing
    // out.
    for (std::string_view v : registry::poll_interval_values()) values.push_back(v);
    for (std::string_view l : registry::poll_interval_labels()) labels.push_back(l);
    Json properties = {
        {"project", text_property("Project", "A project's name, in any case. Empty for every project.", 200)},
        {"when",
         {{"type", "string"},
          {"title", "When"},
          {"description", "Added: tasks new since the last check. Completed: tasks ticked off since then."},
          {"enum", {"new", "completed"}},
          {"enumLabels", {"A task is added", "A task is completed"}}}},
        {"titleContains",
         text_property("Task contains", "Only tasks whose name has this text, in any case. Empty for every task.", 200)},
        {"onlyMine", trackers::only_mine_setting("task")},
        {"every", {{"type", "string"}, {"title", "Check every"}, {"enum", values}, {"enumLabels", labels}}}};
    // "order" names the same five settings as "properties", so a new setting belongs in both. Only
    // "when" and "every" are required; an empty project or text filter means no narrowing.
    t.config_schema = {{"type", "object"},
                       {"properties", std::move(properties)},
                       {"required", {"when", "every"}},
                       {"order", {"project", "when", "titleContains", "onlyMine", "every"}}};
    // Both required settings get a default, so a newly added trigger is complete. "every" is the
    // text "5", not a number, because its schema type is string.
    t.default_config = {{"project", ""}, {"when", "new"}, {"titleContains", ""}, {"onlyMine", false}, {"every", "5"}};
    t.poll_cost = registry::PollCost{"Todoist", "requests", 1, 0, "task", false, 96000, false, false};
    // The interval is worked out from the settings at the time of the call, through the registry's
    // reader for this service, and isn't fixed when the catalog is built.
    t.check_schedule = registry::CheckSchedule{
        [](const Json& settings) { return registry::read_every_minutes_of("todoist", settings); }, true, false, {}};
    t.run_fn = todoist_task_trigger_run;
    t.output_fields = task_fields();
    types.push_back(std::move(t));
  }
  {
    NodeType t = registry::new_node_type("todoist.action.create_task", "Create task (Todoist)", NodeKind::Action);
    t.description =
        "Adds a task to Todoist. Use {{field}} to fill in data from earlier steps. The due date can be Todoist's own "
        "words, such as “tomorrow 9am” or “every Monday”.";
    t.icon = "task";
    t.summary = "{title}";
    t.keywords = {"todoist", "task", "create", "add", "remember", "to do"};
    Json notes = text_property("Description", "The task's description. Fields work.", 16000);
    // The property is completed before the schema below copies it; a change made after that would
    // not reach the node.
    notes["format"] = "textarea";
    Json due = text_property(
        "Due", "In Todoist's own words, such as tomorrow, next Friday 17:00 or 2026-10-20. Empty for no due date.", 200);
    due["x-fields"] = {"time"};
    Json priority = {{"type", "string"},
                     {"title", "Priority"},
                     {"description", "As Todoist shows it: Urgent is p1, Normal is p4."},
                     {"enum", {"p4", "p3", "p2", "p1"}},
                     {"enumLabels", {"Normal", "Medium", "High", "Urgent"}}};
    Json schema = {
        {"type", "object"},
        {"properties",
         {{"project", text_property("Project", "A project's name, in any case. Empty puts the task in your Inbox.", 200)},
          {"title", text_property("Task", "The task's name. Fields are filled in, e.g. {{subject}}.", 500)},
          {"notes", notes},
          {"due", due},
          {"priority", priority}}},
        {"required", {"priority"}},
        {"order", {"project", "title", "notes", "due", "priority"}}};
    // The node is moved in and comes back with the common parts added, so it must be assigned to t
    // again before the run and check functions are set.
    t = finish_todoist_action(std::move(t), std::move(schema),
                              {{"project", ""}, {"title", ""}, {"notes", ""}, {"due", ""}, {"priority", "p4"}},
                              DataKind::Task);
    // The setting names above are the keys the run function reads: title, notes, due, priority and
    // project. A renamed key would read as blank there without an error.
    t.run_fn = todoist_create_task_run;
    t.check_fn = todoist_create_task_check;
    t.output_fields = task_fields();
    types.push_back(std::move(t));
  }
  {
    NodeType t =
        registry::new_node_type("todoist.action.complete_task", "Complete task (Todoist)", NodeKind::Action);
    t.description = "Completes the Todoist task from the step before.";
    t.icon = "check";
    t.keywords = {"todoist", "complete", "done", "close", "task"};
    // No settings of its own: the task is taken from the input alone. The schema still has to be
    // an object with properties, since the retries setting is added to it.
    t = finish_todoist_action(std::move(t), {{"type", "object"}, {"properties", Json::object()}, {"order", Json::array()}},
                              Json::object(), DataKind::Task);
    t.run_fn = todoist_complete_task_run;
    // The run function copies its input into its output, so the earlier step's fields are still
    // there afterwards. That is why only the two fields it sets itself are listed below.
    t.passes_on = true;
    t.output_fields = {registry::output_field("completed", FieldKind::YesNo, "It's done", "true"),
                       registry::output_field("change", FieldKind::Text, "completed", "completed")};
    types.push_back(std::move(t));
  }
  {
    NodeType t = registry::new_node_type("todoist.action.comment", "Comment on task (Todoist)", NodeKind::Action);
    t.description =
        "Adds a comment to a Todoist task: the one from the step before, or one you name by its link. Can ask you "
        "first.";
    t.icon = "comment";
    t.summary = "{text}";
    t.keywords = {"todoist", "comment", "note", "task"};
    Json text = text_property("Comment", "The comment's text, posted as you. Fields are filled in, e.g. {{summary}}.",
                              15000);
    text["format"] = "textarea";
    // Starts from the mention setting shared by the trackers and replaces only its description,
    // because here the names are plain text at the front of the comment.
    Json mention = trackers::add_mention_setting();
    mention["description"] =
        "Todoist's API can't add a real @-mention, so Talvick notifies the assignee and starts the comment with their "
        "name. With no one assigned, the comment goes out without it.";
    Json schema = {
        {"type", "object"},
        {"properties",
         {{"task", text_property("Task", "A task's link or ID; a field works too. Empty: the task from the step before.",
                                 300)},
          {"text", text},
          {"mention", mention}}},
        {"order", {"task", "text", "mention"}}};
    Json defaults = {{"task", ""}, {"text", ""}, {"mention", "none"}};
    registry::add_confirm_practice_settings(schema, defaults, "Ask me before posting it",
                                            "Practice mode: log the comment, post nothing");
    // The result describes the comment and isn't a task, so the port carries plain JSON. The task
    // lives on only as taskId.
    t = finish_todoist_action(std::move(t), std::move(schema), std::move(defaults), DataKind::Json);
    t.run_fn = todoist_comment_run;
    t.check_fn = todoist_comment_check;
    using registry::output_field;
    t.output_fields = {
        output_field("commented", FieldKind::YesNo, "The comment was added", "true"),
        output_field("taskId", FieldKind::Text, "The task's ID", "6X7rM8wFq9pQ2vJh"),
        output_field("commentId", FieldKind::Text, "The comment's ID", "3Gc2vJ8w"),
        output_field("service", FieldKind::Text, "Where it went", "todoist"),
        output_field("mentioned", FieldKind::List, "Names notified about the comment", "Zir Ruru", true),
        output_field("mentionNote", FieldKind::Text, "Why no one was mentioned (when asked to)",
                     "No one is assigned, so no one was mentioned.", true)};
    types.push_back(std::move(t));
  }
  return types;
}

}  // namespace talvick::pipelines::nodes::todoist
