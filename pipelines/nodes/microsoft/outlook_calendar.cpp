/*
 * Reads and writes the main calendar of a Microsoft account over Graph for two polling triggers
 * and two steps. Windows of events come page by page through fetch_calendar_events, while the
 * new-or-changed check follows a delta link kept between checks. Events handed on become records
 * in outlook_event_record; the free-time step turns them into busy spans instead. Each checker
 * reads its memory from the host under key_ and saves it only after Graph has answered, so a
 * failed check is repeated from the same position. Creating an event runs the other way: texts are
 * rendered, planned, confirmed, read again and only then posted.
 */
#include "pipelines/nodes/microsoft/outlook_calendar.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "core/diag.h"
#include "core/local_time.h"
#include "pipelines/engine/invoke.h"
#include "pipelines/graph/graph.h"
#include "pipelines/nodes/microsoft/json_reading.h"
#include "pipelines/nodes/microsoft/outlook_mail.h"
#include "pipelines/nodes/microsoft/todo.h"
#include "pipelines/registry/gate.h"
#include "pipelines/store/template.h"

namespace talvick::pipelines::nodes::microsoft {

using core::Json;
using engine::ApiError;
using engine::ApiRequest;
using registry::StepOutcome;

namespace {

constexpr std::int64_t kDayMs = 86'400'000;
constexpr std::int64_t kQuarterMs = 900'000;
// Ten minutes taken off the last check's time, so that a change stamped shortly before that check
// still counts; the seen keys stop the repeats this lets through.
constexpr std::int64_t kChangeSlackMs = 600'000;
constexpr std::int64_t kSampleDays = 14;

StepOutcome plain_failure(std::string_view message) {
  return registry::StepFailed{registry::StepError{core::ErrorKind::Other, std::string(message), false}};
}
StepOutcome output(Json value) { return registry::StepOutput{std::move(value), std::nullopt}; }

Json copy_of(const Json& object, std::string_view name) {
  const Json* v = member(object, name);
  return v ? *v : Json();
}
// Gives a reference to one shared null when the member is missing, so lookups can be chained
// without copies and the result outlives the call.
const Json& nested(const Json& object, std::string_view name) {
  static const Json none;
  const Json* v = member(object, name);
  return v ? *v : none;
}

// The unsigned test is needed because the JSON library counts unsigned values as integers too and
// stores parsed non-negative numbers that way. A value above the signed 64-bit range gives none,
// and so does a fraction, even 30.0.
std::optional<std::int64_t> whole_number(const Json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= std::numeric_limits<std::int64_t>::max())
    return static_cast<std::int64_t>(v.get<std::uint64_t>());
  return std::nullopt;
}
// A whole-number setting; none when it is missing or of another type.
std::optional<std::int64_t> whole_setting(const Json& settings, std::string_view name) {
  const Json* v = member(settings, name);
  return v ? whole_number(*v) : std::nullopt;
}

// "duration" in minutes: a whole number that is not negative, else 30; held below 2^30 (about two
// thousand years), so that no time sum can overflow.
std::int64_t length_minutes(const Json& settings) {
  const auto duration = whole_setting(settings, "duration");
  // At the cap the length is 2^30 * 60,000 ms, about 6.4 * 10^13, far inside 64 bits. Zero is kept
  // as zero and doesn't fall back to 30.
  return duration && *duration >= 0 ? std::min<std::int64_t>(*duration, std::int64_t{1} << 30) : 30;
}

// Only a stored false turns an option off; a missing member, null, 0 or the text "false" leaves it
// on.
bool flag_off(const Json& settings, std::string_view name) {
  const Json* v = member(settings, name);
  return v && *v == Json(false);
}

bool declined(const Json& settings, const Json& event) {
  if (flag_off(settings, "skipDeclined")) return false;
  return text_of(nested(event, "responseStatus"), "response") == "declined";
}

// A missing or unreadable time becomes 0, the start of 1970. Against a recent threshold that makes
// an event look old: without a change time it is dropped, without a creation time it counts as
// changed.
std::int64_t graph_timestamp(const Json& event, std::string_view name) {
  return core::parse_timestamp_ms(text_of(event, name)).value_or(0);
}

// The end's text: a UTC moment with milliseconds (the day alone for an all-day event), or
// Graph's text as it came when it isn't in UTC.
std::string event_time_text(const Json& side, bool all_day) {
  if (auto ms = graph::graph_utc_time_ms(side)) {
    std::string text = core::format_utc_ms(*ms);
    return all_day ? text.substr(0, 10) : text;
  }
  return text_of(side, "dateTime");
}

// Rounds a coming start up to whole minutes: 60,000 ms gives 1, 60,001 ms gives 2, and a start 1
// ms away gives 1, not 0.
std::int64_t minutes_until(std::int64_t start_ms, std::int64_t now_ms) {
  return (start_ms - now_ms + 59'999) / 60'000;
}

}  // namespace

// The first request carries the window as a query; each later one is just the next link from the
// answer before. Reading ends when no link is left, the limit is reached or the request cap is
// hit. An error on a later page discards the events already gathered.
std::expected<std::vector<Json>, ApiError> fetch_calendar_events(engine::PipelineHost& host,
                                                                 const std::string& account,
                                                                 std::int64_t from_ms,
                                                                 std::int64_t to_ms,
                                                                 std::size_t limit) {
  ApiRequest request;
  request.path = graph::graph_address("/me/calendarView");
  // The page size is the limit, held to 100: a limit of 20 asks for one page of 20, a limit of 500
  // for five pages of 100.
  request.query = {{"startDateTime", core::format_utc_ms(from_ms)},
                   {"endDateTime", core::format_utc_ms(to_ms)},
                   {"$select", std::string(kEventSelect)},
                   {"$orderby", "start/dateTime"},
                   {"$top", std::to_string(std::min<std::size_t>(limit, 100))}};
  std::vector<Json> events;
  for (std::size_t sent = 1;; ++sent) {
    // Set on every turn, because the request was moved into the last call and then rebuilt; later
    // pages would otherwise lose the UTC preference.
    request = engine::with_header(std::move(request), "Prefer", std::string(kUtcPrefer));
    auto answer = engine::call_service_json(host, account, std::move(request));
    if (!answer) return std::unexpected(std::move(answer.error()));
    // An answer without a "value" array adds no events, but its next link is still followed.
    if (const Json* value = member(*answer, "value"); value && value->is_array())
      for (const Json& e : *value) events.push_back(e);
    const std::string next = text_of(*answer, "@odata.nextLink");
    if (next.empty() || events.size() >= limit) {
      if (events.size() > limit) events.resize(limit);
      return events;
    }
    // Reaching the request cap is a success: the events read so far are returned although a
    // further link exists.
    if (sent == kMostCalendarRequests) return events;
    // The token goes only to Graph itself.
    if (!graph::graph_link_allowed(next))
      return std::unexpected(ApiError::plain(std::string(graph::kLinkOutsideGraph), 502));
    // Starting from an empty request leaves the first query behind, since the link brings its own
    // parameters.
    request = ApiRequest{};
    request.path = next;
  }
}

// Members read with copy_of stay null when Graph leaves them out, while those read with text_of
// are always texts. The caller chooses the "change" word, as the event itself doesn't say why it
// is handed on.
Json outlook_event_record(const Json& event, std::string_view change) {
  const bool all_day = is_true(event, "isAllDay");
  Json attendees = Json::array();
  if (const Json* list = member(event, "attendees"); list && list->is_array()) {
    // "me" is false for every attendee, the account's own entry included; the account's own answer
    // is found in "myResponse".
    for (const Json& a : *list) {
      attendees.push_back(Json{{"email", copy_of(nested(a, "emailAddress"), "address")},
                               {"name", copy_of(nested(a, "emailAddress"), "name")},
                               {"response", copy_of(nested(a, "status"), "response")},
                               {"me", false}});
    }
  }
  return Json{{"id", copy_of(event, "id")},
              {"calendar", "main"},
              {"change", std::string(change)},
              {"title", text_of(event, "subject")},
              {"description", text_of(event, "bodyPreview")},
              {"location", text_of(nested(event, "location"), "displayName")},
              {"start", event_time_text(nested(event, "start"), all_day)},
              {"end", event_time_text(nested(event, "end"), all_day)},
              {"allDay", all_day},
              {"status", is_true(event, "isCancelled") ? "cancelled" : "confirmed"},
              {"link", copy_of(event, "webLink")},
              {"meetLink", copy_of(nested(event, "onlineMeeting"), "joinUrl")},
              {"organizer", copy_of(nested(nested(event, "organizer"), "emailAddress"), "address")},
              {"createdByMe", is_true(event, "isOrganizer")},
              {"myResponse", copy_of(nested(event, "responseStatus"), "response")},
              {"attendees", std::move(attendees)},
              {"created", copy_of(event, "createdDateTime")},
              {"updated", copy_of(event, "lastModifiedDateTime")},
              {"service", "outlook"}};
}

// The fields are first counted as if they were UTC, then shifted by kind. A local time goes
// through this computer's zone; a zoned one loses its offset, so 09:00 at +120 minutes becomes
// 07:00. A plain date is not shifted, which keeps an all-day event on its day. The text is cut to
// 19 characters because the zone stands in its own member.
Json graph_event_time(const calendar::EventTime& time) {
  const core::LocalDateTime& f = time.fields;
  const std::int64_t naive_ms =
      (core::days_from_civil(f.year, f.month, f.day) * 86'400 + f.hour * 3600 + f.minute * 60 + f.second) * 1000;
  std::int64_t ms = naive_ms;
  if (time.kind == core::DateTimeKind::LocalDateTime) ms = core::local_to_utc_ms(f);
  else if (time.kind == core::DateTimeKind::ZonedDateTime) ms -= static_cast<std::int64_t>(time.offset_minutes) * 60'000;
  return Json{{"dateTime", core::format_utc_ms(ms).substr(0, 19)}, {"timeZone", "UTC"}};
}

std::expected<Json, std::string> outlook_event_body(const calendar::PlannedEvent& event) {
  Json start = graph_event_time(event.start);
  Json end = graph_event_time(event.end);
  // Both texts have the same fixed layout in UTC, so comparing them as strings compares the
  // moments. An end equal to the start is refused too. This has to come before both are moved into
  // the body.
  if (!(end["dateTime"].get_ref<const std::string&>() > start["dateTime"].get_ref<const std::string&>()))
    return std::unexpected(std::string("The event ends before it starts."));
  Json body{{"subject", event.title},
            {"start", std::move(start)},
            {"end", std::move(end)},
            {"isAllDay", event.start.kind == core::DateTimeKind::Date}};
  // Empty settings are left out of the body instead of being sent as blank values.
  if (!event.location.empty()) body["location"] = Json{{"displayName", event.location}};
  if (!event.description.empty()) body["body"] = Json{{"contentType", "text"}, {"content", event.description}};
  if (!event.guests.empty()) {
    Json attendees = Json::array();
    for (const std::string& g : event.guests)
      attendees.push_back(Json{{"emailAddress", {{"address", g}}}, {"type", "required"}});
    body["attendees"] = std::move(attendees);
  }
  return body;
}

bool outlook_title_matches(const Json& settings, const Json& event) {
  return calendar::title_filter_matches(settings, text_of(event, "subject"));
}

// The window is written into the address itself, because the result is stored and followed just
// like the links Graph gives back. Those links keep their window, so moving it takes a new address
// from here.
std::string calendar_delta_link(std::int64_t start_ms, std::int64_t days) {
  return graph::graph_address("/me/calendarView/delta?startDateTime=" + core::format_utc_ms(start_ms) +
                              "&endDateTime=" + core::format_utc_ms(start_ms + days * kDayMs));
}

std::int64_t calendar_window_days(const Json& settings) {
  const auto days = whole_setting(settings, "days");
  // Missing, fractional and negative values give 30, while 0 passes this test and is raised to 1;
  // 120 is lowered to 90.
  if (!days || *days < 0) return 30;
  return std::clamp<std::int64_t>(*days, 1, 90);
}

// An event without "showAs" counts as busy, and so does one the account has declined, as the
// response is not looked at. Spans keep the events' order and may overlap.
std::vector<calendar::Span> busy_intervals(const std::vector<Json>& events) {
  std::vector<calendar::Span> out;
  for (const Json& e : events) {
    if (is_true(e, "isCancelled")) continue;
    const std::string show = text_of(e, "showAs");
    if (show == "free" || show == "workingElsewhere") continue;
    const auto start = graph::graph_utc_time_ms(nested(e, "start"));
    const auto end = graph::graph_utc_time_ms(nested(e, "end"));
    if (start && end) out.push_back({*start, *end});
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// The new-or-changed trigger

namespace {

// What the new-or-changed trigger remembers between checks; read_watch_record and
// watch_record_text must agree on its member names.
struct WatchRecord {
  // The delta address the next check reads from.
  std::string link;
  // When the last successful check ran; the threshold for changes is counted from here.
  std::int64_t at = 0;
  // When the current window was started, used to renew it once a day.
  std::int64_t window = 0;
  // True until the first reading of the window is complete; meanwhile its events are taken as
  // already known and none are handed on.
  bool stock = true;
  // Change keys already handed on, oldest first.
  std::vector<std::string> seen;
};

// Text that doesn't parse yields a discarded value instead of an exception, and like a missing
// link it gives none, so the check starts afresh. A missing "window" reads as 0, which makes the
// next check renew the window unless the first reading is still going on.
std::optional<WatchRecord> read_watch_record(const std::optional<std::string>& stored) {
  if (!stored) return std::nullopt;
  const Json value = Json::parse(*stored, nullptr, false);
  if (!value.is_object() || !member(value, "link") || !value["link"].is_string()) return std::nullopt;
  WatchRecord r;
  r.link = value["link"].get<std::string>();
  r.at = whole_number(copy_of(value, "at")).value_or(0);
  r.window = whole_number(copy_of(value, "window")).value_or(0);
  r.stock = is_true(value, "stock");
  if (const Json* seen = member(value, "seen"); seen && seen->is_array())
    for (const Json& s : *seen)
      if (s.is_string()) r.seen.push_back(s.get<std::string>());
  return r;
}

std::string watch_record_text(const WatchRecord& r) {
  core::OrderedJson out;
  out["link"] = r.link;
  out["at"] = r.at;
  out["window"] = r.window;
  out["stock"] = r.stock;
  out["seen"] = r.seen;
  return out.dump();
}

// The change time is part of the key, so a later edit of the same event is handed on again while
// the same version met twice is not.
std::string change_key(const Json& event) {
  return text_of(event, "id") + "@" + text_of(event, "lastModifiedDateTime");
}

}  // namespace

// key_ is declared before account_ and so is initialised first, while the account still holds its
// value; swapping the two members would build the key from a moved-from account. As the account is
// in the key, another account starts with its own memory.
OutlookCalendarChecker::OutlookCalendarChecker(std::string_view prefix, const Json& settings,
                                               std::string_view trigger_key, std::optional<std::string> account,
                                               std::shared_ptr<engine::PipelineHost> host)
    : key_(fmt::format("{}/{}/{}", prefix, trigger_key, account.value_or(""))),
      account_(std::move(account)),
      settings_(settings.is_object() ? settings : Json::object()),
      host_(std::move(host)) {}

engine::TriggerItems OutlookCalendarChecker::poll(std::uint64_t at_ms) {
  return trigger_items(check(static_cast<std::int64_t>(at_ms)));
}

// The first check only takes stock and reports nothing. Later ones report what the delta reading
// brings, filtered by change time, settings and the keys already seen.
std::expected<std::vector<Json>, std::string> OutlookEventChangedChecker::check(std::int64_t now_ms) {
  if (!account_) return std::unexpected(std::string(kNoMicrosoftAccount));
  const std::int64_t days = calendar_window_days(settings_);
  WatchRecord record;
  if (auto read = read_watch_record(host_->read_cursor(key_))) {
    record = std::move(*read);
    // Once a day the window moves on to start now.
    if (now_ms - record.window >= kDayMs && !record.stock) {
      // A new link brings the whole window again, unchanged events included; the threshold below
      // drops those. During the first reading the window stays put, since moving it would start
      // that reading over.
      record.link = calendar_delta_link(now_ms, days);
      record.window = now_ms;
    }
  } else {
    record = WatchRecord{calendar_delta_link(now_ms, days), now_ms, now_ms, true, {}};
  }

  auto pages = graph::graph_delta_pages(*host_, *account_, record.link, kCalendarDeltaPrefer,
                                        kMostCalendarDeltaPages);
  if (!pages && graph::delta_needs_resync(pages.error())) {
    // Graph no longer accepts the stored link, so the reading starts over once with a new window.
    // "at" and "seen" are kept, so old events are not reported as changes.
    record.link = calendar_delta_link(now_ms, days);
    record.window = now_ms;
    pages = graph::graph_delta_pages(*host_, *account_, record.link, kCalendarDeltaPrefer,
                                     kMostCalendarDeltaPages);
  }
  // Returning before the record is saved keeps the old link and time, so the next check covers the
  // same changes.
  if (!pages) {
    core::diag("pipelines: ", "Outlook calendar check failed: " + pages.error().message);
    return std::unexpected(std::move(pages.error().message));
  }

  record.link = pages->link;
  // With the last check at 12:00, changes from 11:50 on count.
  const std::int64_t threshold = record.at - kChangeSlackMs;
  std::vector<Json> items;
  if (!record.stock) {
    for (const Json& event : pages->items) {
      // Graph sends only a marker for an event that was deleted or left the window, so there is
      // nothing to build a record from.
      if (member(event, "@removed")) continue;
      if (!outlook_title_matches(settings_, event)) continue;
      if (graph_timestamp(event, "lastModifiedDateTime") < threshold) continue;
      // Cancelled wins over the other two. With a threshold of 11:50, an event created at 12:03
      // and edited at 12:04 is "new"; one created the day before is "changed". The word is also
      // the name of the setting that switches that kind off.
      const char* kind = is_true(event, "isCancelled")                     ? "cancelled"
                         : graph_timestamp(event, "createdDateTime") < threshold ? "changed"
                                                                                 : "new";
      if (flag_off(settings_, kind)) continue;
      if (declined(settings_, event)) continue;
      std::string key = change_key(event);
      if (std::find(record.seen.begin(), record.seen.end(), key) != record.seen.end()) continue;
      // Only events that passed all the filters are remembered.
      record.seen.push_back(std::move(key));
      items.push_back(outlook_event_record(event, kind));
    }
  }
  // Drops the oldest keys: of 210, the first 10 go.
  if (record.seen.size() > kMostSeenChanges)
    record.seen.erase(record.seen.begin(), record.seen.end() - static_cast<std::ptrdiff_t>(kMostSeenChanges));
  // Cleared only when the last page has been read; a reading stopped by the page cap leaves the
  // next check still taking stock.
  if (pages->complete) record.stock = false;
  // Keeps the last 25 in page order; the others are not held back for the next check.
  if (items.size() > kMostEventChanges)
    items.erase(items.begin(), items.end() - static_cast<std::ptrdiff_t>(kMostEventChanges));
  record.at = now_ms;
  // Saved before the items are returned, so a run that fails afterwards doesn't get the same
  // change again.
  host_->save_trigger_position(key_, watch_record_text(record));
  return items;
}

// ---------------------------------------------------------------------------------------------
// The starting-soon trigger

namespace {

// What neither the check nor the trigger's own run hands on, whatever its start.
bool never_soon(const Json& settings, const Json& event) {
  return is_true(event, "isCancelled") || is_true(event, "isAllDay") || !outlook_title_matches(settings, event) ||
         declined(settings, event);
}

}  // namespace

std::expected<std::vector<Json>, std::string> OutlookStartingSoonChecker::check(std::int64_t now_ms) {
  if (!account_) return std::unexpected(std::string(kNoMicrosoftAccount));
  // The value is in milliseconds, as it is added to the times below; the fallback is five minutes.
  const std::int64_t period = static_cast<std::int64_t>(registry::read_every_minutes(settings_).value_or(300'000));
  const std::int64_t lead = calendar::starting_soon_lead_minutes(settings_) * 60'000;
  // Looks one period and one minute beyond the lead: with a lead of 10 minutes and a period of 5
  // it reads 16 minutes ahead. Events not yet within the lead are left for a later check.
  auto events = fetch_calendar_events(*host_, *account_, now_ms, now_ms + period + lead + 60'000, 100);
  if (!events) {
    core::diag("pipelines: ", "Outlook calendar check failed: " + events.error().message);
    return std::unexpected(std::move(events.error().message));
  }
  // Events that have begun are forgotten; an unreadable memory is an empty one.
  std::vector<calendar::FiredEvent> fired;
  // Forgetting begun events keeps the memory small and can't repeat one, because the loop below
  // skips any start that isn't after now.
  if (const auto stored = host_->read_cursor(key_))
    if (auto read = calendar::read_fired_events(*stored))
      for (auto& f : *read)
        if (f.start_ms > now_ms) fired.push_back(std::move(f));

  std::vector<Json> items;
  for (const Json& event : *events) {
    if (never_soon(settings_, event)) continue;
    const auto start = graph::graph_utc_time_ms(nested(event, "start"));
    // With a lead of 15 minutes, an event at 10:00 is handed on from 09:45 exactly until just
    // before 10:00.
    if (!start || *start <= now_ms || now_ms < *start - lead) continue;
    // The start is part of the key, so an event moved to another time is announced again.
    std::string key = text_of(event, "id") + "@" + std::to_string(*start);
    if (std::any_of(fired.begin(), fired.end(), [&](const auto& f) { return f.key == key; })) continue;
    fired.push_back({std::move(key), *start});
    Json item = outlook_event_record(event, "starting");
    item["minutesUntil"] = minutes_until(*start, now_ms);
    items.push_back(std::move(item));
  }
  // Saved even when nothing is handed on, so that forgotten events leave the stored text too.
  host_->save_trigger_position(key_, calendar::fired_events_json(fired).dump());
  return items;
}

std::unique_ptr<engine::TriggerState> new_outlook_event_changed_check(const engine::TriggerStart& start) {
  return std::make_unique<OutlookEventChangedChecker>(start.settings, start.key, start.account, start.host);
}

std::unique_ptr<engine::TriggerState> new_outlook_starting_soon_check(const engine::TriggerStart& start) {
  return std::make_unique<OutlookStartingSoonChecker>(start.settings, start.key, start.account, start.host);
}

// ---------------------------------------------------------------------------------------------
// The triggers' runs by themselves, and the steps

StepOutcome outlook_event_changed_run(const registry::StepContext& context, const Json& settings,
                                      const Json& input) {
  // An item that is already there is passed on unchanged; only a run without input looks up an
  // event to stand as a sample.
  if (!input.is_null()) return output(input);
  if (!context.account) return plain_failure(kNoCalendarTriggerAccount);
  auto events = fetch_calendar_events(engine::pipeline_host(context), *context.account, context.now_ms,
                                      context.now_ms + calendar_window_days(settings) * kDayMs, 20);
  if (!events) return registry::StepFailed{engine::step_error_from_api(std::move(events.error()))};
  // Only the title filter applies here; the first match in start order is used.
  for (const Json& event : *events)
    if (outlook_title_matches(settings, event)) return output(outlook_event_record(event, "changed"));
  return plain_failure(kNoUpcomingEvent);
}

StepOutcome outlook_starting_soon_run(const registry::StepContext& context, const Json& settings,
                                      const Json& input) {
  if (!input.is_null()) return output(input);
  if (!context.account) return plain_failure(kNoCalendarTriggerAccount);
  // Looks 14 days ahead instead of the trigger's lead, so that a run by itself is likely to find
  // an event.
  auto events = fetch_calendar_events(engine::pipeline_host(context), *context.account, context.now_ms,
                                      context.now_ms + kSampleDays * kDayMs, 20);
  if (!events) return registry::StepFailed{engine::step_error_from_api(std::move(events.error()))};
  for (const Json& event : *events) {
    if (never_soon(settings, event)) continue;
    Json item = outlook_event_record(event, "starting");
    const auto start = graph::graph_utc_time_ms(nested(event, "start"));
    // Null when the start doesn't read as UTC; the check skips such an event, this run still hands
    // it on.
    item["minutesUntil"] = start ? Json(minutes_until(*start, context.now_ms)) : Json();
    return output(std::move(item));
  }
  return plain_failure(kNoUpcomingEvent);
}

// The event is planned twice: once from the rendered settings, to show it for confirmation, and
// once from the data that comes back. Both passes go through the same checks.
StepOutcome outlook_create_event_run(const registry::StepContext& context, const Json& settings,
                                     const Json& input) {
  if (!context.account) return plain_failure(kNoTodoStepAccount);
  const std::int64_t length = length_minutes(settings);
  const Json item = calendar::event_template_item(input, context.now_ms);
  Json texts = Json::object();
  for (const char* key : {"title", "start", "end", "location", "description", "guests"})
    texts[key] = store::render_template(text_of(settings, key), item);
  auto planned = calendar::read_event_settings(texts, length);
  if (!planned) return plain_failure(planned.error());
  // An event that can't be made never reaches the approval card.
  if (auto body = outlook_event_body(*planned); !body) return plain_failure(body.error());

  // Graph sends invitations to the attendees of a new event, so the question names them when there
  // are guests.
  const bool invite = !planned->guests.empty();
  registry::GateAsk ask;
  ask.title = invite ? "Add this event and invite the guests?" : "Add this event?";
  ask.message = planned->title + " \u00b7 " + core::format_when(planned->start);
  ask.data = calendar::event_preview(*planned, "main", invite);
  PipelineHost& host = engine::pipeline_host(context);
  registry::GateContext gate{host, context.run, context.node_id, context.testing, {}};
  auto decided = registry::confirm_or_practice(gate, settings, std::move(ask));
  // Finished means the step ends here with the gate's outcome and nothing is posted.
  if (auto* finished = std::get_if<registry::Finished>(&decided)) return std::move(finished->outcome);
  // Built from the data the gate returns and not from the first plan, so what is created is what
  // was confirmed. The preview must therefore keep the member names read_event_settings reads.
  auto event = calendar::read_event_settings(std::get<registry::Proceed>(decided).data(), length);
  if (!event) return plain_failure(event.error());
  auto body = outlook_event_body(*event);
  if (!body) return plain_failure(body.error());

  ApiRequest create;
  create.method = "POST";
  create.path = graph::graph_address("/me/events");
  // Makes the answer's times come in UTC, which the record below needs to format them.
  create = engine::with_header(std::move(create), "Prefer", std::string(kUtcPrefer));
  create.body = engine::JsonBody{std::move(*body)};
  auto made = engine::call_service_json(host, *context.account, std::move(create));
  // An event whose answer never came may be in the calendar already: it is never made twice.
  if (!made) return registry::StepFailed{engine::send_error_from_api(std::move(made.error()))};
  Json record = outlook_event_record(*made, "new");
  // Replaces the creation time the record carries under this name with a plain true.
  record["created"] = true;
  return output(std::move(record));
}

StepOutcome outlook_find_free_time_run(const registry::StepContext& context, const Json& settings,
                                       const Json& input) {
  if (!context.account) return plain_failure(kNoTodoStepAccount);
  const std::int64_t length = length_minutes(settings);
  const auto days_setting = whole_setting(settings, "days");
  // Unlike the trigger's window, a negative number isn't treated as missing: -5 and 0 both give 1,
  // 45 gives 30, and only a missing or non-whole value gives 7.
  const std::int64_t days = days_setting ? std::clamp<std::int64_t>(*days_setting, 1, 30) : 7;
  const auto count_setting = whole_setting(settings, "count");
  const std::int64_t count = count_setting ? std::clamp<std::int64_t>(*count_setting, 1, 10) : 3;
  const Json* weekdays = member(settings, "weekdaysOnly");
  // Weekends are included only when the setting is a stored false; anything that isn't a boolean
  // keeps weekdays only.
  const bool weekdays_only = !(weekdays && weekdays->is_boolean()) || weekdays->get<bool>();
  const auto from = calendar::workday_minutes(settings, "from");
  const auto to = calendar::workday_minutes(settings, "to");
  if (!from || !to) return plain_failure("Workday times must look like 09:00.");

  // From the next quarter hour of Unix time (one already on it stays).
  const std::int64_t start = (context.now_ms + kQuarterMs - 1) / kQuarterMs * kQuarterMs;
  const std::int64_t end = start + days * kDayMs;
  // 500 is the most that five requests of 100 events can bring.
  auto events = fetch_calendar_events(engine::pipeline_host(context), *context.account, start, end, 500);
  if (!events) return registry::StepFailed{engine::step_error_from_api(std::move(events.error()))};
  const auto busy = busy_intervals(*events);
  // Start, end and length are in milliseconds, while the workday bounds are passed on as
  // workday_minutes gave them.
  const calendar::FreeTimeAsk ask{start, end, length * 60'000, *from, *to, weekdays_only,
                                  static_cast<std::size_t>(count)};
  return output(calendar::free_time_output(input, calendar::find_free_slots(busy, ask)));
}

}  // namespace talvick::pipelines::nodes::microsoft
