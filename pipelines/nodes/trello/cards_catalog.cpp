// Trello's provider and account entries, its three card triggers and its three card actions.
#include <memory>

#include "core/endpoints.h"
#include "core/url.h"
#include "pipelines/engine/host.h"
#include "pipelines/nodes/trello/cards.h"
#include "pipelines/registry/node_ops.h"
#include "pipelines/registry/schema.h"
#include "pipelines/trackers/followup.h"
#include "pipelines/trackers/followup_types.h"

namespace talvick::pipelines::nodes::trello {

namespace {

using registry::DataKind;
using registry::FieldKind;
using registry::NodeType;
using registry::OutputField;
using registry::Port;
using store::NodeKind;

// Takes the host from the configured Trello web address, so the sample link and the board hint
// name the same site the endpoints point to. An address that doesn't parse falls back to
// trello.com rather than leaving those texts without a host.
std::string web_host() {
  auto url = core::parse_url(core::endpoints()->trello_web);
  return url ? url->host_name() : std::string("trello.com");
}

// Builds a fresh list on each call, so a caller can append its own fields without touching another
// type's. The three triggers and the create and move actions start from it; the comment action
// declares its own short list instead. A field added here therefore shows up on five node types,
// and the steps behind them have to fill it.
std::vector<OutputField> card_fields() {
  const std::string_view link = registry::intern_text("https://" + web_host() + "/c/AbCd1234");
  return {
      registry::output_field("id", FieldKind::Text, "The card's ID", "5f9a1b2c3d4e5f6a7b8c9d0e"),
      registry::output_field("gid", FieldKind::Text, "The card's ID (same as id)", "5f9a1b2c3d4e5f6a7b8c9d0e"),
      registry::output_field("name", FieldKind::Text, "The card's title", "Fix the signup form"),
      registry::output_field("notes", FieldKind::LongText, "The card's description",
                             "Users can't sign up on Safari", true),
      registry::output_field("completed", FieldKind::YesNo, "Its due date is marked complete", "false"),
      registry::output_field("due", FieldKind::Date, "The day it's due", "2026-10-30", true),
      registry::output_field("dueAt", FieldKind::Time, "The time it's due", "2026-10-30T15:00:00.000Z", true),
      registry::readable_when_field("When it's due, easy to read", "dueAt"),
      registry::output_field("url", FieldKind::Link, "Opens the card in Trello", link),
      registry::output_field("project", FieldKind::Text, "Its board (same as board)", "Website"),
      registry::output_field("board", FieldKind::Text, "Its board", "Website"),
      registry::output_field("list", FieldKind::Text, "Its list", "To do"),
      registry::output_field("listId", FieldKind::Text, "The list's ID", "5f9a1b2c3d4e5f6a7b8c9d0f"),
      registry::output_field("change", FieldKind::Text, "Why it came", "new"),
      registry::output_field("service", FieldKind::Text, "Where it came from", "trello"),
  };
}

// Shared by the three triggers and the create action, so one wording covers all four. It sets a
// type and a length but no minimum, which means a blank board gets past the schema.
Json board_property() {
  return {{"type", "string"},
          {"title", "Board"},
          {"maxLength", 300},
          {"description", "The board's name, or its address such as " + web_host() + "/b/AbC123."}};
}

// The two arrays are matched by position: the first label describes the first value, and so on.
// Both come from the registry's lists, so those have to stay equally long and in the same order.
// The values are text, which is why the triggers' defaults hold "5" in quotes and not the number
// 5.
Json every_property() {
  Json values = Json::array();
  Json labels = Json::array();
  for (std::string_view v : registry::poll_interval_values()) values.push_back(v);
  for (std::string_view l : registry::poll_interval_labels()) labels.push_back(l);
  return {{"type", "string"}, {"title", "Check every"}, {"enum", values}, {"enumLabels", labels}};
}

// Returns a plain Json that callers may still extend before using it, as the create and comment
// actions do to turn a field into a text area.
Json text_property(std::string_view title, std::string_view description, int max_length) {
  return {{"type", "string"}, {"title", title}, {"description", description}, {"maxLength", max_length}};
}

// Describes what polling costs: one request for a check plus one for each item found. Checking
// every 5 minutes makes 12 × 24 = 288 checks a day, so a day with 10 new cards comes to 298
// requests, to be set against the daily allowance below. The item word changes with the trigger:
// card or comment.
registry::PollCost poll_cost(std::string_view item) {
  registry::PollCost cost;
  cost.service = "Trello";
  cost.unit = "requests";
  cost.per_check = 1;
  cost.per_item = 1;
  cost.item = item;
  cost.free_per_day = 864000;
  return cost;
}

// Fills in what the three triggers have in common. The caller still has to set the keywords, the
// schema and its defaults, the poll cost and run_fn, since none of them is touched here. Extra
// output fields must be appended to the list and not assigned over it, or the card's own fields
// are lost.
NodeType trigger_type(std::string_view type_id, std::string_view name, std::string_view icon,
                      std::string_view out_label, std::string_view description) {
  NodeType t = registry::new_node_type(type_id, name, NodeKind::Trigger);
  t.description = description;
  t.category = "trello";
  t.icon = icon;
  t.inputs = {Port{"account", "Trello", DataKind::Account}};
  t.outputs = {Port{"out", out_label, DataKind::Task}};
  t.suggest_next = {"local.notify.desktop", "logic.if", "trello.action.comment"};
  // Single braces name a setting of this node, unlike the double braces that stand for a field of
  // the data. Renaming the board property means changing this too; the actions' summaries depend
  // on title, text and list in the same way.
  t.summary = "{board}";
  t.scopes = {"trello:api"};
  // One check serves all three triggers and receives the settings alone, without the type's ID. It
  // has to cope with keys that exist on just some of them, such as from, when or skipMine.
  t.check_fn = trello_trigger_check;
  // The interval is worked out from the settings handed in, so two triggers of the same type can
  // run at different paces.
  t.check_schedule = registry::CheckSchedule{
      [](const Json& settings) { return registry::read_every_minutes_of("trello", settings); }, true,
      false, {}};
  t.output_fields = card_fields();
  return t;
}

// One node type stands for two kinds of poll. The when setting decides between added and changed
// cards, and add_trello_card_watchers passes the settings through card_poll_kind to pick the kind.
NodeType card_trigger_type() {
  NodeType t = trigger_type(
      "trello.trigger.card", "New or changed card (Trello)", "trello", "The card",
      "Starts the pipeline when a card is added to a Trello board (or one of its lists), or when a "
      "card's title, description, due date, done mark or archiving changes. Cards from before it's "
      "switched on don't count.");
  t.keywords = {"trello", "card",    "board",   "list",    "kanban",   "new",
                "changed", "edited", "updated", "renamed", "archived", "trigger"};
  // These enum values are what card_poll_kind reads, so a word changed here must be changed there
  // as well. An absent value counts as added, the same as the default below.
  Json when = {{"type", "string"},
               {"title", "When"},
               {"description", "Cards added, or cards changed, since the last check. For cards moved "
                               "between lists, use Card moved (Trello)."},
               {"enum", {"added", "changed"}},
               {"enumLabels", {"A card is added", "A card is changed"}}};
  // Shown just when cards are watched for changes. It is left out of the required list, so a
  // trigger for added cards is valid without it.
  Json change = {{"type", "string"},
                 {"title", "Which change"},
                 {"description", "One run per card and change in each check, with the value before it in {{before}}."},
                 {"enum", {"any", "name", "desc", "due", "dueComplete", "closed"}},
                 {"enumLabels", {"Any of these", "The title", "The description", "The due date",
                                 "Marked done or not done", "Archived or put back"}},
                 {"x-showIf", {{"when", "changed"}}}};
  // A setting lives in three places: properties defines it, order places it in the form, and
  // default_config gives its starting value. Add or rename it in all three. Only when and every
  // are required here, so the schema accepts an empty board or list.
  t.config_schema = {{"type", "object"},
                     {"properties",
                      {{"board", board_property()},
                       {"list", text_property("List", "A list's name on that board. Empty for the whole board.", 200)},
                       {"when", when},
                       {"change", change},
                       {"onlyMine", trackers::only_mine_setting("card")},
                       {"every", every_property()}}},
                     {"required", {"when", "every"}},
                     {"order", {"board", "list", "when", "change", "onlyMine", "every"}}};
  t.default_config = {{"board", ""}, {"list", ""}, {"when", "added"}, {"change", "any"},
                      {"onlyMine", false}, {"every", "5"}};
  t.poll_cost = poll_cost("card");
  // Output fields belong to the type and not to one node's settings, so changed and before are
  // declared even for a trigger that watches added cards.
  t.output_fields.push_back(registry::output_field(
      "changed", FieldKind::Text, "What changed: title, description, due date, done or archived", "title", true));
  t.output_fields.push_back(registry::output_field("before", FieldKind::LongText, "The value before the change",
                                                   "Fix the sign-up form", true));
  t.run_fn = trello_card_trigger_run;
  return t;
}

// Takes two list filters where the other triggers take one. With "Done" as list and "To do" as
// from, a move from To do to Done matches, while one from Doing to Done doesn't. With both blank,
// any move between two lists counts.
NodeType moved_trigger_type() {
  NodeType t = trigger_type("trello.trigger.moved", "Card moved (Trello)", "move", "The card",
                            "Starts the pipeline when a card is moved from one list to another on a "
                            "Trello board. Moves from before it's switched on don't count.");
  t.keywords = {"trello", "card", "board", "list", "kanban", "moved", "move", "done", "column", "trigger"};
  t.config_schema = {
      {"type", "object"},
      {"properties",
       {{"board", board_property()},
        {"list", text_property("Into list", "A list's name on that board. Empty: a move into any list.", 200)},
        {"from", text_property("From list", "Only moves out of this list. Empty: from any list.", 200)},
        {"onlyMine", trackers::only_mine_setting("card")},
        {"every", every_property()}}},
      {"required", {"every"}},
      {"order", {"board", "list", "from", "onlyMine", "every"}}};
  t.default_config = {{"board", ""}, {"list", ""}, {"from", ""}, {"onlyMine", false}, {"every", "5"}};
  t.poll_cost = poll_cost("card");
  // The shared list field holds the card's list, so the list it left needs a field of its own.
  t.output_fields.push_back(
      registry::output_field("fromList", FieldKind::Text, "The list it was moved from", "To do"));
  t.run_fn = trello_moved_trigger_run;
  return t;
}

// Hands on the card's fields with the comment's added after them, so later steps can use both from
// one item.
NodeType comment_trigger_type() {
  NodeType t = trigger_type("trello.trigger.comment", "New comment (Trello)", "comment",
                            "The card and comment",
                            "Starts the pipeline when someone comments on a card on a Trello board (or "
                            "in one of its lists). Comments from before it's switched on don't count.");
  t.keywords = {"trello", "comment", "card", "board", "reply", "mention", "message", "kanban", "trigger"};
  // This is just the switch. The rule about Talvick's own comments isn't tied to its value in the
  // schema, so the comment poll has to keep it with the switch on or off. Without that rule, a
  // pipeline that answers comments would start itself again with its own answer.
  Json skip = {{"type", "boolean"},
               {"title", "Leave out my own comments"},
               {"description", "Comments this Trello account wrote. Talvick's own Comment on card never "
                               "starts it, even with this off, so a pipeline can't set itself off."}};
  t.config_schema = {
      {"type", "object"},
      {"properties",
       {{"board", board_property()},
        {"list", text_property("List", "Only cards in this list. Empty for the whole board.", 200)},
        {"onlyMine", trackers::only_mine_setting("card")},
        {"skipMine", skip},
        {"every", every_property()}}},
      {"required", {"every"}},
      {"order", {"board", "list", "onlyMine", "skipMine", "every"}}};
  t.default_config = {{"board", ""}, {"list", ""}, {"onlyMine", false}, {"skipMine", true}, {"every", "5"}};
  t.poll_cost = poll_cost("comment");
  // Set on this trigger alone; its item carries what a person wrote along with their name and
  // username.
  t.private_by_default = true;
  t.output_fields.push_back(
      registry::output_field("comment", FieldKind::LongText, "The comment's text", "Looks good, ship it"));
  t.output_fields.push_back(registry::output_field("author", FieldKind::Text, "Who wrote it", "Vuv Zudedavu"));
  t.output_fields.push_back(
      registry::output_field("authorUsername", FieldKind::Text, "Their Trello username", "vuv"));
  t.output_fields.push_back(registry::output_field("commentedAt", FieldKind::Time, "When it was written",
                                                   "2026-11-02T09:30:00.000Z"));
  OutputField when = registry::output_field("commentedWhen", FieldKind::Text,
                                            "When it was written, easy to read", "Tue 27 Oct, 14:30", true);
  // The readable text is derived from the field named here, so this name has to stay the same as
  // the commentedAt field added above.
  when.derived = registry::Derivation{"commentedAt", registry::DerivedText::Readable};
  t.output_fields.push_back(when);
  t.run_fn = trello_comment_trigger_run;
  return t;
}

// Completes an action whose own parts are already set: name, texts, output fields, run_fn and
// check_fn stay as the caller left them. The category, ports, suggested next step and scopes are
// overwritten, so setting them earlier has no effect.
NodeType finish_trello_action(NodeType t, Json schema, Json defaults, bool sends) {
  // Both helpers change the schema and the defaults in place, so they must run before the two are
  // moved into the node type. After the move, the added settings would land in emptied values and
  // never reach the node.
  if (sends)
    registry::add_confirm_practice_settings(schema, defaults, "Ask me before posting (recommended)",
                                            "Practice mode: log the comment, post nothing");
  registry::add_retries_setting(schema, defaults, 1);
  t.config_schema = std::move(schema);
  t.default_config = std::move(defaults);
  t.category = "trello";
  // Accepts any data, not just a card, so an action can follow steps from outside Trello. What
  // comes out is typed as a task, like the triggers' output.
  t.inputs = {Port{"in", "Data", DataKind::Any}};
  t.outputs = {Port{"out", "The card", DataKind::Task}};
  t.suggest_next = {"local.notify.desktop"};
  t.scopes = {"trello:api"};
  return t;
}

// Gives the same output fields as a trigger's card, so steps placed after it can use the same
// field names whether the card was found or just made.
NodeType create_card_type() {
  NodeType t = registry::new_node_type("trello.action.create_card", "Create card (Trello)", NodeKind::Action);
  t.description = "Adds a card to a list on a Trello board. Use {{field}} to fill in data from earlier steps.";
  t.icon = "trello";
  t.summary = "{title}";
  t.keywords = {"trello", "card", "create", "add", "task", "kanban"};
  t.run_fn = trello_create_card_run;
  t.check_fn = trello_create_card_check;
  t.output_fields = card_fields();
  Json notes = text_property("Description", "The card's description; Trello's Markdown works. Fields are filled in.", 16000);
  notes["format"] = "textarea";
  Json due = text_property("Due", "2026-10-20, or 2026-10-20 17:00, or a field with a date. Empty for no due date.", 100);
  due["x-fields"] = {"time"};
  // Position is the one required setting and starts as top. Board, list and title may be blank as
  // far as the schema goes.
  Json schema = {
      {"type", "object"},
      {"properties",
       {{"board", board_property()},
        {"list", text_property("List", "A list's name on that board, in any case.", 200)},
        {"title", text_property("Title", "The card's name. Fields are filled in, e.g. {{subject}}.", 1000)},
        {"notes", notes},
        {"due", due},
        {"position", {{"type", "string"},
                      {"title", "Put it at"},
                      {"description", "Where the new card goes in the list."},
                      {"enum", {"top", "bottom"}},
                      {"enumLabels", {"The top of the list", "The bottom of the list"}}}}}},
      {"required", {"position"}},
      {"order", {"board", "list", "title", "notes", "due", "position"}}};
  Json defaults = {{"board", ""}, {"list", ""}, {"title", ""}, {"notes", ""}, {"due", ""}, {"position", "top"}};
  // Passing false adds the retries setting but not the confirm and practice ones, whose wording is
  // about posting a comment.
  return finish_trello_action(std::move(t), std::move(schema), std::move(defaults), false);
}

NodeType comment_action_type() {
  NodeType t = registry::new_node_type("trello.action.comment", "Comment on card (Trello)", NodeKind::Action);
  t.description =
      "Comments on a Trello card: the one from the step before, or one you name by its link "
      "(everyone on the board sees it). Asks you first unless you turn that off.";
  t.icon = "comment";
  t.summary = "{text}";
  t.keywords = {"trello", "comment", "card", "note", "reply"};
  // The fields declared below are just this step's own results. The card that came in is passed on
  // beside them, so card_fields isn't repeated here.
  t.passes_on = true;
  t.output_fields = {
      registry::output_field("commented", FieldKind::YesNo, "The comment was added", "true"),
      registry::output_field("mentioned", FieldKind::List, "Names mentioned in the comment", "Zir Ruru", true),
      registry::output_field("mentionNote", FieldKind::Text, "Why no one was mentioned (when asked to)",
                             "No one is assigned, so no one was mentioned.", true)};
  t.run_fn = trello_comment_run;
  t.check_fn = trello_comment_check;
  Json text = text_property("Comment", "Posted as you. Fields are filled in, e.g. {{summary}}.", 16000);
  text["format"] = "textarea";
  Json mention = trackers::add_mention_setting();
  // Replaces the shared setting's description with Trello's wording and keeps the rest of it,
  // including its choices. The default "none" further down must remain one of those choices.
  mention["description"] =
      "Starts the comment with @username for the card's members (the first, or everyone), so Trello "
      "can notify them. With no members, the comment goes out without one.";
  // Has no required list: an empty card is a normal choice that means the card from the step
  // before.
  Json schema = {{"type", "object"},
                 {"properties",
                  {{"card", text_property("Card", "A card's link. Empty: the card from the step before.", 300)},
                   {"text", text},
                   {"mention", mention}}},
                 {"order", {"card", "text", "mention"}}};
  Json defaults = {{"card", ""}, {"text", ""}, {"mention", "none"}};
  // Passing true makes this the one action here with the confirm and practice settings, which fits
  // the promise in its description to ask first.
  return finish_trello_action(std::move(t), std::move(schema), std::move(defaults), true);
}

// Has no board setting, because the target list is looked up on the card's own board. It can't be
// used to send a card to a different board.
NodeType move_card_type() {
  NodeType t = registry::new_node_type("trello.action.move_card", "Move card (Trello)", NodeKind::Action);
  t.description = "Moves the Trello card from the step before to another list on its board.";
  t.icon = "move";
  t.summary = "{list}";
  t.keywords = {"trello", "move", "card", "list", "done", "kanban"};
  t.output_fields = card_fields();
  t.run_fn = trello_move_card_run;
  t.check_fn = trello_move_card_check;
  // The doubled braces around list matter: they make an object with one key, where a single pair
  // would make a two-element array.
  Json schema = {{"type", "object"},
                 {"properties",
                  {{"list", text_property("Move to list", "A list's name on the card's own board. Fields work.", 200)}}},
                 {"order", {"list"}}};
  return finish_trello_action(std::move(t), std::move(schema), {{"list", ""}}, false);
}

}  // namespace

// Lists the entries in the order they are connected: provider, account, triggers, then actions.
// The type IDs named as next steps in the first two entries are plain text, so renaming a type
// means updating them by hand.
std::vector<NodeType> trello_catalog() {
  using registry::LinkEntry;
  std::vector<NodeType> types;
  types.push_back(registry::provider_entry(
      LinkEntry{"trello.provider", "Trello", "Groups your Trello accounts. Add an account after it.", "trello",
                "trello", {"trello", "boards", "cards", "kanban"}, {"trello.account"}},
      "trello"));
  // The port given here matches the triggers' input in name, label and data kind, which is what
  // lets an account be connected to them.
  types.push_back(registry::account_entry(
      LinkEntry{"trello.account", "Trello account",
                "One Trello account, through your Power-Up's API key and the token you allowed. Add a "
                "trigger after it.",
                "trello", "trello", {"login", "token", "trello"},
                {"trello.trigger.card", "trello.trigger.moved", "trello.trigger.comment"}},
      Port{"account", "Trello", DataKind::Account}));
  types.push_back(card_trigger_type());
  types.push_back(moved_trigger_type());
  types.push_back(comment_trigger_type());
  types.push_back(create_card_type());
  types.push_back(comment_action_type());
  types.push_back(move_card_type());
  return types;
}

// Ties each trigger's type ID to the state that polls for it. The IDs must equal those given to
// trigger_type, and a new trigger needs an entry here as well as in trello_catalog, or it would be
// listed with no watcher added for it.
void add_trello_card_watchers(engine::TriggerWatchers& watchers) {
  // The poll kind is chosen once, from the settings present when the trigger starts, and given to
  // the new state's constructor. The other two watchers pass a fixed kind, as their types have no
  // when setting.
  watchers.add("trello.trigger.card", [](const engine::TriggerStart& start) -> std::unique_ptr<engine::TriggerState> {
    return std::make_unique<TrelloCardPoll>(card_poll_kind(start.settings), start.settings, start.key,
                                            start.account, start.host);
  });
  watchers.add("trello.trigger.moved", [](const engine::TriggerStart& start) -> std::unique_ptr<engine::TriggerState> {
    return std::make_unique<TrelloCardPoll>(TrelloPollKind::Moved, start.settings, start.key, start.account,
                                            start.host);
  });
  watchers.add("trello.trigger.comment", [](const engine::TriggerStart& start) -> std::unique_ptr<engine::TriggerState> {
    return std::make_unique<TrelloCardPoll>(TrelloPollKind::Comment, start.settings, start.key, start.account,
                                            start.host);
  });
}

}  // namespace talvick::pipelines::nodes::trello
