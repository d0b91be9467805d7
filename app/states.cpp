/*
 * Builds the failure text that States::require answers when its lookup by type finds nothing.
 */
#include "app/states.h"

#include <fmt/format.h>

namespace talvick::app {

std::string States::missing_state_text(std::string_view param, std::string_view command) {
  return fmt::format(
      "state not managed for field `{}` on command `{}`: the state was never registered", param,
      command);
}

}  // namespace talvick::app
