/*
 * Adds Trello's watchers and setting choices to the engine and describes its follow-up triggers
 * and its Set status action for the editor. The shared builders in trackers do the general work;
 * this code gives them Trello's settings and texts, then adjusts the types they return. The
 * trigger ids are written twice, once for the watchers and once for the catalog, and must stay the
 * same in both, or a trigger could be chosen without being watched. The watchers and the trigger
 * types also share one tracker object.
 */
#include "pipelines/nodes/trello/catalog.h"

#include <algorithm>
#include <memory>

#include "core/endpoints.h"
#include "pipelines/engine/host.h"
#include "pipelines/nodes/trello/cards.h"
#include "pipelines/nodes/trello/followup.h"
#include "pipelines/nodes/trello/options.h"
#include "pipelines/nodes/trello/trello.h"
#include "pipelines/registry/schema.h"
#include "pipelines/trackers/followup_types.h"

namespace talvick::pipelines::nodes::trello {

namespace {

// Made on the first call and kept until the program ends; C++ makes that first call safe across
// threads. The object is const and handed to several users, so it must not hold state for a single
// trigger.
const std::shared_ptr<const TrelloFollowupTracker>& followup_tracker() {
  static const auto tracker = std::make_shared<const TrelloFollowupTracker>();
  return tracker;
}
const std::shared_ptr<const TrelloStatusMover>& status_mover() {
  static const auto mover = std::make_shared<const TrelloStatusMover>();
  return mover;
}

}  // namespace

void add_trello_watchers(engine::TriggerWatchers& watchers) {
  add_trello_card_watchers(watchers);
  trackers::add_followup_watchers(watchers, followup_tracker(),
                                 {{"trello.trigger.quiet", trackers::FollowupKind::Quiet},
                                  {"trello.trigger.past_due", trackers::FollowupKind::PastDue},
                                  {"trello.trigger.done", trackers::FollowupKind::Done}});
}

void add_trello_option_sources(engine::Pipelines& pipelines) {
  // The choices are fetched through the host, so without one no source is added.
  if (pipelines.host) pipelines.option_sources.push_back(trello_option_source(pipelines.host));
}

// Returns the problems as texts, and an empty list means the settings can be used.
std::vector<std::string> trello_followup_check(const Json& settings) {
  std::vector<std::string> problems;
  auto target = trackers::followup_target(settings);
  // Watching one card needs only its link. Returning early keeps the board and the done list from
  // being asked for in that mode.
  if (target.one_task) {
    if (target.one_task->empty())
      problems.push_back("Paste the link of the one to watch, or set Watch to every open one");
    return problems;
  }
  // These two are checked separately, so a new trigger with empty settings gets both messages at
  // once.
  if (!trello_followup_scope(settings)) problems.push_back("Choose a board");
  // monostate means that the settings give no usable rule for when a card is done.
  if (std::holds_alternative<std::monostate>(trello_done_rule(settings)))
    problems.push_back("Choose the done list");
  return problems;
}

std::vector<registry::NodeType> trello_tracker_catalog() {
  trackers::ScopeSettings scope;
  // Each key here also needs an entry in the properties and the defaults below.
  scope.keys = {"board", "list", "doneWhen", "doneList"};
  Json board = trello_choice_property("Board", "boards", std::nullopt);
  board["needed"] = true;
  board["description"] = "The cards on this board. Listed from the connected Trello account.";
  // The last argument names the setting this one depends on: the lists offered are those of the
  // chosen board.
  Json list = trello_choice_property("List", "lists", "board");
  list["x-choices"]["all"] = "All lists";
  list["description"] = "Only the cards in this list, or All lists (empty is the same).";
  Json done_when = {{"type", "string"},
                    {"title", "A card is done when"},
                    {"description", "Trello has no done mark of its own. Archived cards count as done too."},
                    {"enum", {"list", "dueComplete"}},
                    {"enumLabels", {"It's moved to a list", "Its due date is marked complete"}}};
  Json done_list = trello_choice_property("Done list", "lists", "board");
  done_list["description"] = "Cards in this list are done.";
  // The done list is shown only while "doneWhen" is "list". Marking the due date complete needs no
  // list.
  done_list["x-showIf"] = {{"doneWhen", "list"}};
  scope.properties = {{"board", board}, {"list", list}, {"doneWhen", done_when}, {"doneList", done_list}};
  scope.defaults = {{"board", ""}, {"list", ""}, {"doneWhen", "list"}, {"doneList", ""}};

  const std::string web = core::endpoints()->trello_web;
  trackers::FollowupTrackerTexts texts;
  texts.done_type_id = "trello.trigger.done";
  texts.quiet_type_id = "trello.trigger.quiet";
  texts.past_due_type_id = "trello.trigger.past_due";
  texts.service_key = "trello";
  texts.noun = "card";
  texts.scope_noun = "board";
  texts.display_name = "Trello";
  texts.examples = {"5abbe4b7ddc1b351ef961414",
                    "5abbe4b7ddc1b351ef961415",
                    registry::intern_text(web + "/c/AbCd1234"),
                    registry::intern_text(web + "/c/EfGh5678"),
                    "Launch",
                    "Doing",
                    std::nullopt,
                    std::nullopt};
  registry::PollCost cost;
  cost.service = "Trello";
  cost.unit = "requests";
  cost.item = "card";
  // With 4 requests for each check, 864000 requests a day are enough for 216000 checks.
  cost.per_check = 4;
  cost.free_per_day = 864000;
  texts.poll_cost = cost;

  std::vector<registry::NodeType> types =
      trackers::build_followup_trigger_types(followup_tracker(), texts, scope);
  // Changes the built types in place, so the loop variable must be a reference. Texts set here
  // replace those from the builder.
  for (registry::NodeType& t : types) {
    t.scopes = {"trello:api"};
    t.summary = "{boardName}";
    t.check_fn = trello_followup_check;
    if (t.type_id == "trello.trigger.quiet")
      t.config_schema["properties"]["task"]["description"] =
          "The card's link. Talvick stops watching it once it's archived or its due date is marked "
          "complete.";
    if (t.type_id == "trello.trigger.done") {
      t.config_schema["properties"]["doneWhen"]["description"] =
          "Trello has no done mark of its own. Archiving a card doesn't count: move it to the list, "
          "or mark its due date complete.";
      // The list setting has to go from the properties, the defaults and the order alike; left in
      // one of them, the key would point to a setting that no longer exists.
      t.config_schema["properties"].erase("list");
      t.default_config.erase("list");
      // Copies the order without "list" and keeps the rest in sequence: board, list, doneWhen
      // becomes board, doneWhen.
      Json order = Json::array();
      for (const Json& k : t.config_schema["order"])
        if (k != "list") order.push_back(k);
      t.config_schema["order"] = std::move(order);
    }
  }

  // Moving a card needs only the board, so this action gets a scope of its own without the list
  // and done settings.
  trackers::ScopeSettings status_scope;
  status_scope.keys = {"board"};
  Json status_board = trello_choice_property("Board", "boards", std::nullopt);
  status_board["needed"] = true;
  status_board["description"] =
      "The board whose lists it moves cards between. Listed from the connected Trello account.";
  status_scope.properties = {{"board", status_board}};
  status_scope.defaults = {{"board", ""}};
  registry::NodeType status = trackers::set_status_node_type(
      status_mover(), "trello.action.set_status", "Set status (Trello)", status_scope);
  // This refers into status, so it may be used only until status is moved into the vector below.
  Json& props = status.config_schema["properties"];
  props["task"]["description"] =
      "The card's link or ID; fields work. Empty: the card from the step before. A push run routed "
      "to a card moves that one.";
  props["status"]["title"] = "Move to list";
  props["status"]["description"] = "The list it moves the card to. Listed from the connected Trello account.";
  status.scopes = {"trello:api"};
  status.check_fn = trello_set_status_check;
  types.push_back(std::move(status));
  return types;
}

}  // namespace talvick::pipelines::nodes::trello
