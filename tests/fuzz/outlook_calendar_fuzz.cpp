// The readers of what Microsoft Graph sends the Outlook calendar steps, and of what their
// triggers stored: events as event records, busy times, pages of a window, delta pages, the
// new-or-changed trigger's watch record and the starting-soon trigger's memory. Checks besides
// no crash: a record keeps its words and types; a window fetch sends nothing outside the Graph
// base and at most five requests; a check passes on at most 25 items and keeps at most 200 seen
// keys; a starting-soon check hands on no more events than it read; memories read back.
#include "core/json.h"
#include "pipelines/calendar/calendar.h"
#include "pipelines/engine/host.h"
#include "pipelines/graph/graph.h"
#include "pipelines/nodes/microsoft/outlook_calendar.h"
#include "tests/fuzz/fuzz_loop.h"

namespace {

namespace core = talvick::core;
namespace engine = talvick::pipelines::engine;
namespace graph = talvick::pipelines::graph;
namespace calendar = talvick::pipelines::calendar;
namespace microsoft = talvick::pipelines::nodes::microsoft;

constexpr std::int64_t kNow = 1'800'000'000'000;

std::optional<std::string> check(std::string_view input) {
  if (auto fired = calendar::read_fired_events(input)) {
    if (calendar::read_fired_events(calendar::fired_events_json(*fired).dump()) != fired)
      return "a starting-soon memory that doesn't read back";
  }
  core::JsonReadOptions options;
  auto json = core::parse_json<core::Json>(input, options);

  // The text as a stored watch record: a check reads it, then takes stock or carries on.
  auto host = std::make_shared<engine::TestHost>();
  std::size_t sent = 0;
  bool outside = false;
  host->on_account_call = [&](const std::string&, engine::ApiRequest r) -> engine::ApiResult {
    ++sent;
    if (!graph::graph_link_allowed(r.path)) outside = true;
    engine::ApiResponse a;
    a.status = 200;
    a.body = json ? *json : core::Json();
    return a;
  };
  host->save_trigger_position("outlook-calendar/w/n/m1", std::string(input));
  microsoft::OutlookEventChangedChecker changed({{"days", 3}}, "w/n", std::string("m1"), host);
  for (int i = 0; i < 2; ++i) {
    auto items = changed.check(kNow + i * 60'000);
    if (items && items->size() > microsoft::kMostEventChanges) return "more changes than a check passes on";
    // A failed check leaves the record as it was; a successful one writes a whole one.
    if (!items) continue;
    const core::Json record = core::Json::parse(host->read_cursor(changed.cursor_key()).value_or(""), nullptr, false);
    if (!record.is_object() || !record.contains("link") || !record.at("link").is_string() || !record.contains("seen"))
      return "a watch record without its link";
    if (record.at("seen").size() > microsoft::kMostSeenChanges) return "more seen keys than kept";
  }
  if (outside) return "a request outside the Graph base";
  if (sent > 2 * (2 * microsoft::kMostCalendarDeltaPages)) return "more delta pages than the limit";
  if (!json) return std::nullopt;

  sent = 0;
  auto events = microsoft::fetch_calendar_events(*host, "m1", kNow, kNow + 86'400'000, 500);
  if (sent > microsoft::kMostCalendarRequests) return "more window requests than five";
  if (outside) return "a window request outside the Graph base";
  if (events && events->size() > 500) return "more events than the limit";

  host->save_trigger_position("outlook-soon/w/n/m1", std::string(input));
  microsoft::OutlookStartingSoonChecker soon({{"minutes", "60"}}, "w/n", std::string("m1"), host);
  if (auto due = soon.check(kNow); due && events && due->size() > events->size())
    return "more events starting than read";

  const core::Json record = microsoft::outlook_event_record(*json, "new");
  if (record["service"] != "outlook" || record["calendar"] != "main" || !record["start"].is_string() ||
      !record["end"].is_string() || !record["allDay"].is_boolean() || !record["attendees"].is_array())
    return "an event record without its words";
  for (const core::Json& a : record["attendees"])
    if (!a.is_object() || a.size() != 4 || a["me"] != false) return "an attendee entry of another shape";
  std::vector<core::Json> list;
  if (json->is_array()) list.assign(json->begin(), json->end());
  else list.push_back(*json);
  if (microsoft::busy_intervals(list).size() > list.size()) return "more busy times than events";
  (void)microsoft::outlook_title_matches(*json, *json);
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  return talvick::fuzz::run(
      argc, argv,
      {"outlook_calendar", check,
       {"\"value\":[", "\"@odata.nextLink\":\"https://graph.microsoft.com/v1.0/me/calendarView?x\"",
        "\"@odata.deltaLink\":\"https://graph.microsoft.com/v1.0/me/calendarView/delta?t\"", "%2e", "/../",
        "\"start\":{\"dateTime\":\"2027-01-15T08:30:00.0000000\",\"timeZone\":\"UTC\"}",
        "\"end\":{\"dateTime\":\"2027-01-15T09:00:00.0000000\",\"timeZone\":\"utc\"}", "\"isAllDay\":true",
        "\"isCancelled\":true", "\"showAs\":\"free\"", "\"@removed\":{}", "\"lastModifiedDateTime\":\"",
        "\"createdDateTime\":\"", "\"attendees\":[", "\"responseStatus\":{\"response\":\"declined\"}",
        "\"link\":\"", "\"stock\":false", "\"seen\":[", "\"window\":", "[[\"e@1\",", "18446744073709551615",
        "\xc3\xa4", " "},
       nullptr,
       16384});
}
