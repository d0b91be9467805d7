// Example values for "Test this node" and the sample input: what a step that only describes its
// work says it would do, the display order of a settings form, and moving the catalog's example
// dates to the present.
//
// The catalog's examples (output fields and settings) are written as if today were Tuesday
// 27 October 2026; whatever shows them moves every date in them by the days from that day to
// today's local date, so that examples always look current.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/local_time.h"
#include "pipelines/registry/catalog.h"

namespace talvick::pipelines::engine {

// The day the catalog's examples are written for, as days since 1970-01-01 (2026-10-27).
inline constexpr std::int64_t kExampleDay = 20753;

// What a describing step shows for a setting that is not chosen yet.
inline constexpr std::string_view kNotChosen = "(not chosen)";

// The calendar conversions the date shifts use (proleptic Gregorian, exact for every day).
using core::civil_from_days;
using core::days_from_civil;

// Whether an account was found for the step.
enum class AccountChosen { No, Yes };

// {"dryRun": true, "wouldDo": {label: value}} plus "account": "(account not chosen)" when no
// account is chosen. Names only text settings that are not hidden, not a fixed choice and render
// (with the input item) to something; a label in `not_chosen` shows "(not chosen)" whatever the
// settings hold. Never fails; a schema without properties gives an empty "wouldDo".
[[nodiscard]] core::Json describe_would_do(const registry::NodeType& type,
                                           const core::Json& settings,
                                           const std::vector<std::string>& not_chosen,
                                           const core::Json& input, AccountChosen account);

// The properties in form order: the texts of the schema's "order" array that name properties,
// then the other properties in key order.
[[nodiscard]] std::vector<std::pair<std::string, core::Json>> order_schema_fields(
    const core::Json& schema, const core::Json& properties);

// A text that begins with a full "YYYY-MM-DD" date (alone or with a time and zone) moved by
// `days`, the rest kept as written; none for any other text.
[[nodiscard]] std::optional<std::string> shift_date_text(std::string_view text, std::int64_t days);

// Moves every date text in the value (members and elements at any depth) by `days`; keys and
// other values stay.
void shift_example_dates(core::Json& value, std::int64_t days);

// The days from the examples' day to the local date of `now_ms` (0 on 27 October 2026, negative
// before it).
[[nodiscard]] std::int64_t example_day_shift(std::int64_t now_ms);

}  // namespace talvick::pipelines::engine
