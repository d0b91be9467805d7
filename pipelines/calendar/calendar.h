// The calendar steps' shared part, written once for every calendar service: an event read from a
// step's rendered settings, the preview the approval card shows, the settings checks of the
// create-event and find-free-time steps, and free slots found in the computer's local days.
//
// Local days use each day's own UTC offset (the zone's offset on that date), so a week that
// crosses a switch to or from summer time keeps its workday at the same wall-clock hours.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/local_time.h"
#include "pipelines/registry/catalog.h"
#include "pipelines/registry/schema.h"

namespace talvick::pipelines::calendar {

using core::Json;

// One end of an event: a whole day (Date), a time without zone (LocalDateTime) or a time at a
// UTC offset (ZonedDateTime, offset in minutes). A whole day's time fields are 0.
using EventTime = core::DateTimeParts;

// The event a create-event step is about to make.
struct PlannedEvent {
  std::string title;
  EventTime start;
  EventTime end;
  std::string location;
  std::string description;
  std::vector<std::string> guests;  // at most 50 addresses
  friend bool operator==(const PlannedEvent&, const PlannedEvent&) = default;
};

inline constexpr std::size_t kMaxGuests = 50;

// The event from the rendered setting texts `title`, `start`, `end`, `location`, `description`
// and `guests` (a member that is missing or not text counts as empty); an empty end is the start
// plus `length_minutes`. The failure is the sentence the step fails with.
[[nodiscard]] std::expected<PlannedEvent, std::string> read_event_settings(
    const Json& texts, std::int64_t length_minutes);

// A copy of the input item (an empty object when it is not one) with `today` and `tomorrow`,
// each {"date": "YYYY-MM-DD"} in the computer's zone at `now_ms`.
[[nodiscard]] Json event_template_item(const Json& input, std::int64_t now_ms);

// What the approval card shows; fed back to `read_event_settings` it gives the same event (a time
// without zone loses its seconds).
[[nodiscard]] Json event_preview(const PlannedEvent& event, std::string_view calendar_id,
                                 bool invite);

// The create-event steps' settings check, on the settings as written.
[[nodiscard]] std::vector<std::string> check_event_settings(const Json& settings);
// The find-free-time steps' settings check: at most one problem.
[[nodiscard]] std::vector<std::string> check_workday_settings(const Json& settings);

// A workday time setting ("09:00", "24:00") in minutes after local midnight, trimmed; none when
// it is missing, not text, or past 24:00.
[[nodiscard]] std::optional<std::uint32_t> workday_minutes(const Json& settings,
                                                           std::string_view name);

// The "titleContains" filter of the calendar triggers: trimmed and lower-cased, contained in the
// lower-cased title; an empty filter matches every title.
[[nodiscard]] bool title_filter_matches(const Json& settings, std::string_view title);

// The starting-soon triggers' lead in minutes: a signed whole number text clamped to 1..1440,
// 10 for anything else.
[[nodiscard]] std::int64_t starting_soon_lead_minutes(const Json& settings);

// What a starting-soon trigger has handed on: [["{id}@{start ms}", start ms], ...].
struct FiredEvent {
  std::string key;
  std::int64_t start_ms = 0;
  friend bool operator==(const FiredEvent&, const FiredEvent&) = default;
};
// None unless the text is an array of [text, integer] pairs.
[[nodiscard]] std::optional<std::vector<FiredEvent>> read_fired_events(std::string_view text);
[[nodiscard]] Json fired_events_json(std::span<const FiredEvent> fired);

// The twenty fields of a calendar event record, from "id" to "updated", with their derivations.
[[nodiscard]] std::vector<registry::OutputField> event_output_fields();

// What every create-event type has after its own settings: "duration" required, the confirm,
// practice and retries settings, the event fields with `created` as made, today's and
// tomorrow's dates as its own fields, `link` as the link to what it made, and the settings check.
void finish_create_event_type(registry::NodeType& type, std::vector<registry::OutputField> event_fields);
// The create-event steps' "duration" and "end" settings, which follow their "start".
void add_length_and_end_settings(registry::SchemaParts& parts);
// A find-free-time type finished: after the service's own settings in `parts`, duration, days,
// from, to, weekdaysOnly, count and retries (1); its output fields, passed on with the input's;
// the workday check; tested live, since it only reads.
void finish_free_time_type(registry::NodeType& type, registry::SchemaParts parts);
[[nodiscard]] std::vector<registry::OutputField> free_time_output_fields();
// The starting-soon triggers' settings after a calendar choice: minutes, titleContains,
// skipDeclined and every; and the "titleContains" property alone.
void add_starting_soon_settings(registry::SchemaParts& parts);
[[nodiscard]] Json title_filter_property();
[[nodiscard]] Json check_every_property();

// The declarations with `created` said as the create-event steps mean it.
[[nodiscard]] std::vector<registry::OutputField> create_event_output_fields(
    std::vector<registry::OutputField> fields);

// A stretch of time in Unix milliseconds, [start, end).
struct Span {
  std::int64_t start = 0;
  std::int64_t end = 0;
  friend bool operator==(const Span&, const Span&) = default;
};

struct FreeTimeAsk {
  std::int64_t window_start = 0;
  std::int64_t window_end = 0;
  std::int64_t length_ms = 0;
  std::uint32_t workday_from = 9 * 60;  // minutes after local midnight, 0 to 1440
  std::uint32_t workday_to = 17 * 60;   // 1440 is the next midnight
  bool weekdays_only = true;
  std::size_t max_count = 5;
};

// Free slots of `ask.length_ms` inside each local workday of the window, earliest first, at most
// `ask.max_count`, walking at most 62 days. A day's first start and a start after a busy period
// are rounded up to a quarter hour; slots of one stretch follow one another without a gap.
[[nodiscard]] std::vector<Span> find_free_slots(std::span<const Span> busy, const FreeTimeAsk& ask);

// A copy of the input item (an empty object when it is not one) with `slots` (start and end in
// the computer's zone with the offset of that moment, and a label such as
// "Tue 27 Oct, 14:00–14:30"), `first` (the first slot or null), `found` and `text` (the labels,
// one a line).
[[nodiscard]] Json free_time_output(const Json& input, std::span<const Span> slots);

}  // namespace talvick::pipelines::calendar
