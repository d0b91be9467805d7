/*
 * Builds the schema of a required text setting whose options are loaded from a service's list,
 * putting the caller's values into a fixed shape.
 */
#include "pipelines/registry/choice_setting.h"

namespace talvick::pipelines::registry {

core::Json choice_setting(std::string_view source, std::string_view title, std::string_view what,
                          const std::vector<std::string_view>& after, int max_length) {
  // Starts as an array so that an empty `after` gives [] and not null.
  core::Json keys = core::Json::array();
  for (auto k : after) keys.push_back(k);
  return core::Json{{"type", "string"},
                    {"title", title},
                    {"maxLength", max_length},
                    {"needed", true},
                    {"x-choices", {{"source", source}, {"what", what}, {"after", keys}}}};
}

}  // namespace talvick::pipelines::registry
