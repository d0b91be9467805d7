/*
 * Turns what the keychain holds for a provider into the one header its cloud request is sent with.
 * A request by API key reads the key entry and shapes it for the provider's header. A request by
 * sign-in parses the stored credential and uses its access token while that has more than a minute
 * left; otherwise it goes through a renewal, whose result is written back to the keychain before
 * it is used. Status, loading and renewal all work on the CloudAuth passed in, sharing its
 * keychain, clock, HTTP client and map of renewal locks.
 */
#include "ai/cloud_credentials.h"

#include <fmt/format.h>

#include <utility>

#include "ai/cloud_models.h"
#include "ai/cloud_signin.h"
#include "core/endpoints.h"
#include "core/text.h"

namespace talvick::ai {

using enum CloudProvider;

// The views point at string literals, so a coroutine can keep one across its waits. For Anthropic
// and OpenRouter the answer is none: cloud_key_status then looks only for an API key, and
// fresh_signin_token refuses a request that asks for a sign-in.
std::optional<std::string_view> signin_entry(CloudProvider provider) {
  if (provider == OpenAi) return "openai-chatgpt-oauth";
  if (provider == Gemini) return "google-gemini-oauth";
  return std::nullopt;
}

core::OrderedJson key_status_json(const KeyStatus& status) {
  core::OrderedJson object = core::OrderedJson::object();
  object["kind"] = key_kind_name(status.kind);
  object["label"] = status.label;
  return object;
}

CredentialRequest credential_request(CloudProvider provider, bool uses_signin) {
  return CredentialRequest{provider, uses_signin, std::string(cloud_provider_label(provider)),
                           std::string(cloud_key_header(provider))};
}

std::string mask_secrets(std::string text, std::initializer_list<std::string_view> secrets) {
  for (std::string_view secret : secrets) {
    // An empty secret is found at every position, so the loop below would go on inserting masks
    // without end.
    if (secret.empty()) continue;
    // The mask is four bullets of three UTF-8 bytes each, so the search resumes 12 bytes on, just
    // behind it. With the secret "abc" in "key abc!", the match at 4 is replaced and the next
    // search starts at 16, the "!".
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 12))
      text.replace(at, secret.size(), "••••");
  }
  return text;
}

