// OAuth 2.0 as every sign-in of the program speaks it: the stored grant (`OAuthCredential`), the
// token endpoint's answer and failure, the token request itself over the core HTTP client, the
// new credential made from an answer, and the claims of a JSON Web Token.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/asio.h"
#include "core/http.h"
#include "core/json.h"
#include "core/result.h"
#include "core/url.h"

namespace talvick::core {

// One OAuth grant. The records of other account kinds embed these seven members at their top
// level beside their own.
struct OAuthCredential {
  std::string client_id;  // the OAuth client, or the account's credential kind
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::uint64_t expires_at_ms = 0;  // 0: no known expiry
  std::string scope;
  std::optional<std::string> account;  // the e-mail of the signed-in user
  std::optional<std::uint64_t> refresh_expires_at_ms;
  friend bool operator==(const OAuthCredential&, const OAuthCredential&) = default;
};

// Writes the seven members in their order ("clientId", "accessToken", "refreshToken",
// "expiresAtMs", "scope", "account", "refreshExpiresAtMs"), absent ones as null.
void write_oauth_credential_fields(const OAuthCredential& credential, OrderedJson& object);
[[nodiscard]] std::string write_oauth_credential(const OAuthCredential& credential);

// One JSON object, white space only after it; members in any order, unknown ones skipped,
// absent ones empty; a member given twice or of the wrong type makes the record unreadable.
[[nodiscard]] Result<OAuthCredential> parse_oauth_credential_json(std::string_view text);

// The token endpoint's answer.
struct TokenResponse {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::uint64_t> expires_in;  // seconds
  std::optional<std::string> id_token;
  std::optional<std::uint64_t> refresh_token_expires_in;  // seconds
  std::optional<std::string> scope;
  friend bool operator==(const TokenResponse&, const TokenResponse&) = default;
};

// A failed token request: the text for the user, the answer's OAuth "error" code, and the HTTP
// status (0 when no answer came).
struct OAuthError {
  std::string message;
  std::optional<std::string> code;
  std::uint16_t status = 0;
  friend bool operator==(const OAuthError&, const OAuthError&) = default;
};
using TokenResult = std::expected<TokenResponse, OAuthError>;

inline constexpr std::string_view kCouldNotReachSignIn = "couldn't reach the sign-in server: ";
inline constexpr std::string_view kUnexpectedSignInResponse = "unexpected sign-in response: ";

// How long a token request may take as a whole.
inline constexpr std::chrono::milliseconds kTokenRequestLimit{30'000};

// Posts the pairs form-encoded to the token endpoint, asking for JSON, and reads the answer.
// Never throws. The secrets of the form (refresh token, client secret, code, verifier, …) never
// appear in an error: a server that repeats them in its refusal has them shown as "‹hidden›".
// `prepare`, when given, adds a caller's rules to the request (an address filter, a user agent).
[[nodiscard]] asio::awaitable<TokenResult> oauth_token_request(
    HttpClient& http, std::string token_url, FormPairs form,
    std::chrono::milliseconds limit = kTokenRequestLimit,
    std::function<void(HttpRequest&)> prepare = {});

// Reads an answer of the token endpoint (its status and body).
[[nodiscard]] TokenResult read_token_answer(unsigned status, std::string_view body);

// The token request for the cloud sign-ins and their renewal: its failure in the text form of
// format_oauth_error.
using TokenTextResult = std::expected<TokenResponse, std::string>;
[[nodiscard]] asio::awaitable<TokenTextResult> token_request_text(
    HttpClient& http, std::string token_url, FormPairs form,
    std::chrono::milliseconds limit = kTokenRequestLimit);

// The message alone when the status is 0; "{message} (HTTP {status})" without a code or with a
// code equal to the message; else "{message} ({code}, HTTP {status})".
[[nodiscard]] std::string format_oauth_error(const OAuthError& error);

// The credential after a token answer: the answer's tokens, with the previous refresh token,
// scope and e-mail where the answer has none; the access token ends `expires_in` seconds after
// now (3600 without one); the refresh token's end comes from the answer, else stays the previous
// one when no new refresh token came, else is none.
[[nodiscard]] OAuthCredential credential_from_token_response(
    const TokenResponse& answer, std::string client_id,
    const std::optional<OAuthCredential>& previous, std::uint64_t now_ms);

// The claims of a JSON Web Token (not verified): the part between the first and the second "."
// read as unpadded base64url JSON; none when it does not read.
[[nodiscard]] std::optional<Json> decode_jwt_payload(std::string_view token);

// The "email" text claim of an id token; none without one.
[[nodiscard]] std::optional<std::string> id_token_email(std::string_view id_token);

// The token's "exp" claim in milliseconds (saturating), when it is a non-negative whole number.
[[nodiscard]] std::optional<std::uint64_t> jwt_expiry_ms(std::string_view token);

}  // namespace talvick::core
