// The Outlook calendar's catalog entries: its two triggers and its two steps.
#include "pipelines/nodes/microsoft/outlook_calendar.h"
#include "pipelines/registry/node_ops.h"
#include "pipelines/registry/schema.h"

namespace talvick::pipelines::nodes::microsoft {

namespace {

using registry::text_property;
using registry::yes_no_property;

using core::Json;
using registry::DataKind;
using registry::FieldKind;
using registry::NodeType;
using store::NodeKind;


// The event fields of both triggers: the shared twenty, then the user's answer and the service.
std::vector<registry::OutputField> trigger_fields() {
  auto fields = calendar::event_output_fields();
  fields.push_back({"myResponse", "Your answer: accepted, declined\u2026", "accepted", FieldKind::Text, true});
  fields.push_back({"service", "Where it came from", "outlook", FieldKind::Text, false});
  return fields;
}

NodeType calendar_trigger(std::string_view id, std::string_view name, std::string_view description,
                          std::string_view icon, std::string_view summary, std::string_view item) {
  NodeType t = registry::new_node_type(id, name, NodeKind::Trigger);
  t.description = description;
  t.category = "microsoft";
  t.icon = icon;
  t.summary = summary;
  t.inputs = {{"account", "Calendar", DataKind::Account}};
  t.outputs = {{"out", "The event", DataKind::CalendarEvent}};
  t.scopes = {"Calendars.Read"};
  t.poll_cost = registry::PollCost{"Outlook", "requests", 1, 0, item, false, 1'440'000, false, false};
  t.check_schedule = registry::CheckSchedule{
      [](const Json& settings) { return registry::read_every_minutes_of("microsoft", settings); }, true, false, {}};
  t.output_fields = trigger_fields();
  return t;
}

NodeType event_changed_type() {
  NodeType t = calendar_trigger(
      "outlook.calendar.trigger.event_changed", "New or changed event (Outlook)",
      "Starts the pipeline when an event on your main Outlook calendar is added, changed or cancelled, from now "
      "to a few weeks ahead. Events already there when it's switched on don't count until they change.",
      "calendar", "{titleContains}", "changed event");
  t.suggest_next = {"local.notify.desktop", "logic.if", "ai.summarize"};
  t.keywords = {"calendar", "event", "meeting", "invite", "changed", "cancelled", "outlook", "trigger"};
  registry::SchemaParts p;
  registry::add_setting(p, "new", yes_no_property("New events"), true);
  registry::add_setting(p, "changed", yes_no_property("Changed events"), true);
  registry::add_setting(p, "cancelled", yes_no_property("Cancelled events"), true);
  registry::add_setting(p, "titleContains", calendar::title_filter_property(), "");
  registry::add_setting(p, "skipDeclined", yes_no_property("Skip events I declined"), true);
  registry::add_setting(p, "days",
                        Json{{"type", "integer"},
                             {"title", "Look ahead (days)"},
                             {"description",
                              "Watches events from now to this many days ahead (1 to 90); the window moves on "
                              "once a day."},
                             {"minimum", 1},
                             {"maximum", 90}},
                        30);
  registry::add_setting(p, "every", calendar::check_every_property(), "5");
  registry::set_settings(t, std::move(p));
  t.config_schema["required"] = Json::array({"days", "every"});
  t.run_fn = outlook_event_changed_run;
  return t;
}

NodeType starting_soon_type() {
  NodeType t = calendar_trigger(
      "outlook.calendar.trigger.starting_soon", "Event starting soon (Outlook)",
      "Starts the pipeline shortly before an event on your main Outlook calendar begins. It can be up to one "
      "check late, so choose 1 minute to be on time. All-day events are skipped.",
      "clock", "{minutes} before", "event");
  t.suggest_next = {"local.notify.desktop", "logic.if"};
  t.keywords = {"calendar", "event", "meeting", "reminder", "soon", "starting", "upcoming", "outlook", "trigger"};
  registry::SchemaParts p;
  calendar::add_starting_soon_settings(p);
  registry::set_settings(t, std::move(p));
  t.config_schema["required"] = Json::array({"minutes", "every"});
  t.output_fields.push_back({"minutesUntil", "Minutes until it starts", "15", FieldKind::Number, false});
  t.run_fn = outlook_starting_soon_run;
  return t;
}

NodeType calendar_action(std::string_view id, std::string_view name, std::string_view description,
                         std::string_view summary, std::string_view scope) {
  NodeType t = registry::new_node_type(id, name, NodeKind::Action);
  t.description = description;
  t.category = "microsoft";
  t.icon = "calendar";
  t.summary = summary;
  t.scopes = {scope};
  t.inputs = {{"in", "Data", DataKind::Any}};
  return t;
}

NodeType create_event_type() {
  NodeType t = calendar_action(
      "outlook.calendar.action.create_event", "Create event (Outlook)",
      "Adds an event to your main Outlook calendar. Use {{field}} to fill in data from earlier steps. Times "
      "without a zone are in this computer's time zone. With guests, Outlook emails them an invitation. Asks "
      "you first unless you turn that off.",
      "{title}", "Calendars.ReadWrite");
  t.outputs = {{"out", "Created", DataKind::CalendarEvent}};
  t.suggest_next = {"local.notify.desktop"};
  t.keywords = {"calendar", "event", "meeting", "create", "add", "schedule", "book", "outlook"};
  t.testable = registry::Testable{registry::Testable::Kind::Describes};
  registry::SchemaParts p;
  registry::add_setting(p, "title",
                        text_property("Title",
                                      "The event's name. Fields are filled in, e.g. {{title}} from a Calendar "
                                      "trigger or {{subject}} from an email.",
                                      500),
                        "");
  Json start = text_property(
      "Starts",
      "2026-10-20 14:30 (on this computer's clock), 2026-10-20 for a whole day, or a time with its zone, "
      "2026-10-20T14:30:00+02:00. Fields: {{start}}, {{eventStart}} from Extract an event, {{first.start}} "
      "from Find free time, or {{tomorrow.date}} 09:00 ({{today.date}} too). A time that can't be read stops "
      "the step before you're asked.",
      100);
  start["x-fields"] = Json::array({"time"});
  registry::add_setting(p, "start", start, "");
  calendar::add_length_and_end_settings(p);
  registry::add_setting(
      p, "location",
      text_property("Where", "Any text: an address, a room or a link. Outlook shows it as the event's location.", 500),
      "");
  Json description = text_property(
      "Description",
      "The event's notes, as plain text. Fields are filled in, e.g. {{description}}, or {{summary}} from Summarize.",
      8000);
  description["format"] = "textarea";
  registry::add_setting(p, "description", description, "");
  Json guests = text_property("Guests",
                              "Email addresses, separated by commas or new lines; at most 50. Outlook emails each "
                              "one an invitation. One that isn't an address stops the step before you're asked.",
                              3000);
  guests["x-fields"] = Json::array({"email"});
  registry::add_setting(p, "guests", guests, "");
  registry::set_settings(t, std::move(p));
  calendar::finish_create_event_type(t, trigger_fields());
  t.run_fn = outlook_create_event_run;
  return t;
}

NodeType find_free_time_type() {
  NodeType t = calendar_action(
      "outlook.calendar.action.find_free_time", "Find free time (Outlook)",
      "Finds free times in your main Outlook calendar in the next few days, in this computer's time zone. Adds "
      "{{slots}}, {{first.start}} for Create event, and {{text}} (the times as a list) for an email or "
      "notification. Only reads your calendar.",
      "{duration} minutes", "Calendars.Read");
  t.outputs = {{"out", "Free times", DataKind::Json}};
  t.suggest_next = {"outlook.calendar.action.create_event", "local.notify.desktop", "outlook.action.reply"};
  t.keywords = {"calendar", "free", "available", "availability", "slot", "meeting", "schedule", "outlook"};
  registry::SchemaParts p;
  calendar::finish_free_time_type(t, std::move(p));
  t.run_fn = outlook_find_free_time_run;
  return t;
}

}  // namespace

std::vector<NodeType> outlook_calendar_catalog() {
  return {event_changed_type(), starting_soon_type(), create_event_type(), find_free_time_type()};
}

}  // namespace talvick::pipelines::nodes::microsoft