namespace {

// The entry's text; none when absent. A keychain that can't be read fails.
core::Result<std::optional<std::string>> read_entry(CloudAuth& auth, std::string_view entry) {
  // A missing keychain is a failure, not an absent entry, so that cloud_key_status doesn't report
  // it as "no key".
  if (!auth.keychain) return core::fail(core::ErrorKind::Unavailable, "no keyring");
  return auth.keychain->get(entry);
}

// Text that doesn't parse counts the same as no entry: the callers then see a provider that isn't
// signed in.
std::optional<core::OAuthCredential> parse_credential(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto credential = core::parse_oauth_credential_json(*text);
  if (!credential) return std::nullopt;
  return std::move(*credential);
}

std::string signed_in_label(std::string_view with, const core::OAuthCredential& credential) {
  std::string label = fmt::format("Signed in with {}", with);
  if (credential.account) label += fmt::format(" ({})", *credential.account);
  return label;
}

// Finds or creates the lock of one sign-in entry; null when the map's own lock is poisoned. The
// map is locked only for the lookup, and the shared pointer lets the caller wait for a renewal
// without holding up requests for other entries.
std::shared_ptr<core::RenewalLock> renewal_lock(CloudAuth& auth, std::string_view entry) {
  auto locked = auth.renewals.lock();
  if (!locked) return nullptr;
  auto& map = **locked;
  auto it = map.find(entry);
  if (it == map.end())
    it = map.emplace(std::string(entry), std::make_shared<core::RenewalLock>()).first;
  return it->second;
}

constexpr std::uint64_t kRenewAhead = 60'000;

// The margin is added to the present time, as taking it from an expiry below 60,000 would wrap the
// unsigned value. At 1,000,000 a token ending at 1,060,000 is already due for renewal; one ending
// at 1,060,001 is still used.
bool still_fresh(const core::OAuthCredential& credential, std::uint64_t now_ms) {
  return now_ms + kRenewAhead < credential.expires_at_ms;
}

core::HttpHeaders bearer(std::string_view token) {
  return {{"Authorization", fmt::format("Bearer {}", token)}};
}

using Header = std::expected<core::HttpHeaders, std::string>;

// Must run with the entry's renewal lock held. `entry` and `stored` are references used after the
// wait for the network, so the caller has to keep both alive until this finishes;
// fresh_signin_token does so by awaiting it directly.
core::asio::awaitable<Header> renew(CloudAuth& auth, CloudProvider provider, std::string_view entry,
                                    const core::OAuthCredential& stored) {
  if (!stored.refresh_token || stored.refresh_token->empty())
    co_return std::unexpected(std::string("the sign-in expired; sign in again"));
  if (!auth.http) co_return std::unexpected(std::string("no HTTP client"));
  const auto table = core::endpoints();
  std::string url;
  core::FormPairs form;
  if (provider == OpenAi) {
    url = table->chatgpt_auth + "/api/accounts/oauth/token";
    form = {{"grant_type", "refresh_token"},
            {"client_id", stored.client_id},
            {"refresh_token", *stored.refresh_token},
            {"resource", table->openai_api + "/v1"}};
  } else {
    // Google's form needs the built-in client's id and secret, while the ChatGPT form takes the
    // client id stored with the credential. Without a built-in client the renewal ends before any
    // request, and the stored sign-in stays.
    auto client = gemini_signin_client(auth);
    if (!client) co_return std::unexpected(std::string(kNoGoogleClient));
    url = table->google_oauth2 + "/token";
    form = {{"grant_type", "refresh_token"},
            {"client_id", client->id},
            {"client_secret", client->secret},
            {"refresh_token", *stored.refresh_token}};
  }
  auto answer = co_await core::oauth_token_request(*auth.http, std::move(url), std::move(form));
  if (!answer) {
    // A refresh token the provider no longer takes: the sign-in is gone. A temporary refusal
    // ("invalid_grant" marked temporary arrives as "temporarily_unavailable") keeps it.
    if (answer.error().code == "invalid_grant") {
      // The keychain is there, as the credential being renewed was read from it. If the removal
      // fails, its text is answered instead and the entry stays.
      if (auto removed = auth.keychain->remove(entry); !removed)
        co_return std::unexpected(removed.error().message);
      co_return std::unexpected(std::string("the sign-in was revoked or expired; sign in again"));
    }
    // The provider's text may repeat a token, so both stored tokens are masked before it reaches
    // the caller.
    std::string text = mask_secrets(core::format_oauth_error(answer.error()),
                                    {*stored.refresh_token, stored.access_token});
    co_return std::unexpected(std::move(text));
  }
  auto renewed = core::credential_from_token_response(
      *answer, stored.client_id, stored, static_cast<std::uint64_t>(auth.clock->now_ms()));
  // Saved before it is used: requests waiting for the lock read the entry again and must find the
  // new token there. A failed write therefore fails this request too, although the provider did
  // answer a token.
  if (auto saved = store_signin_credential(auth, entry, renewed); !saved)
    co_return std::unexpected(saved.error());
  co_return bearer(renewed.access_token);
}

}  // namespace

std::optional<GoogleClient> gemini_signin_client(const CloudAuth& auth) {
  // Calling an unset std::function throws, so this is tested first. A client with an empty id
  // counts as none.
  if (!auth.google_client) return std::nullopt;
  auto client = auth.google_client();
  if (!client || client->id.empty()) return std::nullopt;
  return client;
}

// Each reason for having no sign-in ends in the same empty answer; use cloud_key_status where a
// keychain failure must be told apart. The expiry isn't looked at, so a credential whose token has
// ended is still returned.
std::optional<core::OAuthCredential> load_signin(CloudAuth& auth, CloudProvider provider) {
  if (!signin_enabled(provider)) return std::nullopt;
  auto entry = signin_entry(provider);
  if (!entry) return std::nullopt;
  auto text = read_entry(auth, *entry);
  if (!text) return std::nullopt;
  return parse_credential(*text);
}

