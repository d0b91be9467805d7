// The settings-schema member of a text setting that takes its options from a service's list.
#pragma once

#include <string_view>
#include <vector>

#include "core/json.h"

namespace talvick::pipelines::registry {

// {"type": "string", "title", "maxLength", "needed": true, "x-choices": {"source", "what",
// "after"}}: the list `what` of the option source `source`, loaded after the settings `after`.
[[nodiscard]] core::Json choice_setting(std::string_view source, std::string_view title, std::string_view what,
                                       const std::vector<std::string_view>& after, int max_length);

}  // namespace talvick::pipelines::registry
