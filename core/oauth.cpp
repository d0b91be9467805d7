/*
 * Turns token endpoint answers into stored grants and grants into JSON and back. A request goes
 * out through oauth_token_request, its status and body are judged by read_token_answer, and a
 * caller then hands the result to credential_from_token_response together with the grant it
 * replaces. Failures travel as OAuthError values, with the form's secrets masked before they leave
 * the request, and format_oauth_error makes the text from them. The JWT readers at the end decode
 * claims without checking a signature; the e-mail they find fills the grant's account. No state is
 * kept between calls.
 */
#include "core/oauth.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <vector>

#include "core/text.h"

#include <limits>
#include <utility>

namespace talvick::core {

// ---------------------------------------------------------------------------------------------
// The stored grant

namespace {

template <class T>
OrderedJson or_null(const std::optional<T>& value) {
  return value ? OrderedJson(*value) : OrderedJson();
}

// The keys here must stay the same as those in write_oauth_credential_fields, or a stored grant
// loses a value on the next read. Since absent members keep their defaults, "{}" reads as a grant
// with empty tokens and expiry 0: a successful read does not mean the grant can be used.
Result<OAuthCredential> read_credential(const JsonIn& in) {
  if (!in->is_object()) return std::unexpected(in.invalid_type("struct OAuthCredential"));
  OAuthCredential c;
  TRY(read_record(in, "OAuthCredential",
                  {
                      field("clientId", c.client_id, Absent::KeepsDefault),
                      field("accessToken", c.access_token, Absent::KeepsDefault),
                      field("refreshToken", c.refresh_token, Absent::KeepsDefault),
                      field("expiresAtMs", c.expires_at_ms, Absent::KeepsDefault),
                      field("scope", c.scope, Absent::KeepsDefault),
                      field("account", c.account, Absent::KeepsDefault),
                      field("refreshExpiresAtMs", c.refresh_expires_at_ms, Absent::KeepsDefault),
                  },
                  RecordOptions{.array_form = ArrayForm::Refused}));
  return c;
}

Result<TokenResponse> read_token_response(const JsonIn& in) {
  if (!in->is_object()) return std::unexpected(in.invalid_type("struct TokenResponse"));
  TokenResponse t;
  TRY(read_record(in, "TokenResponse",
                  {
                      field("access_token", t.access_token),
                      field("refresh_token", t.refresh_token),
                      field("expires_in", t.expires_in),
                      field("scope", t.scope),
                      field("id_token", t.id_token),
                      field("refresh_token_expires_in", t.refresh_token_expires_in),
                  },
                  RecordOptions{.array_form = ArrayForm::Refused}));
  return t;
}

// A member of another type counts as absent, so a number or object where text is expected never
// reaches get<std::string>(). Callers check first that they hold an object.
std::optional<std::string> text_member(const Json& object, std::string_view name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

// Adds to the object it is given instead of replacing it, so a record that embeds a grant can keep
// its own members beside these. A member already there under one of these names is overwritten.
void write_oauth_credential_fields(const OAuthCredential& c, OrderedJson& object) {
  object["clientId"] = c.client_id;
  object["accessToken"] = c.access_token;
  object["refreshToken"] = or_null(c.refresh_token);
  object["expiresAtMs"] = c.expires_at_ms;
  object["scope"] = c.scope;
  object["account"] = or_null(c.account);
  object["refreshExpiresAtMs"] = or_null(c.refresh_expires_at_ms);
}

std::string write_oauth_credential(const OAuthCredential& credential) {
  OrderedJson object = OrderedJson::object();
  write_oauth_credential_fields(credential, object);
  return to_json_text(object);
}

Result<OAuthCredential> parse_oauth_credential_json(std::string_view text) {
  return read_json_text_with(text, read_credential,
                             JsonReadOptions{.duplicates = DuplicateMembers::Refused});
}

// ---------------------------------------------------------------------------------------------
// The token request

TokenResult read_token_answer(unsigned status, std::string_view body) {
  const auto code = static_cast<std::uint16_t>(status);
  if (status >= 200 && status < 300) {
    // A success status with an unreadable body is still a failure. The error keeps the 2xx status,
    // which tells it apart from a server that was never reached (status 0).
    auto answer = read_json_text_with(body, read_token_response,
                                      JsonReadOptions{.duplicates = DuplicateMembers::Refused});
    if (!answer)
      return std::unexpected(OAuthError{std::string(kUnexpectedSignInResponse) + answer.error().message,
                                        std::nullopt, code});
    return std::move(*answer);
  }
  // This stands when the refusal is not a JSON object, such as a proxy's HTML page: the user then
  // sees "sign-in failed" with the HTTP status.
  OAuthError error{"sign-in failed", std::nullopt, code};
  auto json = parse_json(body);
  if (!json || !json->is_object()) return std::unexpected(std::move(error));
  error.code = text_member(*json, "error");
  // A server may mark an invalid_grant as passing with "temporary": true. Changing the code here
  // lets a caller tell that from a grant that is really dead. It has to happen before the message
  // is chosen, because the code may become the message below.
  if (error.code == "invalid_grant") {
    auto temporary = json->find("temporary");
    if (temporary != json->end() && temporary->is_boolean() && temporary->get<bool>())
      error.code = "temporarily_unavailable";
  }
  // The message comes from the first of these that exists: the text "error_description", the
  // "message" inside an "error" object, the code. With {"error":{"message":"x"}} the code stays
  // empty, as "error" is not text, and the message is "x".
  std::optional<std::string> message = text_member(*json, "error_description");
  if (!message) {
    auto nested = json->find("error");
    if (nested != json->end() && nested->is_object()) message = text_member(*nested, "message");
  }
  if (message) {
    error.message = std::move(*message);
  } else if (error.code) {
    error.message = *error.code;
  }
  return std::unexpected(std::move(error));
}

namespace {

// The members of a token request that carry a secret.
constexpr std::array<std::string_view, 11> kSecretFormKeys = {
    "refresh_token", "client_secret", "code",     "code_verifier", "access_token", "assertion",
    "client_assertion", "password",   "device_code", "subject_token", "token"};

// Each secret the form sends, as it is and as the form carries it: a server that repeats the
// request in its refusal gets either form back.
std::vector<std::string> form_secrets(const FormPairs& form) {
  std::vector<std::string> secrets;
  for (const auto& [key, value] : form) {
    // Empty values are skipped because there is nothing in them to hide, and an empty search text
    // has no sensible match.
    if (value.empty() ||
        std::find(kSecretFormKeys.begin(), kSecretFormKeys.end(), key) == kSecretFormKeys.end())
      continue;
    secrets.push_back(value);
    // A value "a/b" is listed as "a/b" and as "a%2Fb"; one that encoding leaves unchanged is
    // listed once.
    std::string encoded = form_urlencode_component(value);
    if (encoded != value) secrets.push_back(std::move(encoded));
  }
  return secrets;
}

// The code is masked as well as the message, since both are text the server chose and either can
// repeat what was sent.
OAuthError hidden_error(OAuthError error, const std::vector<std::string>& secrets) {
  error.message = hide_secrets(error.message, secrets);
  if (error.code) error.code = hide_secrets(*error.code, secrets);
  return error;
}

}  // namespace

asio::awaitable<TokenResult> oauth_token_request(HttpClient& http, std::string token_url,
                                                 FormPairs form, std::chrono::milliseconds limit,
                                                 std::function<void(HttpRequest&)> prepare) {
  // Collected before the request goes out, so that both failure paths below mask the same list.
  const std::vector<std::string> secrets = form_secrets(form);
  HttpRequest request;
  request.method = "POST";
  request.url = std::move(token_url);
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                     {"Accept", "application/json"}};
  request.body = form_urlencode(form);
  request.total_limit = limit;
  request.size_cap = 1 << 20;
  // Runs after the fields above are set, so a caller can change each of them, and before the
  // request is moved into the client.
  if (prepare) prepare(request);
  auto answer = co_await http.send(std::move(request));
  // Status 0 marks that no answer came; format_oauth_error relies on it to leave out the HTTP
  // part.
  if (!answer)
    co_return std::unexpected(hidden_error(
        OAuthError{std::string(kCouldNotReachSignIn) + answer.error().message, std::nullopt, 0},
        secrets));
  auto token = read_token_answer(answer->status, answer->body);
  if (!token) co_return std::unexpected(hidden_error(std::move(token.error()), secrets));
  co_return token;
}

asio::awaitable<TokenTextResult> token_request_text(HttpClient& http, std::string token_url,
                                                   FormPairs form,
                                                   std::chrono::milliseconds limit) {
  auto answer = co_await oauth_token_request(http, std::move(token_url), std::move(form), limit);
  // The error was already masked by oauth_token_request, so the text made here needs no masking of
  // its own.
  if (!answer) co_return std::unexpected(format_oauth_error(answer.error()));
  co_return std::move(*answer);
}

std::string format_oauth_error(const OAuthError& error) {
  if (error.status == 0) return error.message;
  // read_token_answer uses the code as the message when the server gave no text; this avoids
  // "invalid_grant (invalid_grant, HTTP 400)".
  if (!error.code || *error.code == error.message)
    return fmt::format("{} (HTTP {})", error.message, error.status);
  return fmt::format("{} ({}, HTTP {})", error.message, *error.code, error.status);
}

// ---------------------------------------------------------------------------------------------
// Credentials and tokens

OAuthCredential credential_from_token_response(const TokenResponse& answer, std::string client_id,
                                               const std::optional<OAuthCredential>& previous,
                                               std::uint64_t now_ms) {
  // Saturates instead of wrapping, so a huge lifetime cannot turn into a moment in the past. The
  // test divides rather than multiplies, so it cannot overflow itself. With now_ms 1,000,000 and
  // 3600 seconds the result is 4,600,000.
  const auto after = [now_ms](std::uint64_t seconds) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    if (seconds > (kMax - now_ms) / 1000) return kMax;
    return now_ms + seconds * 1000;
  };
  OAuthCredential c;
  c.client_id = std::move(client_id);
  c.access_token = answer.access_token;
  c.refresh_token = answer.refresh_token;
  // A renewal answer may leave the refresh token out, which means the old one stays in use;
  // dropping it here would end the grant at the next expiry.
  if (!c.refresh_token && previous) c.refresh_token = previous->refresh_token;
  c.expires_at_ms = after(answer.expires_in.value_or(3600));
  c.scope = answer.scope ? *answer.scope : (previous ? previous->scope : std::string());
  if (answer.id_token) c.account = id_token_email(*answer.id_token);
  if (!c.account && previous) c.account = previous->account;
  if (answer.refresh_token_expires_in) {
    c.refresh_expires_at_ms = after(*answer.refresh_token_expires_in);
  } else if (!answer.refresh_token && previous) {
    // The old end belongs to the old refresh token, so it is carried over just when that token is.
    // A new token without a stated lifetime leaves the end empty.
    c.refresh_expires_at_ms = previous->refresh_expires_at_ms;
  }
  return c;
}

namespace {

// Unpadded base64url; none for a character outside the alphabet, an impossible length or
// leftover bits that are not zero.
std::optional<std::string> base64url_decode(std::string_view text) {
  const auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  // Four characters carry three bytes, and a remainder of one carries six bits, too few for a
  // byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    int v = value(c);
    if (v < 0) return std::nullopt;
    // Bits already written out are shifted up and finally off the top; just the lowest `count`
    // bits are still pending. "TWE" gives 19, 22, 4: after two characters 12 bits are held and 'M'
    // comes out, after the third 'a', with two zero bits left.
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  // "TWF" would decode to the same "Ma" as "TWE" but leaves the bits 01, so it is refused and each
  // byte string has one accepted spelling.
  if (count > 0 && (bits & ((1u << count) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace

std::optional<Json> decode_jwt_payload(std::string_view token) {
  const auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  // A token with a single dot is accepted too: everything after that dot is then the payload.
  std::string_view payload = token.substr(first + 1);
  if (const auto second = payload.find('.'); second != std::string_view::npos)
    payload = payload.substr(0, second);
  while (!payload.empty() && payload.back() == '=') payload.remove_suffix(1);
  auto decoded = base64url_decode(payload);
  if (!decoded) return std::nullopt;
  auto claims = parse_json(*decoded);
  if (!claims) return std::nullopt;
  return std::move(*claims);
}

std::optional<std::string> id_token_email(std::string_view id_token) {
  auto claims = decode_jwt_payload(id_token);
  // The payload may be any JSON value, such as a list, so the object check comes before the member
  // is looked up.
  if (!claims || !claims->is_object()) return std::nullopt;
  return text_member(*claims, "email");
}

std::optional<std::uint64_t> jwt_expiry_ms(std::string_view token) {
  auto claims = decode_jwt_payload(token);
  if (!claims || !claims->is_object()) return std::nullopt;
  auto exp = claims->find("exp");
  if (exp == claims->end()) return std::nullopt;
  std::uint64_t seconds = 0;
  // Unsigned and signed integers are read apart so that a negative value is never cast to a huge
  // one. Fractions and text end in the last branch and give none.
  if (exp->is_number_unsigned()) {
    seconds = exp->get<std::uint64_t>();
  } else if (exp->is_number_integer() && exp->get<std::int64_t>() >= 0) {
    seconds = static_cast<std::uint64_t>(exp->get<std::int64_t>());
  } else {
    return std::nullopt;
  }
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // An "exp" of 1,700,000,000 becomes 1,700,000,000,000; one whose product would not fit becomes
  // the largest value.
  if (seconds > kMax / 1000) return kMax;
  return seconds * 1000;
}

}  // namespace talvick::core