core::Result<std::optional<KeyStatus>> cloud_key_status(CloudAuth& auth, CloudProvider provider) {
  if (signin_enabled(provider)) {
    if (auto entry = signin_entry(provider)) {
      auto text = TRY(read_entry(auth, *entry));
      // A readable sign-in wins over a stored API key, even when its token has ended, as renewal
      // is left to the send. An unreadable one falls through to the key.
      if (auto credential = parse_credential(text)) {
        return KeyStatus{provider == OpenAi ? KeyKind::ChatGpt : KeyKind::Google,
                         signed_in_label(provider == OpenAi ? "ChatGPT" : "Google", *credential)};
      }
    }
  }
  auto key = TRY(read_entry(auth, cloud_api_key_entry(provider)));
  if (!key) return std::optional<KeyStatus>{};
  return KeyStatus{KeyKind::ApiKey, provider == OpenRouter ? "OpenRouter key from the keyring"
                                                           : "API key from the keyring"};
}

std::expected<void, std::string> store_signin_credential(CloudAuth& auth, std::string_view entry,
                                                         const core::OAuthCredential& credential) {
  if (!auth.keychain) return std::unexpected(std::string("no keyring"));
  if (auto stored = auth.keychain->set(entry, core::write_oauth_credential(credential)); !stored)
    return std::unexpected(stored.error().message);
  return {};
}

// Takes the request by value so that the coroutine owns it across its waits; `auth` must outlive
// the coroutine. A request that uses the sign-in never falls back to the API key.
core::asio::awaitable<Header> fresh_signin_token(CloudAuth& auth, CredentialRequest request) {
  if (!request.uses_signin) {
    auto key = read_entry(auth, cloud_api_key_entry(request.provider));
    if (!key) co_return std::unexpected(key.error().message);
    if (!*key) co_return std::unexpected(fmt::format("no {} API key is stored", request.label));
    // Only the Authorization header takes the "Bearer " prefix: the key "k1" goes out as "Bearer
    // k1" there, but as plain "k1" under "x-api-key".
    std::string value = core::iequals_ascii(request.key_header, "authorization")
                            ? fmt::format("Bearer {}", **key)
                            : std::move(**key);
    co_return core::HttpHeaders{{request.key_header, std::move(value)}};
  }

  auto entry = signin_entry(request.provider);
  if (!entry) co_return std::unexpected(std::string("no sign-in for this provider"));
  const auto read = [&]() -> std::expected<core::OAuthCredential, std::string> {
    auto text = read_entry(auth, *entry);
    if (!text) return std::unexpected(text.error().message);
    auto credential = parse_credential(*text);
    if (!credential) return std::unexpected(std::string("not signed in"));
    return std::move(*credential);
  };
  auto stored = read();
  if (!stored) co_return std::unexpected(stored.error());
  if (still_fresh(*stored, static_cast<std::uint64_t>(auth.clock->now_ms())))
    co_return bearer(stored->access_token);

  // One renewal per entry: whoever waited for the lock first looks again, as the renewal before
  // it may have stored a fresh token (or removed the sign-in).
  auto lock = renewal_lock(auth, *entry);
  if (!lock) co_return std::unexpected(std::string("cloud renewals poisoned"));
  auto held = co_await lock->acquire();
  if (!held) co_return std::unexpected(held.error().message);
  stored = read();
  if (!stored) co_return std::unexpected(stored.error());
  if (still_fresh(*stored, static_cast<std::uint64_t>(auth.clock->now_ms())))
    co_return bearer(stored->access_token);
  // `held` lives until the coroutine ends, so the lock covers both the token request and the write
  // of its result.
  co_return co_await renew(auth, request.provider, *entry, *stored);
}

}  // namespace talvick::ai
