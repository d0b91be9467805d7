// The one authentication header of every cloud request: the provider's API key from the
// keychain, or the access token of its browser sign-in, renewed shortly before it ends. Also the
// credential a provider has at all (`cloud_key_status`), and the services the cloud sign-ins
// share (`CloudAuth`).
//
// No key or token ever appears in an error text: a provider text that echoes one gets "••••".
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "ai/cloud_models.h"
#include "ai/settings.h"
#include "core/asio.h"
#include "core/guarded.h"
#include "core/http.h"
#include "core/json.h"
#include "core/oauth.h"
#include "core/oauth_loopback.h"
#include "core/renewal_lock.h"
#include "core/result.h"
#include "core/time.h"
#include "platform/secret_store.h"

namespace talvick::ai {

// The entry of the provider's browser sign-in: "openai-chatgpt-oauth", "google-gemini-oauth";
// none for the providers whose sign-in (if any) stores an API key.
[[nodiscard]] std::optional<std::string_view> signin_entry(CloudProvider provider);

struct KeyStatus {
  KeyKind kind = KeyKind::ApiKey;
  std::string label;  // "API key from the keyring", "Signed in with Google (ann@example.com)", …
  friend bool operator==(const KeyStatus&, const KeyStatus&) = default;
};
// {"kind", "label"}.
[[nodiscard]] core::OrderedJson key_status_json(const KeyStatus& status);

// What a prepared cloud request tells about itself so that it can be given its header.
struct CredentialRequest {
  CloudProvider provider = CloudProvider::Anthropic;
  bool uses_signin = false;
  std::string label;       // the provider's label ("Claude", "OpenAI", "Gemini", "OpenRouter")
  std::string key_header;  // the provider's key header
};
// The record of a request to the provider, using its sign-in or its key.
[[nodiscard]] CredentialRequest credential_request(CloudProvider provider, bool uses_signin);

// The built-in Google OAuth client (the one the Google accounts use).
struct GoogleClient {
  std::string id;
  std::string secret;
};

// What a browser sign-in reports while it runs: provider name, "waiting" / "done" / "failed" /
// "cancelled", and the failure text.
using CloudSignInEmitter =
    std::function<void(std::string_view provider, std::string_view state,
                       const std::optional<std::string>& message)>;

// The services the cloud credentials and sign-ins share; one per application, shared by pointer.
struct CloudAuth {
  // The program's keychain (with its cache); none: no keychain.
  std::shared_ptr<platform::SecretStore> keychain;
  // The client of every sign-in, renewal and key request (https only, no redirects).
  std::shared_ptr<core::HttpClient> http;
  const core::Clock* clock = &core::system_clock();
  // The built-in Google client of this build; none: the build has none.
  std::function<std::optional<GoogleClient>()> google_client;

  // One renewal per sign-in entry at a time, by entry name: the requests that find the token
  // ending while a renewal runs wait for it and use what it stored.
  core::Guarded<std::map<std::string, std::shared_ptr<core::RenewalLock>, std::less<>>> renewals{
      "cloud renewals"};

  // --- Browser sign-in ------------------------------------------------------------------------
  // The running sign-in's cancel flag; a newer sign-in or a cancel sets it. The lock is held only
  // to swap or read the flag.
  std::mutex cancel_mutex;
  core::CancelFlag cancel;
  // Opens an address in the user's browser.
  std::function<core::Status(std::string_view url)> open_url;
  // Sends "cloud_signin"; none: told to nobody.
  CloudSignInEmitter emit;
  // Runs the loopback wait on a blocking thread; none: a thread of its own.
  core::BlockingRunner run_blocking;
  core::LoopbackLimits loopback;
};

// The stored browser sign-in of the provider, when its sign-in is enabled in this build and the
// entry holds a readable credential; none otherwise (also when the keychain can't be read).
[[nodiscard]] std::optional<core::OAuthCredential> load_signin(CloudAuth& auth,
                                                               CloudProvider provider);

// The credential the provider has: its sign-in ("Signed in with ChatGPT", "Signed in with
// Google", with " ({account})" when known), else its API key; none without either. A keychain
// that can't be read fails with its own text, so that it is never taken for "no key".
[[nodiscard]] core::Result<std::optional<KeyStatus>> cloud_key_status(CloudAuth& auth,
                                                                     CloudProvider provider);

// Writes the credential's JSON to the entry; the keychain's text on failure.
[[nodiscard]] std::expected<void, std::string> store_signin_credential(
    CloudAuth& auth, std::string_view entry, const core::OAuthCredential& credential);

// The built-in Google client; none when this build has none.
[[nodiscard]] std::optional<GoogleClient> gemini_signin_client(const CloudAuth& auth);

// The request's one authentication header, renewing a sign-in whose access token ends within 60
// seconds. Failures: "no {label} API key is stored", "no sign-in for this provider", "not signed
// in", "the sign-in expired; sign in again", "the sign-in was revoked or expired; sign in again"
// (the entry is deleted then), or the keychain's or token endpoint's own text.
[[nodiscard]] core::asio::awaitable<std::expected<core::HttpHeaders, std::string>>
fresh_signin_token(CloudAuth& auth, CredentialRequest request);

// `text` with every occurrence of each secret replaced by "••••".
[[nodiscard]] std::string mask_secrets(std::string text,
                                       std::initializer_list<std::string_view> secrets);

}  // namespace talvick::ai
