// The pages of a service's own console that the Accounts page leads the user to, and Trello's
// authorize page for a pasted API key. Only the address is chosen here; the command opens it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace talvick::pipelines::auth {

// The address of page `page` of provider `provider` ("console", "permissions", "tokens", "apps",
// "create", "keys", Google's set-up pages with an optional project number), or the sentence that
// says why there is none.
[[nodiscard]] core::Result<std::string> provider_page_address(std::string_view provider,
                                                              std::string_view page,
                                                              const std::optional<std::string>& project);

// Trello's authorize page for the key (trimmed), or the sentence that says what is wrong with it.
[[nodiscard]] core::Result<std::string> trello_authorize_address(std::string_view key);

}  // namespace talvick::pipelines::auth
