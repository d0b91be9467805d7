/*
 * Runs two pipeline steps against Google Calendar, one that adds an event and one that looks for
 * free times, and describes both to the step registry. The first fills in its templates, checks
 * the result, passes it through the approval gate and builds the request from what the gate
 * returns. The second rounds the current time up to a quarter hour, asks for the busy periods and
 * hands them to the slot search. Both start from the same account check and calendar setting, and
 * read settings and answers as loose JSON, testing a value's type before using it.
 */
#include "pipelines/nodes/google/calendar_steps.h"

#include <fmt/format.h>

#include <cctype>

#include "core/endpoints.h"
#include "core/shared_text.h"
#include "core/text.h"
#include "pipelines/engine/invoke.h"
#include "pipelines/nodes/google/gmail.h"
#include "pipelines/registry/gate.h"
#include "pipelines/registry/schema.h"
#include "pipelines/store/template.h"

namespace talvick::pipelines::nodes::google {

namespace {

using core::Json;
using registry::FieldKind;

// Fifteen minutes, the grid that the start of the free-time search is rounded up to.
constexpr std::int64_t kQuarterMs = 900'000;

// For problems found on this side, such as an unreadable setting, where the message is already a
// full sentence for the user. Failed service calls go through the engine's own conversions
// instead.
registry::StepOutcome plain_failure(std::string message) {
  return registry::StepFailed{registry::StepError{core::ErrorKind::Other, std::move(message), false}};
}

// A non-negative whole number setting, else the fallback.
std::int64_t whole_setting(const Json& settings, const char* name, std::int64_t fallback) {
  if (!settings.is_object() || !settings.contains(name)) return fallback;
  const Json& v = settings[name];
  // The unsigned test comes first because the JSON library also counts unsigned numbers as
  // integers, and parsed non-negative numbers are unsigned. The cap of 2^30 keeps later arithmetic
  // in range: that many minutes times 60,000 is about 6.4e13 ms, well within 64 bits.
  if (v.is_number_unsigned()) return static_cast<std::int64_t>(std::min<std::uint64_t>(v.get<std::uint64_t>(), 1u << 30));
  // A negative number gives the fallback, not zero. Fractions and numbers written as text, such as
  // "30", reach the last line and give the fallback too.
  if (v.is_number_integer()) return v.get<std::int64_t>() >= 0 ? v.get<std::int64_t>() : fallback;
  return fallback;
}

std::string calendar_property_text() {
  return "\"primary\" is your main calendar. For another calendar you own, paste its ID from Google "
         "Calendar \u2192 Settings \u2192 the calendar \u2192 Integrate calendar.";
}

// Accepts any JSON value, not just objects, so lookups can be nested: an event without an
// organizer gives null for the organizer and null again for its email, with no exception. It
// returns a copy.
Json member_or_null(const Json& object, const char* name) {
  return object.is_object() && object.contains(name) ? object[name] : Json(nullptr);
}
std::string text_or_empty(const Json& object, const char* name) {
  return object.is_object() && object.contains(name) && object[name].is_string() ? object[name].get<std::string>()
                                                                                 : std::string();
}

// Seconds of one end for the order check: a zoned time in UTC, the others as written.
std::int64_t order_seconds(const calendar::EventTime& t) {
  // For 2026-10-20T14:30:00+02:00 the time of day is 52,200 s, and taking off 7,200 s leaves
  // 45,000 s, which is 12:30 UTC. A whole day counts from midnight. The result is only good for
  // comparing two ends, since a time without a zone isn't shifted at all.
  const std::int64_t days = core::days_from_civil(t.fields.year, t.fields.month, t.fields.day);
  std::int64_t s = days * 86'400 + t.fields.hour * 3600 + t.fields.minute * 60 + t.fields.second;
  if (t.kind == core::DateTimeKind::ZonedDateTime) s -= static_cast<std::int64_t>(t.offset_minutes) * 60;
  return s;
}

}  // namespace

// Makes an ID fit into one part of a URL path. Without the escaping, a "#" would cut the address
// short and a "/" would split it, so they become %23 and %2F. A blank ID means the main calendar.
std::string calendar_path_segment(std::string_view calendar_id) {
  std::string_view id = store::trim_unicode_space(calendar_id);
  if (id.empty()) id = "primary";
  std::string out;
  // Works byte by byte, so an é in UTF-8 becomes %C3%A9. The unsigned type matters twice: isalnum
  // must not be given a negative value, and the hex code has to stay at two digits.
  for (unsigned char c : id) {
    if (std::isalnum(c) && c < 0x80) out.push_back(static_cast<char>(c));
    else if (c == '@' || c == '_' || c == '~' || c == '-' || c == '.') out.push_back(static_cast<char>(c));
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

// Turns one event as Google sends it into the flat record that later steps use. Nothing here can
// fail on a missing member: texts become empty strings, most other values become null, and the
// yes/no members become false.
Json calendar_event_record(const Json& event, std::string_view calendar, std::string_view change) {
  // Google gives a timed end as dateTime and a whole-day end as date. The date is used only when
  // dateTime is missing or not text; a dateTime that is present but empty stays empty.
  auto end_text = [&](const char* name) {
    const Json side = member_or_null(event, name);
    std::string t = text_or_empty(side, "dateTime");
    return t.empty() && !(side.is_object() && side.contains("dateTime") && side["dateTime"].is_string())
               ? text_or_empty(side, "date") : t;
  };
  const Json start = member_or_null(event, "start");
  Json attendees = Json::array();
  const Json list = member_or_null(event, "attendees");
  if (list.is_array()) {
    for (const Json& a : list) {
      // Comparing with JSON true makes "me" a real boolean: a missing "self" is null, which isn't
      // equal to true, so it gives false.
      attendees.push_back(Json{{"email", member_or_null(a, "email")},
                               {"name", member_or_null(a, "displayName")},
                               {"response", member_or_null(a, "responseStatus")},
                               {"me", member_or_null(a, "self") == Json(true)}});
    }
  }
  return Json{{"id", member_or_null(event, "id")},
              {"calendar", std::string(calendar)},
              {"change", std::string(change)},
              {"title", text_or_empty(event, "summary")},
              {"description", text_or_empty(event, "description")},
              {"location", text_or_empty(event, "location")},
              {"start", end_text("start")},
              {"end", end_text("end")},
              {"allDay", start.is_object() && start.contains("date") && start["date"].is_string()},
              {"status", member_or_null(event, "status")},
              {"link", member_or_null(event, "htmlLink")},
              {"meetLink", member_or_null(event, "hangoutLink")},
              {"organizer", member_or_null(member_or_null(event, "organizer"), "email")},
              {"createdByMe", member_or_null(member_or_null(event, "creator"), "self") == Json(true)},
              {"attendees", std::move(attendees)},
              {"created", member_or_null(event, "created")},
              {"updated", member_or_null(event, "updated")}};
}

// This list is kept apart from calendar_event_record, so a member added to the record doesn't
// appear among the announced fields by itself.
std::vector<registry::OutputField> calendar_event_fields() { return calendar::event_output_fields(); }

// Writes one end of an event in the form its kind calls for. The zone is used only for a local
// time: 14:30 on 2026-10-20 becomes "2026-10-20T14:30:00" plus a timeZone. A whole day has no
// zone, and a zoned time already carries its offset.
Json event_time_json(std::string_view time_zone, const calendar::EventTime& time) {
  switch (time.kind) {
    case core::DateTimeKind::Date: return Json{{"date", core::format_iso_date(time.fields)}};
    case core::DateTimeKind::LocalDateTime:
      return Json{{"dateTime", fmt::format("{}T{:02}:{:02}:{:02}", core::format_iso_date(time.fields),
                                           time.fields.hour, time.fields.minute, time.fields.second)},
                  {"timeZone", std::string(time_zone)}};
    case core::DateTimeKind::ZonedDateTime:
      return Json{{"dateTime", core::format_datetime_with_offset(time.fields, time.offset_minutes)}};
  }
  return Json::object();
}

// Builds the request body, or explains why the two ends can't be used. run_create_event calls it
// twice: before asking, just for the order check, and after approval for the body it sends.
std::expected<Json, std::string> event_body(const calendar::PlannedEvent& event, std::string_view time_zone) {
  // Equal ends are refused too, so a whole-day event on 2026-10-20 must arrive here with
  // 2026-10-21 as its end. The zone given to this function plays no part in the comparison.
  if (order_seconds(event.end) <= order_seconds(event.start))
    return std::unexpected(std::string("The event ends before it starts."));
  Json body{{"summary", event.title},
            {"start", event_time_json(time_zone, event.start)},
            {"end", event_time_json(time_zone, event.end)}};
  // Empty optional parts are left out of the body altogether, not sent as empty values.
  if (!event.location.empty()) body["location"] = event.location;
  if (!event.description.empty()) body["description"] = event.description;
  if (!event.guests.empty()) {
    Json attendees = Json::array();
    for (const auto& g : event.guests) attendees.push_back(Json{{"email", g}});
    body["attendees"] = std::move(attendees);
  }
  return body;
}

// The order of work is deliberate: everything that can be checked without the network is checked
// before the user is asked, and nothing is sent to Google until the gate lets the step proceed.
registry::StepOutcome run_create_event(const registry::StepContext& context, const Json& settings,
                                       const Json& input) {
  if (!context.account) return plain_failure(std::string(kNoCalendarAccount));
  const std::string calendar_id = calendar_setting(settings);
  const std::int64_t length = whole_setting(settings, "duration", 30);
  // Only an explicit false turns invitations off. A missing setting, or one that isn't a boolean,
  // counts as on, which matches the default in the step's definition.
  const bool invite = !(settings.is_object() && settings.contains("invite") && settings["invite"].is_boolean()) ||
                      settings["invite"].get<bool>();
  const Json item = calendar::event_template_item(input, context.now_ms);
  Json texts = Json::object();
  // Every key gets an entry in texts, so a setting that is missing or isn't text is rendered from
  // an empty template and reaches the reader below as text like the others.
  for (const char* key : {"title", "start", "end", "location", "description", "guests"}) {
    std::string text;
    if (settings.is_object() && settings.contains(key) && settings[key].is_string()) text = settings[key].get<std::string>();
    texts[key] = store::render_template(text, item);
  }
  auto planned = calendar::read_event_settings(texts, length);
  if (!planned) return plain_failure(planned.error());
  // The body is thrown away; only the order check counts. "UTC" will do because the zone doesn't
  // affect that check, and the calendar's real zone would cost a request before the user has
  // agreed to anything.
  if (auto order = event_body(*planned, "UTC"); !order) return plain_failure(order.error());

  registry::GateAsk ask;
  // Invitations are mentioned only if there are guests to get them, so an event without guests
  // gets the shorter question even with the setting on.
  ask.title = invite && !planned->guests.empty() ? "Add this event and invite the guests?" : "Add this event?";
  ask.message = planned->title + " \u00b7 " + core::format_when(planned->start);
  ask.data = calendar::event_preview(*planned, calendar_id, invite);
  registry::GateContext gate{engine::pipeline_host(context), context.run, context.node_id, context.testing, {}};
  auto decided = registry::confirm_or_practice(gate, settings, std::move(ask));
  // The gate ended the step itself, so its outcome is passed on and no event is added.
  if (auto* finished = std::get_if<registry::Finished>(&decided)) return std::move(finished->outcome);
  const Json approved = std::get<registry::Proceed>(decided).data();
  // Read again from the data the gate returned, not taken from planned. From here on only the
  // approved values may be used, otherwise the event could differ from what was agreed to.
  auto event = calendar::read_event_settings(approved, length);
  if (!event) return plain_failure(event.error());

  PipelineHost& host = engine::pipeline_host(context);
  std::string zone = "UTC";
  // The calendar's zone is needed only when an end was written without one, such as "2026-10-20
  // 14:30". Whole days and times with an offset skip this extra request.
  if (event->start.kind == core::DateTimeKind::LocalDateTime || event->end.kind == core::DateTimeKind::LocalDateTime) {
    ApiRequest listing;
    listing.path = calendar_address("/calendars/" + calendar_path_segment(calendar_id) + "/events");
    // The answer to an event listing carries the calendar's timeZone next to the events. One
    // result at most and the fields filter keep the answer down to that value.
    listing = engine::with_query(std::move(listing), "maxResults", "1");
    listing = engine::with_query(std::move(listing), "fields", "timeZone");
    auto answer = engine::call_service_json(host, *context.account, std::move(listing));
    if (!answer) return registry::StepFailed{engine::step_error_from_api(std::move(answer.error()))};
    // A failed request stops the step, but an answer without a readable timeZone leaves UTC in
    // place.
    if (answer->is_object() && answer->contains("timeZone") && (*answer)["timeZone"].is_string())
      zone = (*answer)["timeZone"].get<std::string>();
  }
  // The order is checked once more here, since this body is built from the approved values and not
  // from the ones checked before asking.
  auto body = event_body(*event, zone);
  if (!body) return plain_failure(body.error());
  // Taken from the approved data, not from the earlier invite variable. A missing value still
  // means yes, and without guests the request says "none" whatever the setting is.
  const bool send_updates = !(approved.is_object() && approved.contains("invite") && approved["invite"] == Json(false)) &&
                            !event->guests.empty();
  ApiRequest create;
  create.method = "POST";
  create.path = calendar_address("/calendars/" + calendar_path_segment(calendar_id) + "/events");
  create = engine::with_query(std::move(create), "sendUpdates", send_updates ? "all" : "none");
  create.body = engine::JsonBody{std::move(*body)};
  auto made = engine::call_service_json(host, *context.account, std::move(create));
  // A new event that got no answer may exist already: never made twice.
  if (!made) return registry::StepFailed{engine::send_error_from_api(std::move(made.error()))};
  Json record = calendar_event_record(*made, calendar_id, "new");
  // Has to come after the record is built: it replaces the creation time that
  // calendar_event_record put under the same name with a plain true.
  record["created"] = true;
  return registry::StepOutput{std::move(record), std::nullopt};
}

// Describes the step to the registry. The setting names used here are the very keys
// run_create_event looks up, so renaming one on one side alone would make the run silently use its
// default.
registry::NodeType create_event_definition() {
  registry::NodeType t = registry::new_node_type("calendar.action.create_event", "Create event (Calendar)",
                                                 registry::NodeKind::Action);
  t.description =
      "Adds an event to your calendar. Use {{field}} to fill in data from earlier steps. Times without a "
      "zone are in the calendar's own time zone. With guests, Google emails them an invitation unless you "
      "turn that off. Asks you first unless you turn that off too.";
  t.category = "google";
  t.icon = "calendar";
  t.summary = "{title}";
  t.inputs = {{"in", "Data", registry::DataKind::Any}};
  t.outputs = {{"out", "Created", registry::DataKind::CalendarEvent}};
  t.suggest_next = {"local.notify.desktop"};
  t.keywords = {"calendar", "event", "meeting", "create", "add", "schedule", "book"};
  // Covers events on calendars the user owns, which is why the calendar setting's help text speaks
  // of another calendar you own. The time-zone listing and the new event both run under it.
  t.scopes = {"https://www.googleapis.com/auth/calendar.events.owned"};
  registry::SchemaParts p;
  registry::add_setting(p, "calendar",
                        Json{{"type", "string"}, {"title", "Calendar"}, {"maxLength", 300},
                             {"description", calendar_property_text()}},
                        "primary");
  auto text = [](std::string_view title, std::string_view help, int max) {
    return Json{{"type", "string"}, {"title", title}, {"description", help}, {"maxLength", max}};
  };
  registry::add_setting(p, "title", text("Title", "The event's name. Fields are filled in, e.g. {{title}} from a Calendar trigger or {{subject}} from an email.", 500), "");
  Json start = text("Starts",
                    "2026-10-20 14:30 (in the calendar's time zone), 2026-10-20 for a whole day, or a time with "
                    "its zone, 2026-10-20T14:30:00+02:00. Fields: {{start}}, {{eventStart}} from Extract an event, "
                    "{{first.start}} from Find free time, or {{tomorrow.date}} 09:00 ({{today.date}} too). A time "
                    "that can't be read stops the step before you're asked.",
                    100);
  start["x-fields"] = Json::array({"time"});
  registry::add_setting(p, "start", start, "");
  calendar::add_length_and_end_settings(p);
  registry::add_setting(p, "location", text("Where", "Any text: an address, a room or a link. Google shows it as the event's location.", 500), "");
  Json description = text("Description", "The event's notes. Fields are filled in, e.g. {{description}}, or {{summary}} from Summarize.", 8000);
  description["format"] = "textarea";
  registry::add_setting(p, "description", description, "");
  Json guests = text("Guests", "Email addresses, separated by commas or new lines; at most 50. One that isn't an address stops the step before you're asked.", 3000);
  guests["x-fields"] = Json::array({"email"});
  registry::add_setting(p, "guests", guests, "");
  registry::add_setting(p, "invite",
                        Json{{"type", "boolean"}, {"title", "Email invitations to guests"},
                             {"description", "On: Google emails each guest an invitation. Off: they're added without an email."}},
                        true);
  // Hands the collected settings over by move, so every add_setting call has to come before this
  // line.
  registry::set_settings(t, std::move(p));
  calendar::finish_create_event_type(t, calendar_event_fields());
  t.run_fn = run_create_event;
  return t;
}

// The path must begin with a slash, and any ID in it must already be escaped, because the pieces
// are simply joined. The base is read from the endpoints at each call, so a changed endpoint takes
// effect at once.
std::string calendar_address(std::string_view path) {
  return core::endpoints()->google_apis + "/calendar/v3" + std::string(path);
}

// Returns the ID unescaped, as the busy-time request and the messages need it. Code that puts it
// into a path has to pass it through calendar_path_segment first.
std::string calendar_setting(const Json& settings) {
  std::string text;
  if (settings.is_object() && settings.contains("calendar") && settings["calendar"].is_string())
    text = std::string(store::trim_unicode_space(settings["calendar"].get_ref<const std::string&>()));
  return text.empty() ? std::string("primary") : text;
}

// Keeps the periods in the order given and doesn't merge overlaps. An entry with a missing or
// unreadable end is skipped, so one bad entry doesn't lose the others.
std::vector<calendar::Span> busy_periods(const Json& busy) {
  std::vector<calendar::Span> out;
  if (!busy.is_array()) return out;
  for (const Json& b : busy) {
    if (!b.is_object() || !b.contains("start") || !b.contains("end") || !b["start"].is_string() ||
        !b["end"].is_string())
      continue;
    auto start = core::parse_timestamp_ms(b["start"].get_ref<const std::string&>());
    auto end = core::parse_timestamp_ms(b["end"].get_ref<const std::string&>());
    if (start && end) out.push_back({*start, *end});
  }
  return out;
}

registry::StepOutcome run_find_free_time(const registry::StepContext& context, const Json& settings,
                                         const Json& input) {
  if (!context.account) return plain_failure(std::string(kNoCalendarAccount));
  const std::string calendar_id = calendar_setting(settings);
  const std::int64_t length = whole_setting(settings, "duration", 30);
  // The limits apply after the fallback: 90 days becomes 30 and 0 becomes 1, but -5 isn't accepted
  // as a setting and gives the default of 7.
  const std::int64_t days = std::clamp<std::int64_t>(whole_setting(settings, "days", 7), 1, 30);
  const std::int64_t count = std::clamp<std::int64_t>(whole_setting(settings, "count", 3), 1, 10);
  auto from = calendar::workday_minutes(settings, "from");
  auto to = calendar::workday_minutes(settings, "to");
  if (!from || !to) return plain_failure("Workday times must look like 09:00.");

  std::int64_t start = context.now_ms;
  // Rounds up to the next quarter hour and leaves an exact one alone. At 10:07:30 the remainder is
  // 450,000 ms, so another 450,000 are added and the search starts at 10:15. The second modulo
  // keeps the remainder from being negative for times before 1970.
  if (std::int64_t r = ((start % kQuarterMs) + kQuarterMs) % kQuarterMs; r != 0) start += kQuarterMs - r;
  // Days are spans of 24 hours counted from the rounded start, so a search begun at 10:15 UTC ends
  // at 10:15 UTC, not at midnight.
  const std::int64_t end = start + days * 86'400'000;

  ApiRequest request;
  request.method = "POST";
  request.path = calendar_address("/freeBusy");
  request.body = engine::JsonBody{Json{{"timeMin", core::format_utc_ms(start)},
                                       {"timeMax", core::format_utc_ms(end)},
                                       {"items", Json::array({Json{{"id", calendar_id}}})}}};
  auto answer = engine::call_service_json(engine::pipeline_host(context), *context.account, std::move(request));
  if (!answer) return registry::StepFailed{engine::step_error_from_api(std::move(answer.error()))};

  std::vector<calendar::Span> busy;
  if (answer->is_object() && answer->contains("calendars") && (*answer)["calendars"].is_object() &&
      !(*answer)["calendars"].empty()) {
    // Only one calendar was asked about, so the first entry is the right one and its key needn't
    // be matched against the setting.
    const Json& entry = (*answer)["calendars"].begin().value();
    // Google reports a calendar it can't read inside an otherwise successful answer. Without this
    // check its missing busy times would look like a completely free calendar.
    if (entry.is_object() && entry.contains("errors") && entry["errors"].is_array() && !entry["errors"].empty()) {
      const Json& first = entry["errors"][0];
      const std::string reason = first.is_object() && first.contains("reason") && first["reason"].is_string()
                                     ? first["reason"].get<std::string>() : std::string("error");
      return plain_failure(fmt::format("Google Calendar couldn't read {}'s busy times ({}).", calendar_id, reason));
    }
    if (entry.is_object() && entry.contains("busy")) busy = busy_periods(entry["busy"]);
  }
  const bool weekdays_only = !(settings.is_object() && settings.contains("weekdaysOnly") &&
                               settings["weekdaysOnly"].is_boolean()) || settings["weekdaysOnly"].get<bool>();
  // The values are matched to members by position, so they must follow the struct's order. Units
  // differ: start, end and length are milliseconds (30 minutes gives 1,800,000), while the workday
  // limits are minutes.
  const calendar::FreeTimeAsk ask{start, end, length * 60'000, *from, *to, weekdays_only,
                                  static_cast<std::size_t>(count)};
  const auto slots = calendar::find_free_slots(busy, ask);
  // The incoming data goes into the output call together with the slots, since the step adds its
  // results to what earlier steps delivered.
  return registry::StepOutput{calendar::free_time_output(input, slots), std::nullopt};
}

registry::NodeType find_free_time_definition() {
  registry::NodeType t = registry::new_node_type("calendar.action.find_free_time", "Find free time (Calendar)",
                                                 registry::NodeKind::Action);
  t.description =
      "Finds free times in your calendar in the next few days, in this computer's time zone. Adds "
      "{{slots}}, {{first.start}} for Create event, and {{text}} (the times as a list) for an email or "
      "notification. Only reads your calendar.";
  t.category = "google";
  t.icon = "calendar";
  t.summary = "{duration} minutes";
  t.inputs = {{"in", "Data", registry::DataKind::Any}};
  t.outputs = {{"out", "Free times", registry::DataKind::Json}};
  t.suggest_next = {"calendar.action.create_event", "local.notify.desktop", "gmail.action.reply"};
  t.keywords = {"calendar", "free", "available", "availability", "slot", "meeting", "schedule"};
  // Gives access to busy times only, not to event details, which is enough because the run makes
  // no request other than the busy-time one.
  t.scopes = {"https://www.googleapis.com/auth/calendar.freebusy"};
  registry::SchemaParts p;
  registry::add_setting(p, "calendar",
                        Json{{"type", "string"}, {"title", "Calendar"}, {"maxLength", 300},
                             {"description", calendar_property_text()}},
                        "primary");
  // Takes over the settings by move, so the calendar setting has to be added before this call.
  calendar::finish_free_time_type(t, std::move(p));
  t.run_fn = run_find_free_time;
  return t;
}

}  // namespace talvick::pipelines::nodes::google
