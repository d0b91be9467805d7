// The settings validator: holds a step's settings against its node type's settings schema before
// the step runs and whenever a pipeline from the planner, an AI app or a file is examined.
//
// It reads a small part of JSON Schema: the schema's "properties" and "required", and in each
// property schema "title", "type" ("boolean", "string", "array", "number", "integer"),
// "maxLength", "maxItems", "enum", "minimum" and "maximum". Everything else a schema carries —
// "format", "enumLabels" and the catalog's own members ("x-choices", "x-showIf", "x-fields",
// "x-required") — is for the settings form and plays no part here: a setting the form hides is
// still checked, and one the form marks required is only required here when "required" lists it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace talvick::pipelines::registry {

// The problems of `settings`, one plain-English text per fault, each beginning with the setting's
// label: first the missing required settings in the order of "required", then the typed problems
// in key order of "properties". Empty when the settings pass. Settings that are not an object give
// exactly ["settings are missing"]. Never fails: a malformed schema only means fewer checks.
//
// Texts: "{label} is required", "{label} must be on or off", "{label} must be text", "{label} is
// longer than {n} characters", "{label} isn't one of the choices", "{label} must be a list",
// "{label} can have at most {n}", "{label} must be a number", "{label} must be a whole number",
// "{label} must be at least {n}", "{label} must be at most {n}". Callers join them with "; ".
[[nodiscard]] std::vector<std::string> validate_settings(const core::Json& schema,
                                                         const core::Json& settings);

// The label of one setting: its property schema's "title" when that is a text (an empty title
// gives an empty label), else the key.
[[nodiscard]] std::string setting_label(const core::Json* properties, std::string_view key);

// A number as the validator writes its bounds: the shortest decimal text that reads back as the
// same double, never with an exponent, without a fraction when whole (1, 0.5, 30).
[[nodiscard]] std::string bound_text(double value);

}  // namespace talvick::pipelines::registry
