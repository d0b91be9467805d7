// The OAuth 2.0 token endpoint as the accounts core speaks to it: a form-encoded POST that asks
// for JSON, read as a token answer or a token error, and the new credential made from an answer.
//
// Requests go over https only. Plain http is allowed to this computer's loopback addresses
// alone (the test servers), so a refresh token never crosses the network in the clear. Neither
// the form nor the answer's tokens ever appear in an error text.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/asio.h"
#include "core/result.h"
#include "pipelines/auth/credentials.h"

namespace talvick::pipelines::auth {

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// The accounts core's HTTP settings: connecting may take this long, the whole exchange that long;
// redirects are never followed.
struct HttpLimits {
  std::chrono::milliseconds connect{10'000};
  std::chrono::milliseconds total{120'000};
};

// The application/x-www-form-urlencoded text of the pairs (ASCII letters, digits and "*-._"
// stay, a space becomes "+", every other byte "%XX").
[[nodiscard]] std::string form_urlencode(const FormPairs& pairs);

struct TokenAnswer {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::uint64_t> expires_in;  // seconds
  std::optional<std::string> id_token;
  std::optional<std::uint64_t> refresh_token_expires_in;  // seconds
  std::optional<std::string> scope;
  friend bool operator==(const TokenAnswer&, const TokenAnswer&) = default;
};

// A refused or failed token request: the answer's "error" code ("invalid_grant" when the grant
// is refused) and "error_description", with the HTTP status; status 0 when the server was not
// reached, the code then beginning "couldn't reach the sign-in server: ".
struct TokenError {
  std::string error;
  std::optional<std::string> description;
  std::uint16_t status = 0;
  friend bool operator==(const TokenError&, const TokenError&) = default;
};
using TokenResult = std::expected<TokenAnswer, TokenError>;

inline constexpr std::string_view kCouldNotReachSignIn = "couldn't reach the sign-in server: ";

// Posts the pairs to the token endpoint and reads the answer. Never throws.
[[nodiscard]] core::asio::awaitable<TokenResult> oauth_token_request(std::string token_url,
                                                                     FormPairs form,
                                                                     HttpLimits limits = {});

// The error alone when the status is 0; "{error} (HTTP {status})" without a description or with
// one equal to the error; else "{error} ({description}, HTTP {status})".
[[nodiscard]] std::string format_oauth_error(const TokenError& error);

// The "email" text claim of a JSON Web Token's payload; none when there is none.
[[nodiscard]] std::optional<std::string> id_token_email(std::string_view id_token);

// The credential after a token answer: the answer's tokens, with the previous refresh token,
// scope and e-mail where the answer has none; the access token expires `expires_in` seconds
// after now (3600 without one); the refresh token's end comes from the answer, else stays the
// previous one when the refresh token stayed, else is none.
[[nodiscard]] OAuthCredential email_from_id_token(const TokenAnswer& answer, std::string client_id,
                                                  const std::optional<OAuthCredential>& previous,
                                                  std::uint64_t now_ms);

}  // namespace talvick::pipelines::auth
