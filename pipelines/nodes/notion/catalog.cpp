/*
 * Describes the Notion steps to the rest of the program and connects them to the code that runs,
 * checks and polls them. Each catalog entry pairs a settings schema and its defaults with run and
 * check functions, and the follow-up triggers are built from one shared scope and then adjusted by
 * type id. Watchers are registered under those same type ids, so an id has to match in both
 * places. A separate loader answers the choice lists declared in the schemas by reading the
 * connected database's properties from Notion.
 */
#include "pipelines/nodes/notion/catalog.h"

#include <fmt/format.h>

#include "core/endpoints.h"
#include "core/text.h"
#include "pipelines/engine/host.h"
#include "pipelines/engine/invoke.h"
#include "pipelines/nodes/notion/actions.h"
#include "pipelines/nodes/notion/followup.h"
#include "pipelines/nodes/notion/notion.h"
#include "pipelines/registry/node_ops.h"
#include "pipelines/registry/schema.h"
#include "pipelines/trackers/notion_ids.h"
#include "pipelines/trackers/followup.h"
#include "pipelines/trackers/followup_types.h"
#include "pipelines/trackers/status.h"

namespace talvick::pipelines::nodes::notion {

namespace {

using registry::DataKind;
using registry::FieldKind;
using registry::NodeType;
using registry::Port;
using store::NodeKind;

// One mover is created on first use and shared by each later call, so building the catalog again
// doesn't make another.
const std::shared_ptr<const NotionStatusMover>& status_mover() {
  static const auto mover = std::make_shared<const NotionStatusMover>();
  return mover;
}

// The trigger types and the watchers both take this instance, so whatever the tracker keeps is
// common to them.
const std::shared_ptr<const NotionFollowupTracker>& followup_tracker() {
  static const auto tracker = std::make_shared<const NotionFollowupTracker>();
  return tracker;
}

// Shared by the steps that work on a database, so its wording and its limit of 500 characters stay
// the same across them.
Json database_setting() {
  return {{"type", "string"},
          {"title", "Database"},
          {"description",
           "Its address from Share → Copy link in Notion, or its ID. The token's connection must have access to it."},
          {"maxLength", 500},
          {"needed", true}};
}
// Declares a setting whose choices are loaded on request. "what" must be a word
// load_notion_options accepts, and "after" lists the settings the choices depend on, such as the
// database before its properties.
Json choice_setting(std::string_view title, std::string_view what, Json after, std::string_view description) {
  return {{"type", "string"},
          {"title", title},
          {"description", description},
          {"maxLength", 300},
          {"x-choices", {{"source", "notion"}, {"what", what}, {"after", std::move(after)}}}};
}
// "kind" narrows the list to one sort of property. The loader knows "date", "people" and "status";
// another word gets an error instead of a list.
Json property_setting(std::string_view title, std::string_view kind, std::string_view description) {
  Json p = choice_setting(title, "properties", Json::array({"database"}), description);
  p["x-choices"]["kind"] = kind;
  return p;
}
Json text_setting(std::string_view title, std::string_view description, int max, bool textarea) {
  Json p = {{"type", "string"}, {"title", title}, {"description", description}, {"maxLength", max}};
  if (textarea) p["format"] = "textarea";
  return p;
}

std::vector<registry::OutputField> item_fields() {
  using registry::output_field;
  // The link is built at run time, so it is interned: a view into the temporary string would
  // dangle after this statement. The other examples are literals and need no such step.
  const std::string_view link = registry::intern_text(core::endpoints()->notion_web + "/Launch-plan-1a2b3c4d");
  return {output_field("id", FieldKind::Text, "The page's ID", "1a2b3c4d-5e6f-…"),
          output_field("title", FieldKind::Text, "The page's title", "Launch plan"),
          output_field("name", FieldKind::Text, "The page's title (same as title)", "Launch plan"),
          output_field("url", FieldKind::Link, "Opens the page in Notion", link),
          output_field("link", FieldKind::Link, "Opens the page in Notion", link),
          output_field("properties", FieldKind::Object, "The page's properties, by name", "Status: In progress"),
          output_field("created", FieldKind::Time, "When it was created", "2026-10-27T11:30:00.000Z"),
          registry::readable_when_field("When it was created, easy to read", "created"),
          output_field("edited", FieldKind::Time, "When it was last edited", "2026-10-27T12:05:00.000Z"),
          output_field("change", FieldKind::Text, "Why it came", "new"),
          output_field("service", FieldKind::Text, "Where it came from", "notion")};
}

// The parts every Notion action ends with: retries, ports, the next step offered and the scope.
NodeType finish_notion_action(NodeType t, Json schema, Json defaults) {
  // Extends the schema and the defaults together, and has to run before both are moved into the
  // type. Settings a caller wants to add, such as the confirmation ones, must already be in place
  // when this helper is called.
  registry::add_retries_setting(schema, defaults, 1);
  t.config_schema = std::move(schema);
  // From here on the category, ports, suggestion and scope are overwritten, so values a caller
  // sets for them are lost. Title, texts, icon and functions are left as they came.
  t.default_config = std::move(defaults);
  t.category = "notion";
  t.inputs = {Port{"in", "Data", DataKind::Any}};
  t.outputs = {Port{"out", "The item", DataKind::Json}};
  t.suggest_next = {"local.notify.desktop"};
  t.scopes = {"notion:api"};
  return t;
}

}  // namespace

// Returns the first problem found, not a list of them all. Watching one task needs only its link;
// watching a whole database needs a valid id and, when limited to your own tasks, a People
// property.
std::vector<std::string> notion_followup_check(const Json& settings) {
  auto target = trackers::followup_target(settings);
  // An engaged but empty value means one task was chosen and its link is still blank, which
  // differs from watching every open one.
  if (target.one_task) {
    if (target.one_task->empty()) return {"Paste the link of the one to watch, or set Watch to every open one"};
    return {};
  }
  if (!trackers::notion_id_from_text(registry::text_setting(settings, "database")))
    return {"Database isn't a Notion address or id"};
  // An absent or non-boolean value counts as off, so the People property is required only when the
  // setting is really true.
  const Json only_mine = settings.is_object() && settings.contains("onlyMine") ? settings["onlyMine"] : Json();
  if (only_mine.is_boolean() && only_mine.get<bool>() &&
      core::trim(registry::text_setting(settings, "peopleProperty")).empty())
    return {"Choose the Assignee property, so Talvick can tell which tasks are yours"};
  return {};
}

// Adds to the database problems instead of stopping at the first, so an untouched step shows what
// is left to fill in at once.
std::vector<std::string> notion_set_status_check(const Json& settings) {
  std::vector<std::string> problems = notion_database_problems(settings);
  if (core::trim(registry::text_setting(settings, "statusProperty")).empty())
    problems.push_back("Choose the status property");
  if (core::trim(registry::text_setting(settings, "status")).empty()) problems.push_back("Choose the status");
  return problems;
}

// Builds the entries afresh on each call. The order of the pushes is the order of the list:
// provider, account, new-item trigger, actions, follow-up triggers, then set status.
std::vector<NodeType> notion_catalog() {
  using registry::LinkEntry;
  std::vector<NodeType> types;
  // The provider entry names the account entry as its follower, and the account entry names the
  // new-item trigger. These are type ids, so a renamed type must be changed here too.
  types.push_back(registry::provider_entry(
      LinkEntry{"notion.provider", "Notion", "Groups your Notion connections. Add an account after it.", "notion",
                "notion", {"notion", "database", "pages", "wiki", "notes"}, {"notion.account"}},
      "notion"));
  types.push_back(registry::account_entry(
      LinkEntry{"notion.account", "Notion account",
                "One Notion workspace, through your personal access token: it can use what you can open there. Add a "
                "trigger after it.",
                "notion", "notion", {"login", "token", "integration", "notion"}, {"notion.trigger.new_item"}},
      Port{"account", "Notion", DataKind::Account}));

  {
    // Values and labels come from two parallel lists and must keep the same length and order.
    Json every = {{"type", "string"},
                  {"title", "Check every"},
                  {"enum", registry::text_list_value(registry::poll_interval_values())},
                  {"enumLabels", registry::text_list_value(registry::poll_interval_labels())}};
    // The database isn't under "required"; an empty one is reported by notion_database_problems,
    // the check set further down.
    Json schema = {
        {"type", "object"},
        {"properties",
         {{"database", database_setting()},
          {"when",
           {{"type", "string"},
            {"title", "When"},
            {"description", "Only new items, or also items whose properties or text were edited since the last check."},
            {"enum", {"created", "edited"}},
            {"enumLabels", {"An item is added", "An item is added or edited"}}}},
          {"onlyMine",
           {{"type", "boolean"},
            {"title", "Only items assigned to me"},
            {"description", "On: only items with you in one of their People properties (such as Assignee). Off: everyone's."}}},
          {"every", every}}},
        {"required", {"when", "every"}},
        {"order", {"database", "when", "onlyMine", "every"}}};
    NodeType t = registry::new_node_type("notion.trigger.new_item", "New database item (Notion)", NodeKind::Trigger);
    t.config_schema = std::move(schema);
    // "every" is the text "5", not a number, because the setting is declared as a string with
    // listed values.
    t.default_config = {{"database", ""}, {"when", "created"}, {"onlyMine", false}, {"every", "5"}};
    // The same fields as for creating and updating an item, so later steps can use the item alike
    // whichever step it came from.
    t.output_fields = item_fields();
    t.description =
        "Starts the pipeline when an item is added to a Notion database (or, if you choose, edited). Share the database "
        "with your integration first. Items from before it's switched on don't count.";
    t.category = "notion";
    t.icon = "notion";
    t.summary = "{when}";
    t.inputs = {Port{"account", "Notion", DataKind::Account}};
    t.outputs = {Port{"out", "The item", DataKind::Json}};
    t.keywords = {"notion", "database", "item", "row", "page", "new", "trigger"};
    t.suggest_next = {"ai.summarize", "local.notify.desktop", "logic.if", "notion.action.append_text"};
    t.scopes = {"notion:api"};
    // Feeds the estimate of what polling costs. At the default of 5 minutes there are 288 checks a
    // day, and at one request each that is 288 requests.
    registry::PollCost cost;
    cost.service = "Notion";
    cost.unit = "requests";
    cost.item = "item";
    cost.per_check = 1;
    cost.free_per_day = 259200;
    cost.per_minute = true;
    t.poll_cost = cost;
    // The interval is read from the step's own settings each time, so the schedule follows what
    // the user picked.
    t.check_schedule = registry::CheckSchedule{
        [](const Json& settings) { return registry::read_every_minutes_of("notion", settings); }, true, false, {}};
    t.run_fn = notion_new_item_run;
    t.check_fn = notion_database_problems;
    types.push_back(std::move(t));
  }

  {
    // The maximum lengths apply to the template as typed. Text filled in from earlier steps can
    // make the rendered value longer.
    Json schema = {{"type", "object"},
                   {"properties",
                    {{"database", database_setting()},
                     {"title", text_setting("Title", "The item's name (the database's title property). Fields are filled in.", 2000, false)},
                     {"properties", text_setting("Other properties",
                                                 "Name: value, one per line, by the database's property names. Dates "
                                                 "like 2026-10-20, yes/no for checkboxes, commas between multi-select "
                                                 "options.",
                                                 8000, true)},
                     {"text", text_setting("Text inside the item",
                                           "The page's text, under its properties. Fields are filled in, e.g. {{summary}}.",
                                           20000, true)}}},
                   {"order", {"database", "title", "properties", "text"}}};
    NodeType t = registry::new_node_type("notion.action.create_item", "Create database item (Notion)", NodeKind::Action);
    t.description =
        "Adds an item to a Notion database. Use {{field}} to fill in data from earlier steps. Other properties go one "
        "per line, such as Status: To do.";
    t.icon = "notion";
    t.summary = "{title}";
    t.keywords = {"notion", "database", "create", "add", "row", "page", "item"};
    t.output_fields = item_fields();
    t.run_fn = notion_create_item_run;
    t.check_fn = notion_create_item_check;
    // The defaults give each property of the schema an empty string, and the retries setting is
    // added to both inside the helper.
    types.push_back(finish_notion_action(std::move(t), std::move(schema),
                                         {{"database", ""}, {"title", ""}, {"properties", ""}, {"text", ""}}));
  }
  {
    Json schema = {{"type", "object"},
                   {"properties",
                    {{"page", text_setting("Page", "A page's link or ID. Empty: the item from the step before.", 500, false)},
                     {"text", text_setting("Text", "Added at the end of the page. Fields are filled in, e.g. {{summary}}.",
                                           20000, true)}}},
                   {"order", {"page", "text"}}};
    Json defaults = {{"page", ""}, {"text", ""}};
    // Must come before the schema and defaults are moved into the helper below. The gate in the
    // run method reads the settings added here.
    registry::add_confirm_practice_settings(schema, defaults, "Ask me before adding it",
                                            "Practice mode: log the text, add nothing");
    NodeType t = registry::new_node_type("notion.action.append_text", "Add text to a page (Notion)", NodeKind::Action);
    t.description =
        "Adds text at the end of a Notion page (the item from the step before, or one you name), one paragraph per "
        "line. Can ask you first.";
    t.icon = "doc";
    t.summary = "{text}";
    t.keywords = {"notion", "page", "append", "add", "text", "note", "write"};
    // Lists only the two fields the step adds, since its output also carries the input's own
    // fields.
    t.output_fields = {registry::output_field("appended", FieldKind::Number, "How many paragraphs were added", "3"),
                       registry::output_field("pageId", FieldKind::Text, "The page's ID", "1a2b3c4d-5e6f-…")};
    // Matches the run method, which starts its output from the input object. Creating and updating
    // leave this unset because they return the Notion page instead.
    t.passes_on = true;
    t.run_fn = notion_append_text_run;
    t.check_fn = notion_append_text_check;
    types.push_back(finish_notion_action(std::move(t), std::move(schema), std::move(defaults)));
  }
  {
    // There is no database setting: the page alone is enough, as its properties carry their types.
    Json schema = {{"type", "object"},
                   {"properties",
                    {{"page", text_setting("Item", "An item's link or ID. Empty: the item from the step before.", 500, false)},
                     {"properties", text_setting("Properties",
                                                 "Name: value, one per line, by the database's property names; "
                                                 "properties not named keep what they have. Dates like 2026-10-20, "
                                                 "yes/no for checkboxes.",
                                                 8000, true)}}},
                   {"order", {"page", "properties"}}};
    NodeType t = registry::new_node_type("notion.action.update_item", "Update database item (Notion)", NodeKind::Action);
    t.description =
        "Changes properties of a Notion database item (the one from the step before, or one you name), one per line, "
        "such as Status: Done.";
    t.icon = "notion";
    t.summary = "{properties}";
    t.keywords = {"notion", "update", "change", "status", "property", "item"};
    t.output_fields = item_fields();
    t.run_fn = notion_update_item_run;
    t.check_fn = notion_update_item_check;
    types.push_back(finish_notion_action(std::move(t), std::move(schema), {{"page", ""}, {"properties", ""}}));
  }

  {
    // The common setting is reused and only its description replaced, to tell the user how a
    // People property is picked on a Notion page.
    Json mention = trackers::add_mention_setting();
    mention["description"] =
        "Starts the comment with a mention of the people in the page's People property (the first person, or "
        "everyone; the first People property by name if there are several). With no one in it, the comment goes out "
        "without one.";
    Json schema = {{"type", "object"},
                   {"properties",
                    {{"page", text_setting("Page", "A page's link or ID. Empty: the page from the step before.", 500, false)},
                     {"text", text_setting("Comment",
                                           "Posted as the connected account, in the page's comments. Fields are "
                                           "filled in, e.g. {{summary}}.",
                                           16000, true)},
                     {"mention", mention}}},
                   {"order", {"page", "text", "mention"}}};
    // "none" keeps mentions off until they are chosen, and the run method then skips reading the
    // page.
    Json defaults = {{"page", ""}, {"text", ""}, {"mention", "none"}};
    // The wording matches the append step, but the run method asks by default here, while
    // appending does not.
    registry::add_confirm_practice_settings(schema, defaults, "Ask me before adding it",
                                            "Practice mode: log the comment, add nothing");
    NodeType t = registry::new_node_type("notion.action.comment", "Add comment (Notion)", NodeKind::Action);
    t.description =
        "Adds a comment to a Notion page (the page from the step before, or one you name), and can mention the people "
        "it's assigned to. The connection needs Notion's Insert comments capability. Asks you first unless you turn "
        "that off.";
    t.icon = "comment";
    t.summary = "{text}";
    t.keywords = {"notion", "comment", "page", "reply", "mention", "nudge", "discussion"};
    // The last two fields carry an extra flag. "mentionNote" is present only when a mention was
    // asked for and nobody was found.
    t.output_fields = {
        registry::output_field("commented", FieldKind::YesNo, "The comment was added", "true"),
        registry::output_field("pageId", FieldKind::Text, "The page's ID", "1a2b3c4d-5e6f-…"),
        registry::output_field("mentioned", FieldKind::List, "Names mentioned in the comment", "Ann Lee", true),
        registry::output_field("mentionNote", FieldKind::Text, "Why no one was mentioned (when asked to)",
                               "No one is assigned, so no one was mentioned.", true)};
    t.passes_on = true;
    t.run_fn = notion_comment_run;
    t.check_fn = notion_comment_check;
    types.push_back(finish_notion_action(std::move(t), std::move(schema), std::move(defaults)));
  }
  // The vector returned here is a temporary that lives for the whole loop, so its entries can be
  // moved out instead of copied.
  for (NodeType& t : notion_followup_catalog()) types.push_back(std::move(t));
  {
    // A scope's keys, properties and defaults describe the same settings three times over; a new
    // setting has to be added to each.
    trackers::ScopeSettings scope;
    scope.keys = {"database", "statusProperty"};
    Json property = property_setting(
        "Status property", "status",
        "The Status or Select property it changes. A Status goes forward by its groups; a Select by the options you "
        "mark below.");
    // Marked as needed on this step alone. The follow-up triggers build their own status property
    // setting, where leaving it empty can have a meaning.
    property["needed"] = true;
    scope.properties = {{"database", database_setting()}, {"statusProperty", property}};
    scope.defaults = {{"database", ""}, {"statusProperty", ""}};
    NodeType t = trackers::set_status_node_type(status_mover(), "notion.action.set_status", "Set status (Notion)", scope);
    // A reference into the type's own schema, so these edits have to be finished before the type
    // is moved into the list.
    Json& props = t.config_schema["properties"];
    const Json after = Json::array({"database", "statusProperty"});
    // The status choices can't be listed until both the database and the property are known, so
    // the lists built by the shared helper are told to wait for the two.
    props["status"]["x-choices"]["after"] = after;
    props["before"]["x-choices"]["after"] = after;
    props["task"]["description"] =
        "The page's link or ID; fields work. Empty: the page from the step before. A push run routed to a page moves "
        "that one.";
    props["status"]["description"] = "The status or option it moves the page to. Listed from the connected Notion account.";
    t.icon = "notion";
    t.scopes = {"notion:api"};
    // Set after the helper has built the type, so this check is the one that applies. It covers
    // the database, the property and the status.
    t.check_fn = notion_set_status_check;
    types.push_back(std::move(t));
  }
  return types;
}

// Builds the done, quiet and past-due triggers from one set of settings and texts, then alters
// those whose rules differ. They share the base check; two of them wrap it to require one more
// property.
std::vector<NodeType> notion_followup_catalog() {
  trackers::ScopeSettings scope;
  scope.keys = {"database", "statusProperty", "doneOption", "dateProperty", "peopleProperty"};
  scope.properties = {
      {"database", database_setting()},
      {"statusProperty", property_setting("Status property", "status",
                                          "A Status or Select property. A Status in the Complete group is done. "
                                          "Empty: the database's first Status property (by name).")},
      {"doneOption", choice_setting("Done option", "options", Json::array({"database", "statusProperty"}),
                                    "With a Select property: the option that means done. With a Status property, "
                                    "this option is done too, besides the Complete group.")},
      {"dateProperty", property_setting("Due date property", "date",
                                        "The Date property that says when a page is due (a range's end). Empty: no "
                                        "due dates.")},
      {"peopleProperty", property_setting("Assignee property", "people",
                                          "The People property that says who a page is assigned to. Empty: no one.")}};
  scope.defaults = {{"database", ""}, {"statusProperty", ""}, {"doneOption", ""}, {"dateProperty", ""},
                    {"peopleProperty", ""}};
  const std::string web = core::endpoints()->notion_web;
  trackers::FollowupTrackerTexts texts;
  // These three ids are compared in the loop below and used again when the watchers are added. A
  // change here must be made in those places too.
  texts.done_type_id = "notion.trigger.done";
  texts.quiet_type_id = "notion.trigger.quiet";
  texts.past_due_type_id = "notion.trigger.past_due";
  texts.service_key = "notion";
  texts.noun = "task";
  texts.scope_noun = "database";
  texts.display_name = "Notion";
  // The entries are told apart by position: two ids, their two links, then the names. The links
  // are interned because they are built from a local string, and the last two places are left
  // without an example.
  texts.examples = {"1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d",
                    "2b3c4d5e-6f7a-4b8c-9d0e-1f2a3b4c5d6e",
                    registry::intern_text(web + "/Send-the-launch-email-1a2b3c4d5e6f4a7b8c9d0e1f2a3b4c5d"),
                    registry::intern_text(web + "/Book-the-venue-2b3c4d5e6f7a4b8c9d0e1f2a3b4c5d6e"),
                    "Launch tasks",
                    "In progress",
                    std::nullopt,
                    std::nullopt};
  registry::PollCost cost;
  cost.service = "Notion";
  cost.unit = "requests";
  cost.item = "page";
  // Counted at three requests a check against one for the new-item trigger, so checking every 5
  // minutes comes to 864 requests a day.
  cost.per_check = 3;
  cost.free_per_day = 259200;
  cost.per_minute = true;
  texts.poll_cost = cost;
  std::vector<NodeType> types = trackers::build_followup_trigger_types(followup_tracker(), texts, scope);
  for (NodeType& t : types) {
    t.scopes = {"notion:api"};
    t.check_fn = notion_followup_check;
    // Lets a later comment step mention the right people: notion_comment_run reads this field from
    // its input and matches it against a property's id or name.
    t.output_fields.push_back(registry::output_field("peopleProperty", FieldKind::Text,
                                                     "The Assignee property, for Add comment's mention", "%3AUPp", true));
    Json& props = t.config_schema["properties"];
    // The key is tested first because indexing a Json object that isn't const would add an empty
    // "task" setting where there was none.
    if (t.type_id == "notion.trigger.quiet" && props.contains("task"))
      props["task"]["description"] =
          "The page's link. Talvick stops watching it once it's in the trash or its first Status property (by name) "
          "is in the Complete group.";
    if (t.type_id == "notion.trigger.past_due") {
      props["dateProperty"]["description"] = "The Date property that says when a page is due (a range's end).";
      // Runs the base check and adds to its result, so an invalid database and a blank due date
      // property are reported together. The due date property is required even when a single task
      // is watched.
      t.check_fn = [](const Json& settings) {
        auto problems = notion_followup_check(settings);
        if (core::trim(registry::text_setting(settings, "dateProperty")).empty())
          problems.push_back("Choose the due date property");
        return problems;
      };
    }
    if (t.type_id == "notion.trigger.done") {
      // Replaces the shared description, which offers an empty value as a way to use the first
      // Status property. This trigger's check refuses an empty one.
      props["statusProperty"]["description"] =
          "A Status or Select property. A page is done when it moves into the Complete group (a Status) or to the "
          "done option.";
      // A status property is demanded on top of the base check, again whether one task or the
      // whole database is watched.
      t.check_fn = [](const Json& settings) {
        auto problems = notion_followup_check(settings);
        if (core::trim(registry::text_setting(settings, "statusProperty")).empty())
          problems.push_back("Choose the status property");
        return problems;
      };
    }
  }
  return types;
}

// Ties each trigger's type id to the code that watches it. The follow-up triggers share one
// tracker and differ by kind, while each start of the new-item trigger gets a poll object of its
// own.
void add_notion_watchers(engine::TriggerWatchers& watchers) {
  trackers::add_followup_watchers(watchers, followup_tracker(),
                                 {{"notion.trigger.quiet", trackers::FollowupKind::Quiet},
                                  {"notion.trigger.past_due", trackers::FollowupKind::PastDue},
                                  {"notion.trigger.done", trackers::FollowupKind::Done}});
  watchers.add("notion.trigger.new_item", [](const engine::TriggerStart& start) -> std::unique_ptr<engine::TriggerState> {
    // The new state takes its settings, key, account and host from the start request; ownership
    // passes to the caller.
    return std::make_unique<NotionItemPoll>(start.settings, start.key, start.account, start.host);
  });
}

// Lists a database's properties, or the options of one property, for the settings' choice fields.
// Both begin with the same two requests: find the data source, then read its schema.
core::Result<std::vector<registry::CloudOption>> load_notion_options(engine::PipelineHost& host,
                                                                     const registry::OptionListRequest& request) {
  if (!request.account_id) return core::fail(core::ErrorKind::Other, "Connect this step to a Notion account first.");
  // Refused before Notion is contacted. "options" and "statuses" are handled alike further down;
  // only "properties" takes a different branch.
  if (request.what != "options" && request.what != "statuses" && request.what != "properties")
    return core::fail(core::ErrorKind::Other, fmt::format("Notion has no {} to choose.", request.what));
  // A setting that wasn't sent reads as an empty string, so the lookups below deal with one kind
  // of absence.
  auto parent = [&](const char* key) {
    auto it = request.parent.find(key);
    return it == request.parent.end() ? std::string() : it->second;
  };
  const std::string& account = *request.account_id;
  auto source = notion_data_source_id(host, account, parent("database"));
  // Only the message survives the conversion; the API status is dropped, and callers see a general
  // error.
  if (!source) return core::fail(core::ErrorKind::Other, source.error().message);
  auto schema = notion_get(host, account, "data_sources/" + path_piece(*source));
  if (!schema) return core::fail(core::ErrorKind::Other, schema.error().message);
  // Anything but an object becomes an empty one. A property list then comes back empty, and an
  // option list ends in the error about the property.
  const Json properties =
      schema->is_object() && schema->contains("properties") && (*schema)["properties"].is_object()
          ? (*schema)["properties"]
          : Json::object();
  std::vector<registry::CloudOption> out;
  if (request.what == "properties") {
    const std::string kind = parent("kind");
    std::vector<std::string> types;
    // "status" takes in Select properties too, since the status steps work with either sort.
    if (kind == "date") types = {"date"};
    else if (kind == "people") types = {"people"};
    else if (kind == "status") types = {"status", "select"};
    else return core::fail(core::ErrorKind::Other, "Which kind of property?");
    for (const auto& [name, value] : properties.items()) {
      const PropertyRef ref = property_ref(name, value);
      if (std::find(types.begin(), types.end(), ref.type) == types.end()) continue;
      std::optional<std::string> detail;
      // Shown only for the "status" kind, where the list can mix two types. For dates and people
      // the detail would be the same on each line.
      if (kind == "status") detail = ref.type == "status" ? "Status" : "Select";
      out.push_back({ref.id, ref.name, detail});
    }
    return out;
  }
  // The user may have picked a property that was since removed or renamed in Notion, so a failed
  // lookup is reported instead of giving an empty list.
  auto ref = find_property(properties, parent("statusProperty"));
  if (!ref) return core::fail(core::ErrorKind::Other, "That property isn't in the database any more.");
  // Notion keeps a property's configuration under its type, so a Select called "Stage" has its
  // options at Stage, select, options. The key is tested first because a const Json can't be
  // indexed by a key it lacks.
  const Json& config = properties[ref->name].contains(ref->type) ? properties[ref->name][ref->type] : Json();
  // A property of a type without options gives an empty list, not an error.
  if (!config.is_object() || !config.contains("options") || !config["options"].is_array()) return out;
  // Status properties have groups and Select ones don't. With an empty array the loop below finds
  // nothing, and Select options carry no detail.
  const Json groups = config.contains("groups") && config["groups"].is_array() ? config["groups"] : Json::array();
  for (const Json& option : config["options"]) {
    // An option without a string id and name is skipped, so one odd entry doesn't cost the user
    // the rest of the list.
    if (!option.is_object() || !option.contains("id") || !option["id"].is_string() || !option.contains("name") ||
        !option["name"].is_string())
      continue;
    std::optional<std::string> detail;
    // Groups refer to their options by id. If "Done" has an id listed under the group "Complete",
    // its detail becomes "Complete"; the search stops at the first group that holds the id, even
    // if that group has no name.
    for (const Json& g : groups)
      if (g.is_object() && g.contains("option_ids") && g["option_ids"].is_array() &&
          std::find(g["option_ids"].begin(), g["option_ids"].end(), option["id"]) != g["option_ids"].end()) {
        if (g.contains("name") && g["name"].is_string()) detail = g["name"].get<std::string>();
        break;
      }
    out.push_back({option["id"].get<std::string>(), option["name"].get<std::string>(), detail});
  }
  return out;
}

// Does nothing without a host, so the host must be set before this is called. The lambda keeps its
// own copy of the host pointer and doesn't refer back to the pipelines object.
void add_notion_option_sources(engine::Pipelines& pipelines) {
  if (!pipelines.host) return;
  auto host = pipelines.host;
  pipelines.option_sources.push_back({"notion", [host](const registry::OptionListRequest& request) {
                                        return load_notion_options(*host, request);
                                      }});
}

}  // namespace talvick::pipelines::nodes::notion
