// The account check of the Accounts page: proves against the account's own service that the
// account still works, and refreshes what the page shows of it (name, e-mail, picture).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/asio.h"
#include "core/http.h"
#include "core/result.h"
#include "pipelines/auth/renew.h"

namespace talvick::pipelines::auth {

// Who signed in, as a provider reports it.
struct Profile {
  std::string subject;
  std::optional<std::string> email;
  std::optional<std::string> name;
  std::optional<std::string> picture;
};

// Who signed in, from one of four shapes, tried in this order: X's "data" with a "username"
// (the e-mail is "@" and the handle), a JMAP session, Asana's "data" with a "gid", and OpenID
// Connect claims (a member of the wrong type drops the whole reading). Never fails: an answer
// that says nothing gives an empty subject.
[[nodiscard]] Profile read_profile(const core::Json& body);

// The owner of a pasted token as the provider's own answer gives it (GitHub and its packages,
// Linear's viewer, Notion, Trello, Todoist, WhatsApp, Instagram); other providers' answers are
// read by read_profile.
[[nodiscard]] Profile pasted_token_providers(std::string_view provider, const core::Json& answer);

// GET the user-info endpoint with the access token.
[[nodiscard]] core::asio::awaitable<core::Result<Profile>> fetch_user_profile(
    core::HttpClient& http, std::string token, const Provider& provider);
// GET the pasted-token check address with the token as the provider wants it.
// The comma-separated items of a text, each trimmed, empty ones skipped.
[[nodiscard]] std::vector<std::string> comma_list_items(std::string_view text);

// GitHub's "x-oauth-scopes" of a token for the packages API: none when it is a classic token with
// only read:packages, else the sentence saying what to make instead.
[[nodiscard]] std::optional<std::string> github_package_scope_check(const std::optional<std::string>& scopes);

[[nodiscard]] core::asio::awaitable<core::Result<Profile>> fetch_pasted_token_profile(
    core::HttpClient& http, std::string stored, const Provider& provider);
// The picture as "data:{type};base64,{bytes}": https only, 10 s, four image types, 256 KiB.
[[nodiscard]] core::asio::awaitable<std::optional<std::string>> fetch_avatar(core::HttpClient& http,
                                                                            std::string address);

// The checked account, annotated, or the sentence that says why it doesn't work.
[[nodiscard]] core::asio::awaitable<core::Result<Account>> check_account(
    std::shared_ptr<AccountsContext> accounts, std::string account_id, std::uint64_t now_ms);

}  // namespace talvick::pipelines::auth
