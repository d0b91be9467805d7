// The Google Calendar steps over the shared calendar part: find free time (one freeBusy query,
// then free slots in the computer's local workdays).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/json.h"
#include "pipelines/calendar/calendar.h"
#include "pipelines/registry/catalog.h"
#include "pipelines/registry/step.h"

namespace talvick::pipelines::nodes::google {

inline constexpr std::string_view kNoCalendarAccount =
    "Choose an account in this step's settings, or put it after a Calendar trigger.";

// The full address of a path under the Calendar API's "/calendar/v3".
[[nodiscard]] std::string calendar_address(std::string_view path);
// The "calendar" setting trimmed; "primary" when empty.
[[nodiscard]] std::string calendar_setting(const core::Json& settings);

// The busy periods of a freeBusy entry's `busy` list; elements without two zoned times are skipped.
[[nodiscard]] std::vector<calendar::Span> busy_periods(const core::Json& busy);

// The calendar id trimmed ("primary" when empty) as one path segment: A-Z a-z 0-9 @ _ ~ - . kept,
// every other byte percent-encoded.
[[nodiscard]] std::string calendar_path_segment(std::string_view calendar_id);

// One event of the Calendar API as the record the calendar steps hand on.
[[nodiscard]] core::Json calendar_event_record(const core::Json& event, std::string_view calendar,
                                               std::string_view change);
[[nodiscard]] std::vector<registry::OutputField> calendar_event_fields();

// One end of the event as the Calendar API takes it; a time without zone in `time_zone`.
[[nodiscard]] core::Json event_time_json(std::string_view time_zone, const calendar::EventTime& time);
// The event's body, or "The event ends before it starts." when the end is not after the start.
[[nodiscard]] std::expected<core::Json, std::string> event_body(const calendar::PlannedEvent& event,
                                                                std::string_view time_zone);

[[nodiscard]] registry::StepOutcome run_create_event(const registry::StepContext& context,
                                                     const core::Json& settings,
                                                     const core::Json& input);
[[nodiscard]] registry::NodeType create_event_definition();

[[nodiscard]] registry::StepOutcome run_find_free_time(const registry::StepContext& context,
                                                       const core::Json& settings,
                                                       const core::Json& input);
[[nodiscard]] registry::NodeType find_free_time_definition();

}  // namespace talvick::pipelines::nodes::google
