// Jira Cloud sign-in by a pasted e-mail and API token: the site's address is checked and asked
// for its cloud id, the token is tried through Atlassian's API gateway (scoped tokens) and then on
// the site itself (classic tokens), and the owner becomes the account's profile.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/asio.h"
#include "core/http.h"
#include "core/result.h"
#include "pipelines/auth/accounts.h"
#include "pipelines/auth/check.h"
#include "pipelines/auth/records.h"

namespace talvick::pipelines::auth {

// The site's host name in lower case from what the user pasted (a bare site name is enough), or
// the sentence saying what is wrong with it.
[[nodiscard]] core::Result<std::string> check_jira_site(std::string_view text);

// The host an existing Jira account's display name ends with in parentheses, when it is a site.
[[nodiscard]] std::optional<std::string> jira_site_from_display_name(const Account& account);

// The account's profile: "{accountId}@{cloudId}" as its subject, its name followed by the host.
[[nodiscard]] Profile jira_profile(const JiraMyself& myself, std::string_view typed_email,
                                   std::string_view host, std::string_view cloud_id);

struct JiraSignIn {
  Profile profile;
  JiraSite site;
};

// `secret` is the e-mail, ":" and the API token; `site` the pasted address (none: the reconnected
// account's own). The profile and the site facts, or one sentence.
[[nodiscard]] core::asio::awaitable<core::Result<JiraSignIn>> jira_sign_in(
    core::HttpClient& http, std::string secret, std::optional<std::string> site,
    std::optional<Account> reconnected);

}  // namespace talvick::pipelines::auth
