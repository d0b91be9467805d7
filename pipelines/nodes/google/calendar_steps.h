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

[[nodiscard]] registry::StepOutcome run_find_free_time(const registry::StepContext& context,
                                                       const core::Json& settings,
                                                       const core::Json& input);
[[nodiscard]] registry::NodeType find_free_time_definition();

}  // namespace talvick::pipelines::nodes::google
