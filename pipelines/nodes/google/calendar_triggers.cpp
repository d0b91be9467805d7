/*
 * Watches a Google calendar for two triggers: one reports added, changed and cancelled events, the
 * other events about to start. Each poll class reads what it stored under its state key, lists
 * events from the Calendar API, filters them by the settings, stores its new state and returns
 * records. The sync poll stores a token to continue from; the starting-soon poll stores the events
 * it has already reported. When a trigger is run by itself, it looks up the first upcoming event
 * that qualifies and leaves the stored state alone. The definitions at the end describe both
 * triggers to the catalog.
 */
#include "pipelines/nodes/google/calendar_triggers.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "core/diag.h"
#include "core/local_time.h"
#include "core/unicode.h"
#include "pipelines/engine/invoke.h"
#include "pipelines/nodes/google/calendar_steps.h"
#include "pipelines/nodes/google/gmail.h"
#include "pipelines/registry/node_ops.h"
#include "pipelines/registry/schema.h"
#include "pipelines/store/template.h"

namespace talvick::pipelines::nodes::google {

namespace {

using core::Json;
using engine::ApiError;
using engine::ApiRequest;
using registry::FieldKind;

constexpr std::string_view kNoTriggerCalendar = "Connect this trigger to a Google account's Calendar.";
constexpr std::string_view kNoMatchingEvent = "No upcoming event matches these settings.";
constexpr std::string_view kEventsReadonly = "https://www.googleapis.com/auth/calendar.events.owned.readonly";

// For refusals decided here; errors from the API go through step_error_from_api instead.
registry::StepOutcome plain_failure(std::string_view message) {
  return registry::StepFailed{registry::StepError{core::ErrorKind::Other, std::string(message), false}};
}

// A missing member, a member of another type and a value that isn't an object all give empty text,
// so callers can't tell them from a text that is really empty.
std::string text_member(const Json& object, const char* name) {
  return object.is_object() && object.contains(name) && object[name].is_string() ? object[name].get<std::string>()
                                                                                 : std::string();
}

// Only a literal false turns a flag off. A missing setting, null or the text "false" leaves it on,
// which suits settings that are on by default.
bool flag_off(const Json& settings, const char* name) {
  return settings.is_object() && settings.contains(name) && settings[name] == Json(false);
}

// The id has to be encoded as one segment: a slash in it would otherwise change the path.
std::string events_path(const std::string& calendar_id) {
  return calendar_address("/calendars/" + calendar_path_segment(calendar_id) + "/events");
}

// The start of a timed event as a moment; none for all-day events and unreadable times.
std::optional<std::int64_t> timed_start(const Json& event) {
  if (!event.is_object() || !event.contains("start") || !event["start"].is_object()) return std::nullopt;
  const Json& start = event["start"];
  if (!start.contains("dateTime") || !start["dateTime"].is_string()) return std::nullopt;
  return core::parse_timestamp_ms(start["dateTime"].get_ref<const std::string&>());
}

// Looser than timed_start: a dateTime text that can't be parsed still counts. first_upcoming uses
// this, so such an event qualifies there and gets a null minutesUntil.
bool has_timed_start(const Json& event) {
  return event.is_object() && event.contains("start") && event["start"].is_object() &&
         event["start"].contains("dateTime") && event["start"]["dateTime"].is_string();
}

// The user's own answer decides: the first attendee marked as the user counts, later ones don't.
bool declined_by_me(const Json& settings, const Json& event) {
  if (flag_off(settings, "skipDeclined")) return false;
  if (!event.is_object() || !event.contains("attendees") || !event["attendees"].is_array()) return false;
  for (const Json& a : event["attendees"]) {
    // Other guests' answers are passed over; only an entry whose "self" is literally true speaks
    // for the user.
    if (!a.is_object() || !a.contains("self") || a["self"] != Json(true)) continue;
    return text_member(a, "responseStatus") == "declined" && a["responseStatus"].is_string();
  }
  // The user isn't among the guests, so there is no refusal to respect.
  return false;
}

// Gives the number only if it is stored as an integer and fits 64 signed bits; 5.0, "5" and null
// give none.
std::optional<std::int64_t> whole_integer(const Json& v) {
  // The JSON library also reports unsigned numbers as integers, so they are excluded here and get
  // their own range check below. Without it, 2^63 would turn negative.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= std::numeric_limits<std::int64_t>::max())
    return static_cast<std::int64_t>(v.get<std::uint64_t>());
  return std::nullopt;
}

Json yes_no(std::string_view title) { return Json{{"type", "boolean"}, {"title", title}}; }

Json calendar_property() {
  return Json{{"type", "string"},
              {"title", "Calendar"},
              {"description",
               "\"primary\" is your main calendar. For another calendar you own, paste its ID from Google "
               "Calendar \u2192 Settings \u2192 the calendar \u2192 Integrate calendar."},
              {"maxLength", 300}};
}

// The part both triggers share: the account input, the event output, the read-only scope, the poll
// cost and the schedule. The caller still has to add settings, output fields and the run function.
registry::NodeType calendar_trigger(std::string_view id, std::string_view name, std::string_view description,
                                    std::string_view icon, std::string_view summary) {
  registry::NodeType t = registry::new_node_type(id, name, registry::NodeKind::Trigger);
  t.description = description;
  t.category = "google";
  t.icon = icon;
  t.summary = summary;
  t.inputs = {{"account", "Calendar", registry::DataKind::Account}};
  t.outputs = {{"out", "The event", registry::DataKind::CalendarEvent}};
  t.scopes = {kEventsReadonly};
  t.poll_cost = registry::PollCost{"Calendar", "requests", 1, 0, "", false, 1'000'000, false, false};
  t.check_schedule = registry::CheckSchedule{
      [](const Json& settings) { return registry::read_every_minutes_of("google", settings); }, true, false, {}};
  return t;
}

// Gives for example "calendar-sync/T1/bo". With the account in the key, switching accounts finds
// no stored state and starts afresh; the prefix keeps the two kinds of trigger apart.
std::string make_state_key(std::string_view prefix, std::string_view trigger_key,
                      const std::optional<std::string>& account) {
  return fmt::format("{}/{}/{}", prefix, trigger_key, account.value_or(""));
}

}  // namespace

// Reads a single page, so more than max_count events are cut off at the later end. An answer
// without an "items" list gives an empty result, not an error.
std::expected<std::vector<Json>, ApiError> list_upcoming_events(engine::PipelineHost& host,
                                                                const std::string& account,
                                                                const std::string& calendar_id,
                                                                std::int64_t from_ms,
                                                                std::optional<std::int64_t> to_ms,
                                                                int max_count) {
  ApiRequest request;
  request.path = events_path(calendar_id);
  // Google applies timeMin to an event's end, so events already under way are listed too. Callers
  // that want only future starts must filter them.
  request = engine::with_query(std::move(request), "timeMin", core::format_utc_ms(from_ms));
  // Expands recurring events into single occurrences. Google needs this for sorting by start time,
  // so the two parameters belong together.
  request = engine::with_query(std::move(request), "singleEvents", "true");
  request = engine::with_query(std::move(request), "orderBy", "startTime");
  request = engine::with_query(std::move(request), "maxResults", std::to_string(max_count));
  // Google returns only the members named here, so any further member read from an event has to be
  // added to this list first.
  request = engine::with_query(std::move(request), "fields", std::string(kEventListFields));
  if (to_ms) request = engine::with_query(std::move(request), "timeMax", core::format_utc_ms(*to_ms));
  auto answer = engine::call_service_json(host, account, std::move(request));
  if (!answer) return std::unexpected(std::move(answer.error()));
  std::vector<Json> events;
  if (answer->is_object() && answer->contains("items") && (*answer)["items"].is_array())
    for (Json& e : (*answer)["items"]) events.push_back(std::move(e));
  return events;
}

// An event without a title is matched as empty text.
bool event_title_matches(const Json& settings, const Json& event) {
  return calendar::title_filter_matches(settings, text_member(event, "summary"));
}

std::int64_t starting_soon_lead_minutes(const Json& settings) {
  return calendar::starting_soon_lead_minutes(settings);
}

// With a token, lists what changed since it was issued; without one, lists the events from now on,
// to get a first token. The result lacks next_sync_token if the page limit is reached or an answer
// offers no way to continue, and callers must handle that. An error on a later page discards the
// pages already read.
std::expected<CalendarChanges, ApiError> list_calendar_changes(engine::PipelineHost& host,
                                                               const std::string& account,
                                                               const std::string& calendar_id,
                                                               const std::optional<std::string>& sync_token,
                                                               std::int64_t now_ms) {
  CalendarChanges out;
  std::optional<std::string> page_token;
  // Bounds the number of requests in one check. When the limit is reached, the events read so far
  // are returned without a token.
  for (int page = 0; page < kMostCalendarPages; ++page) {
    ApiRequest request;
    request.path = events_path(calendar_id);
    request = engine::with_query(std::move(request), "maxResults", "2500");
    request = engine::with_query(std::move(request), "fields", std::string(kEventListFields));
    // Google refuses timeMin together with a sync token, so it is one or the other. The choice is
    // repeated on each page because a page token is only good for the same query.
    if (sync_token) request = engine::with_query(std::move(request), "syncToken", *sync_token);
    else request = engine::with_query(std::move(request), "timeMin", core::format_utc_ms(now_ms));
    if (page_token) request = engine::with_query(std::move(request), "pageToken", *page_token);
    auto answer = engine::call_service_json(host, account, std::move(request));
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (answer->is_object() && answer->contains("items") && (*answer)["items"].is_array())
      for (Json& e : (*answer)["items"]) out.events.push_back(std::move(e));
    // Google sends the sync token on the last page only, so its presence ends the reading.
    if (answer->is_object() && answer->contains("nextSyncToken") && (*answer)["nextSyncToken"].is_string()) {
      out.next_sync_token = (*answer)["nextSyncToken"].get<std::string>();
      return out;
    }
    // Neither token is there: nothing more can be read, and there is no position to continue from.
    if (!(answer->is_object() && answer->contains("nextPageToken") && (*answer)["nextPageToken"].is_string()))
      return out;
    page_token = (*answer)["nextPageToken"].get<std::string>();
  }
  return out;
}

// The state key is built from the account before the account is moved away, so state_key_ must
// stay declared before account_ in the class. Settings that aren't an object become an empty one,
// which lets later code look up members directly.
CalendarSyncPoll::CalendarSyncPoll(const Json& settings, std::string_view trigger_key,
                                   std::optional<std::string> account, std::shared_ptr<engine::PipelineHost> host)
    : state_key_(make_state_key("calendar-sync", trigger_key, account)),
      account_(std::move(account)),
      settings_(settings.is_object() ? settings : Json::object()),
      host_(std::move(host)) {}

// Wraps check for the engine: same records, with the error text turned into a core::Error.
engine::TriggerItems CalendarSyncPoll::poll(std::uint64_t at_ms) {
  auto items = check(static_cast<std::int64_t>(at_ms));
  if (!items) return std::unexpected(core::Error(core::ErrorKind::Other, std::move(items.error())));
  return std::move(*items);
}

void CalendarSyncPoll::save_position(const std::string& token, std::int64_t now_ms) {
  core::OrderedJson position;
  // The time of the check that obtained the token. The next check compares creation times with it
  // to tell new events from changed ones.
  position["at"] = now_ms;
  // A token belongs to one calendar: another calendar in the settings starts afresh.
  position["calendar"] = calendar_setting(settings_);
  position["token"] = token;
  host_->save_trigger_position(state_key_, position.dump());
}

// Takes a first position, or a new one after the old became unusable. The account must be set,
// since it is dereferenced here; check sees to that.
std::expected<std::vector<Json>, std::string> CalendarSyncPoll::restart(const std::string& calendar_id,
                                                                        std::int64_t now_ms) {
  // All pages are read just to reach the token on the last one; the events themselves are dropped.
  auto listed = list_calendar_changes(*host_, *account_, calendar_id, std::nullopt, now_ms);
  std::string message;
  if (!listed) message = listed.error().message;
  else if (!listed->next_sync_token) message = "Google Calendar didn't give a position to continue from.";
  if (!message.empty()) {
    core::diag("pipelines: ", "Calendar check failed: " + message);
    return std::unexpected(std::move(message));
  }
  // A fresh start only notes where the calendar stands: what is there already starts nothing.
  save_position(*listed->next_sync_token, now_ms);
  return std::vector<Json>{};
}

// Reads the stored position, asks for the changes since then, turns those the settings let through
// into records and moves the position on. Without a usable position it only takes one and returns
// no records.
std::expected<std::vector<Json>, std::string> CalendarSyncPoll::check(std::int64_t now_ms) {
  if (!account_) return std::unexpected(std::string(kNoGoogleAccount));
  const std::string calendar_id = calendar_setting(settings_);
  const std::optional<std::string> stored = host_->read_cursor(state_key_);
  std::optional<std::string> token;
  std::optional<std::int64_t> at;
  if (stored) {
    // Parsing without exceptions: damaged text gives a value that isn't an object and so counts as
    // no position.
    const Json position = Json::parse(*stored, nullptr, false);
    if (position.is_object() && position.contains("token") && position["token"].is_string() &&
        position.contains("at") && position.contains("calendar") && position["calendar"] == Json(calendar_id)) {
      at = whole_integer(position["at"]);
      // The token is taken only together with a readable time, so wherever token is set below, at
      // is set too and can be dereferenced.
      if (at) token = position["token"].get<std::string>();
    }
  }
  if (!token) return restart(calendar_id, now_ms);

  auto listed = list_calendar_changes(*host_, *account_, calendar_id, token, now_ms);
  if (!listed) {
    // Status 410 means that Google no longer accepts the token. Changes since the last check can't
    // be recovered, so they are not reported.
    if (listed.error().status == 410) {
      core::diag("pipelines: ", "Calendar sync token expired; starting again from now");
      // Cleared before the restart, so that if the restart fails the next check doesn't offer the
      // expired token again.
      host_->save_trigger_position(state_key_, std::nullopt);
      return restart(calendar_id, now_ms);
    }
    // The stored position stays as it is, so the next check asks from the same token and still
    // gets these changes.
    core::diag("pipelines: ", "Calendar check failed: " + listed.error().message);
    return std::unexpected(std::move(listed.error().message));
  }

  // An event created up to a minute before the token was taken may not have been in that listing.
  const std::int64_t threshold = *at - 60'000;
  const bool ignore_mine = settings_.contains("ignoreMine") && settings_["ignoreMine"] == Json(true);
  std::vector<Json> records;
  for (const Json& event : listed->events) {
    std::string change;
    if (event.is_object() && event.contains("status") && event["status"] == Json("cancelled")) {
      change = "cancelled";
    } else {
      const auto created = core::parse_timestamp_ms(text_member(event, "created"));
      // With a position taken at 10:01:00 the threshold is 10:00:00: an event created at 10:00:30
      // is "new", one created at 09:58 and edited since is "changed". If the creation time can't
      // be read, the event counts as changed.
      change = created && *created >= threshold ? "new" : "changed";
    }
    // The kind of change is also the name of its setting, so these three words must match the
    // settings in calendar_event_changed_definition.
    if (flag_off(settings_, change.c_str())) continue;
    if (!event_title_matches(settings_, event)) continue;
    // Goes by who created the event, not who changed it: someone else's edit to the user's own
    // event is skipped too.
    if (ignore_mine && event.is_object() && event.contains("creator") && event["creator"].is_object() &&
        event["creator"].contains("self") && event["creator"]["self"] == Json(true))
      continue;
    records.push_back(calendar_event_record(event, calendar_id, change));
  }
  // The limit counts records left after filtering. The surplus is removed from the front, so the
  // order of the rest stays as listed.
  if (records.size() > kMostCalendarChanges) {
    core::diag("pipelines: ", fmt::format("{} calendar changes at once; passing on the last {}", records.size(),
                                          kMostCalendarChanges));
    records.erase(records.begin(), records.end() - static_cast<std::ptrdiff_t>(kMostCalendarChanges));
  }
  // The position moves past filtered and surplus events as well, so they don't come back later.
  // Without a new token it is cleared, and the next check starts afresh instead of reading the
  // same long list again.
  if (listed->next_sync_token) save_position(*listed->next_sync_token, now_ms);
  else host_->save_trigger_position(state_key_, std::nullopt);
  return records;
}

// Follows the same member order as CalendarSyncPoll. Its own prefix keeps the memory of reported
// events from being read as a sync position.
StartingSoonPoll::StartingSoonPoll(const Json& settings, std::string_view trigger_key,
                                   std::optional<std::string> account, std::shared_ptr<engine::PipelineHost> host)
    : state_key_(make_state_key("calendar-soon", trigger_key, account)),
      account_(std::move(account)),
      settings_(settings.is_object() ? settings : Json::object()),
      host_(std::move(host)) {}

engine::TriggerItems StartingSoonPoll::poll(std::uint64_t at_ms) {
  auto items = check(static_cast<std::int64_t>(at_ms));
  if (!items) return std::unexpected(core::Error(core::ErrorKind::Other, std::move(items.error())));
  return std::move(*items);
}

// Reports each event once when its start comes within the lead time. An event remains due until it
// starts, so a check that runs late still reports it, with fewer minutes left.
std::expected<std::vector<Json>, std::string> StartingSoonPoll::check(std::int64_t now_ms) {
  if (!account_) return std::unexpected(std::string(kNoGoogleAccount));
  const std::string calendar_id = calendar_setting(settings_);
  const std::int64_t lead_ms = starting_soon_lead_minutes(settings_) * 60'000;
  // In milliseconds, five minutes if the settings name no interval.
  const std::int64_t interval_ms =
      static_cast<std::int64_t>(registry::read_every_minutes(settings_).value_or(5 * 60'000));
  // Looks one interval and one minute beyond the lead time: with 15 minutes' lead and checks every
  // 5, that is 21 minutes ahead. Events listed too early are held back below.
  auto listed = list_upcoming_events(*host_, *account_, calendar_id, now_ms,
                                     now_ms + interval_ms + lead_ms + 60'000, 100);
  if (!listed) {
    core::diag("pipelines: ", "Calendar check failed: " + listed.error().message);
    return std::unexpected(std::move(listed.error().message));
  }

  // The memory: [[event key, start ms], ...]; anything else is an empty memory.
  std::vector<calendar::FiredEvent> memory;
  if (const auto stored = host_->read_cursor(state_key_)) {
    if (auto read = calendar::read_fired_events(*stored))
      for (auto& e : *read)
        if (e.start_ms > now_ms) memory.push_back(std::move(e));
  }
  // Sees the memory by reference, including keys added during the loop below, so an event listed
  // twice in one answer is reported once.
  auto remembered = [&](const std::string& key) {
    return std::any_of(memory.begin(), memory.end(), [&](const auto& e) { return e.key == key; });
  };

  std::vector<Json> records;
  for (const Json& event : *listed) {
    if (event.is_object() && event.contains("status") && event["status"] == Json("cancelled")) continue;
    if (!event_title_matches(settings_, event)) continue;
    if (declined_by_me(settings_, event)) continue;
    const auto start = timed_start(event);
    // Drops all-day events, which have no timed start, and meetings already under way, which the
    // listing includes.
    if (!start || *start <= now_ms) continue;
    // With 15 minutes' lead, a 10:00 event is held back at 09:44 and due from 09:45.
    if (*start - lead_ms > now_ms) continue;
    // The start is part of the key, so an event moved to another time is reported again for its
    // new start.
    const std::string key = text_member(event, "id") + "@" + std::to_string(*start);
    if (remembered(key)) continue;
    memory.push_back({key, *start});
    Json record = calendar_event_record(event, calendar_id, "starting");
    // Rounded up to whole minutes: exactly 10 minutes gives 10, one millisecond more gives 11. The
    // start lies in the future here, so the result is at least 1.
    record["minutesUntil"] = (*start - now_ms + 59'999) / 60'000;
    records.push_back(std::move(record));
  }
  // Saved even when nothing was due, so that forgotten events leave the stored memory too. A
  // failed listing returns earlier and leaves it untouched.
  host_->save_trigger_position(state_key_, calendar::fired_events_json(memory).dump());
  return records;
}

std::unique_ptr<engine::TriggerState> new_calendar_sync_poll(const engine::TriggerStart& start) {
  return std::make_unique<CalendarSyncPoll>(start.settings, start.key, start.account, start.host);
}

std::unique_ptr<engine::TriggerState> new_starting_soon_poll(const engine::TriggerStart& start) {
  return std::make_unique<StartingSoonPoll>(start.settings, start.key, start.account, start.host);
}

namespace {

// The runs of both calendar triggers by themselves: the first upcoming event that qualifies.
registry::StepOutcome first_upcoming(const registry::StepContext& context, const Json& settings,
                                     const Json& input, bool starting) {
  // An event handed in passes through unchanged; only a null input makes the step look one up.
  if (!input.is_null()) return registry::StepOutput{input, std::nullopt};
  if (!context.account) return plain_failure(kNoTriggerCalendar);
  const std::string calendar_id = calendar_setting(settings);
  // Only the next 20 events are searched. If none of them fits, the run fails, even if a later one
  // would.
  auto listed = list_upcoming_events(engine::pipeline_host(context), *context.account, calendar_id,
                                     context.now_ms, std::nullopt, 20);
  if (!listed) return registry::StepFailed{engine::step_error_from_api(std::move(listed.error()))};
  for (const Json& event : *listed) {
    if (!event_title_matches(settings, event)) continue;
    // For the change trigger the title is the only filter, so all-day and declined events qualify
    // too, and the record always says "new".
    if (!starting) return registry::StepOutput{calendar_event_record(event, calendar_id, "new"), std::nullopt};
    // The lead time isn't checked here: the first suitable event is taken however far off it is.
    if (!has_timed_start(event) || declined_by_me(settings, event)) continue;
    Json record = calendar_event_record(event, calendar_id, "starting");
    const auto start = timed_start(event);
    record["minutesUntil"] = start ? Json((*start - context.now_ms + 59'999) / 60'000) : Json(nullptr);
    return registry::StepOutput{std::move(record), std::nullopt};
  }
  return plain_failure(kNoMatchingEvent);
}

}  // namespace

// Run by itself, the trigger heeds only the calendar and title settings; the kinds of change and
// ignoreMine matter to the poll alone.
registry::StepOutcome calendar_event_changed_run(const registry::StepContext& context, const Json& settings,
                                                 const Json& input) {
  return first_upcoming(context, settings, input, false);
}

registry::StepOutcome starting_soon_run(const registry::StepContext& context, const Json& settings,
                                        const Json& input) {
  return first_upcoming(context, settings, input, true);
}

registry::NodeType calendar_event_changed_definition() {
  registry::NodeType t = calendar_trigger(
      "calendar.trigger.event_changed", "New, changed or cancelled event (Calendar)",
      "Starts the pipeline when an event on your calendar is added, changed or cancelled. The first check only "
      "notes where things are; it doesn't start on events that were already there.",
      "calendar", "{titleContains}");
  t.suggest_next = {"local.notify.desktop", "logic.if", "ai.summarize"};
  t.keywords = {"calendar", "event", "meeting", "invite", "new", "changed", "cancelled", "trigger"};
  registry::SchemaParts p;
  registry::add_setting(p, "calendar", calendar_property(), "primary");
  // These three are on by default, in line with check, which skips a kind only when its setting is
  // literally false.
  registry::add_setting(p, "new", yes_no("New events"), true);
  registry::add_setting(p, "changed", yes_no("Changed events"), true);
  registry::add_setting(p, "cancelled", yes_no("Cancelled events"), true);
  registry::add_setting(p, "titleContains", calendar::title_filter_property(), "");
  // Off by default; check acts on a literal true only.
  registry::add_setting(p, "ignoreMine", yes_no("Skip events I created"), false);
  registry::add_setting(p, "every", calendar::check_every_property(), "5");
  registry::add_setting(p, "privateText", yes_no("Keep event descriptions out of run history"), false);
  registry::set_settings(t, std::move(p));
  t.config_schema["required"] = Json::array({"every"});
  t.output_fields = calendar_event_fields();
  t.run_fn = calendar_event_changed_run;
  return t;
}

registry::NodeType starting_soon_definition() {
  registry::NodeType t = calendar_trigger(
      "calendar.trigger.starting_soon", "Event starting soon (Calendar)",
      "Starts the pipeline shortly before an event on your calendar begins. It can be up to one check late, so "
      "choose 1 minute to be on time. All-day events are skipped.",
      "clock", "{minutes} before");
  t.suggest_next = {"local.notify.desktop", "logic.if"};
  t.keywords = {"calendar", "event", "meeting", "reminder", "soon", "starting", "upcoming", "trigger"};
  registry::SchemaParts p;
  registry::add_setting(p, "calendar", calendar_property(), "primary");
  calendar::add_starting_soon_settings(p);
  registry::set_settings(t, std::move(p));
  t.config_schema["required"] = Json::array({"minutes", "every"});
  t.output_fields = calendar_event_fields();
  // Only this trigger adds minutesUntil to its records, in the poll and in the run by itself, so
  // it is declared here and not among the shared event fields.
  t.output_fields.push_back({"minutesUntil", "Minutes until it starts", "15", FieldKind::Number, false});
  t.run_fn = starting_soon_run;
  return t;
}

}  // namespace talvick::pipelines::nodes::google
