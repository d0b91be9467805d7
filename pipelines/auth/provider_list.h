// The provider list of the Accounts page: every provider of the table with how it connects and
// which OAuth client a browser sign-in would use.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "pipelines/auth/renew.h"

namespace talvick::pipelines::auth {

// The Google project number at the start of an own Google client id ("{digits}-….apps…"), or none.
[[nodiscard]] std::optional<std::string> google_client_project(std::string_view client_id);

// One provider's entry; "Unknown provider {}." or the store's failure.
[[nodiscard]] core::Result<core::OrderedJson> provider_entry(AccountsContext& accounts,
                                                             std::string_view provider);

// Every entry in table order; Jira only once a Jira account exists.
[[nodiscard]] core::Result<core::OrderedJson> provider_list(AccountsContext& accounts);

}  // namespace talvick::pipelines::auth
