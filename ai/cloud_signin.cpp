/*
 * Signs the user in to a cloud provider through their browser and leaves a credential or API key
 * in the keychain. browser_sign_in checks that the provider is enabled, takes the shared cancel
 * slot, sends a waiting event and runs one provider's coroutine. Those coroutines share
 * redirect_through_browser, which listens on loopback, opens the authorize page and waits for the
 * code; each then trades the code and its PKCE verifier over HTTP. Errors travel back as text for
 * the user, and the closing event follows from the outcome and the cancel flag.
 */
#include "ai/cloud_signin.h"

#include <fmt/format.h>

#include <cstdlib>
#include <thread>
#include <utility>

#include "core/endpoints.h"
#include "core/oauth_loopback.h"
#include "core/url.h"

namespace talvick::ai {

using enum CloudProvider;

namespace {

using Outcome = std::expected<void, std::string>;

std::unexpected<std::string> failed(std::string_view text) {
  return std::unexpected<std::string>(std::string(text));
}

std::string with_query(std::string base, const core::FormPairs& pairs) {
  return base + "?" + core::form_urlencode(pairs);
}

// Makes this sign-in the current one: its new flag replaces the old under the mutex, and the old
// holder is then told to stop. The slot isn't emptied when a sign-in ends, so the earlier flag may
// belong to one already finished.
core::CancelFlag start_slot(CloudAuth& auth) {
  auto fresh = std::make_shared<std::atomic<bool>>(false);
  core::CancelFlag earlier;
  {
    std::lock_guard guard(auth.cancel_mutex);
    earlier = std::exchange(auth.cancel, fresh);
  }
  if (earlier) earlier->store(true);
  return fresh;
}

Outcome open_in_browser(CloudAuth& auth, const std::string& url) {
  core::Status opened = auth.open_url ? auth.open_url(url)
                                      : core::fail(core::ErrorKind::Unavailable, "no opener");
  if (!opened) return failed(fmt::format("couldn't open the browser: {}", opened.error().message));
  return {};
}

// Binds, opens the page made for the redirect address, and waits for the redirect: its query.
core::asio::awaitable<std::expected<core::RedirectParams, std::string>> redirect_through_browser(
    CloudAuth& auth, bool also_ipv6, std::string_view host, std::string_view path,
    const std::function<std::string(const std::string& redirect_uri)>& page_for,
    const core::CancelFlag& cancel) {
  // Port 0 lets the system pick a free port. Binding comes first because the redirect address
  // needs that port, and because the browser may come back as soon as the page opens.
  auto listeners = core::bind_loopback(0, also_ipv6);
  if (!listeners) co_return failed(listeners.error().message());
  const std::string redirect = fmt::format("http://{}:{}{}", host, listeners->port, path);
  // page_for runs before the wait, so a caller can record the redirect address in it and read it
  // afterwards. It and the cancel flag are references, so the caller must keep both alive until
  // this coroutine ends, as awaiting it in the same expression does.
  if (auto opened = open_in_browser(auth, page_for(redirect)); !opened)
    co_return std::unexpected(opened.error());
  co_return co_await core::await_loopback_redirect(auth.run_blocking, std::move(*listeners),
                                                   std::string(path), cancel, auth.loopback);
}

// Looks for a whole whitespace-separated word, not a substring: "openid email" has "email" but not
// "mail". An empty list has no scopes.
bool has_scope(std::string_view scopes, std::string_view wanted) {
  std::size_t at = 0;
  while (at < scopes.size()) {
    const auto end = scopes.find_first_of(" \t\r\n\f\v", at);
    if (scopes.substr(at, end - at) == wanted) return true;
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return false;
}

std::uint64_t now_of(const CloudAuth& auth) {
  return static_cast<std::uint64_t>(auth.clock->now_ms());
}

// The installation id the ChatGPT sign-in names this program by: made once and kept in the
// settings.
std::expected<std::string, std::string> chatgpt_host_id(Ai& ai) {
  if (auto id = ai_settings_snapshot(ai).chatgpt_host_id) return *id;
  const std::string made = core::new_oauth_state();
  std::string kept;
  auto saved = update_ai_settings(ai, [&](AiSettings& settings) {
    // Looks again inside the update, since another sign-in may have saved an id after the
    // snapshot. The first one stays, and kept carries whichever is in the settings.
    if (!settings.chatgpt_host_id) settings.chatgpt_host_id = made;
    kept = *settings.chatgpt_host_id;
  });
  if (!saved) return failed(saved.error().message);
  return kept;
}

// An earlier credential decides the path: with one, its client_id is sent and must not change;
// without one, a placeholder id is sent and the redirect has to bring back the registered id. The
// credential is stored only after the nonce and scope checks, so a failure there leaves the
// keychain as it was.
core::asio::awaitable<Outcome> chatgpt_sign_in(CloudAuth& auth, Ai& ai,
                                               const core::CancelFlag& cancel) {
  auto host_id = chatgpt_host_id(ai);
  if (!host_id) co_return std::unexpected(host_id.error());
  const auto earlier = load_signin(auth, OpenAi);
  const auto table = core::endpoints();
  const std::string resource = table->openai_api + "/v1";
  const auto pkce = core::new_pkce_pair();
  const std::string state = core::new_oauth_state();
  const std::string nonce = core::new_oauth_state();
  std::string redirect_uri;
  auto redirect = co_await redirect_through_browser(
      auth, false, "127.0.0.1", "/auth/callback",
      [&](const std::string& uri) {
        // Kept for the token request, which under OAuth must repeat the redirect address exactly;
        // its port is known only now.
        redirect_uri = uri;
        core::FormPairs query = {
            {"client_id", earlier ? earlier->client_id : std::string("dynamic_agent_client")},
            {"response_type", "code"},
            {"redirect_uri", uri},
            {"scope", "openid profile email offline_access resource.invoke chatgpt.tokens.use.direct"},
            {"resource", resource},
            {"state", state},
            {"nonce", nonce},
            {"code_challenge_method", "S256"},
            {"code_challenge", pkce.challenge},
            {"ext_agent_host_id", *host_id}};
        if (!earlier) query.emplace_back("agent_name_hint", "Talvick");
        return with_query(table->chatgpt_auth + "/api/accounts/authorize", query);
      },
      cancel);
  if (!redirect) co_return std::unexpected(redirect.error());
  auto code = core::parse_oauth_redirect(*redirect, state, true);
  if (!code) co_return std::unexpected(code.error());

  std::string client_id;
  auto returned = redirect->find("client_id");
  if (earlier) {
    // A redirect without a client_id is accepted here and the stored id is used; only a differing
    // one ends the sign-in.
    if (returned != redirect->end() && returned->second != earlier->client_id)
      co_return failed("the sign-in returned a different app registration; try again");
    client_id = earlier->client_id;
  } else {
    if (returned == redirect->end() || returned->second == "dynamic_agent_client")
      co_return failed("OpenAI didn't finish registering Talvick; try again");
    client_id = returned->second;
  }

  if (!auth.http) co_return failed("no HTTP client");
  core::FormPairs form = {{"grant_type", "authorization_code"},
                          {"client_id", client_id},
                          {"code", *code},
                          {"code_verifier", pkce.verifier},
                          {"redirect_uri", redirect_uri},
                          {"resource", resource}};
  auto answer = co_await core::token_request_text(
      *auth.http, table->chatgpt_auth + "/api/accounts/oauth/token", std::move(form));
  if (!answer) {
    // The error text reaches the user and the event, so the code and the verifier are masked in
    // case the server repeated them.
    std::string text = mask_secrets(answer.error(), {*code, pkce.verifier});
    co_return std::unexpected(std::move(text));
  }
  if (answer->id_token) {
    auto claims = core::decode_jwt_payload(*answer->id_token);
    if (claims && claims->is_object()) {
      // Only a string nonce that differs from the one sent is refused. An answer with no id_token,
      // an undecodable payload or no nonce claim goes on to the scope check.
      auto claimed = claims->find("nonce");
      if (claimed != claims->end() && claimed->is_string() && claimed->get<std::string>() != nonce)
        co_return failed("the sign-in response didn't match this request; try again");
    }
  }
  auto credential = core::credential_from_token_response(*answer, client_id, earlier, now_of(auth));
  // A token can be granted without the plan scope; checking before the store keeps such a
  // credential from replacing an earlier one.
  if (!has_scope(credential.scope, "chatgpt.tokens.use.direct"))
    co_return failed(
        "signed in, but this ChatGPT account can't use its plan in other apps (needs Plus or Pro)");
  co_return store_signin_credential(auth, *signin_entry(OpenAi), credential);
}

// The client id and secret come from gemini_signin_client and not from a stored credential, so
// nothing is registered. Without a client the flow ends before a listener is bound or a page
// opened.
core::asio::awaitable<Outcome> google_sign_in(CloudAuth& auth, const core::CancelFlag& cancel) {
  auto client = gemini_signin_client(auth);
  if (!client) co_return failed(kNoGoogleClient);
  const auto table = core::endpoints();
  const auto pkce = core::new_pkce_pair();
  const std::string state = core::new_oauth_state();
  std::string redirect_uri;
  auto redirect = co_await redirect_through_browser(
      auth, false, "127.0.0.1", "/oauth/callback",
      [&](const std::string& uri) {
        redirect_uri = uri;
        // Google gives a refresh token for offline access, and asking for consent again makes it
        // do so for a user who has already agreed.
        return with_query(
            table->google_accounts + "/o/oauth2/v2/auth",
            {{"client_id", client->id},
             {"redirect_uri", uri},
             {"response_type", "code"},
             {"scope", "openid email https://www.googleapis.com/auth/generative-language.retriever"},
             {"code_challenge", pkce.challenge},
             {"code_challenge_method", "S256"},
             {"state", state},
             {"access_type", "offline"},
             {"prompt", "consent"}});
      },
      cancel);
  if (!redirect) co_return std::unexpected(redirect.error());
  auto code = core::parse_oauth_redirect(*redirect, state, true);
  if (!code) co_return std::unexpected(code.error());
  if (!auth.http) co_return failed("no HTTP client");
  core::FormPairs form = {{"grant_type", "authorization_code"},
                          {"client_id", client->id},
                          {"client_secret", client->secret},
                          {"code", *code},
                          {"code_verifier", pkce.verifier},
                          {"redirect_uri", redirect_uri}};
  auto answer =
      co_await core::token_request_text(*auth.http, table->google_oauth2 + "/token", std::move(form));
  if (!answer) {
    std::string text = mask_secrets(answer.error(), {*code, pkce.verifier, client->secret});
    co_return std::unexpected(std::move(text));
  }
  // The earlier credential only fills gaps: if the answer has no refresh token, the old one is
  // kept.
  const auto earlier = load_signin(auth, Gemini);
  auto credential =
      core::credential_from_token_response(*answer, client->id, earlier, now_of(auth));
  co_return store_signin_credential(auth, *signin_entry(Gemini), credential);
}

// Ends with an API key and not a token credential, so there is no client id or refresh token to
// keep. It listens on IPv6 as well, since the redirect names localhost, which a browser may
// resolve to either address family.
core::asio::awaitable<Outcome> openrouter_sign_in(CloudAuth& auth, const core::CancelFlag& cancel) {
  const auto table = core::endpoints();
  const auto pkce = core::new_pkce_pair();
  const std::string state = core::new_oauth_state();
  auto redirect = co_await redirect_through_browser(
      auth, true, "localhost", "/callback",
      [&](const std::string& uri) {
        return with_query(table->openrouter_api + "/auth", {{"callback_url", uri},
                                                             {"code_challenge", pkce.challenge},
                                                             {"code_challenge_method", "S256"},
                                                             {"key_label", "Talvick"},
                                                             {"state", state}});
      },
      cancel);
  if (!redirect) co_return std::unexpected(redirect.error());
  auto code = core::parse_oauth_redirect(*redirect, state, true);
  if (!code) co_return std::unexpected(code.error());
  if (!auth.http) co_return failed("no HTTP client");

  core::HttpRequest request;
  request.method = "POST";
  request.url = table->openrouter_api + "/api/v1/auth/keys";
  request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  core::Json body = core::Json::object();
  body["code"] = *code;
  body["code_verifier"] = pkce.verifier;
  body["code_challenge_method"] = "S256";
  request.body = body.dump();
  request.total_limit = core::kTokenRequestLimit;
  request.size_cap = 1 << 20;
  auto answer = co_await auth.http->send(std::move(request));
  if (!answer) co_return failed(fmt::format("couldn't reach OpenRouter: {}", answer.error().message));
  auto json = core::parse_json(answer->body);
  const bool object = json && json->is_object();
  // Success needs a 2xx status and a non-empty string key. Anything else falls through to the
  // error texts, so a 200 with an empty key and no message ends as "OpenRouter didn't return a key
  // (HTTP 200)".
  if (answer->status >= 200 && answer->status < 300 && object) {
    auto key = json->find("key");
    if (key != json->end() && key->is_string() && !key->get<std::string>().empty()) {
      if (!auth.keychain) co_return failed("no keyring");
      auto stored = auth.keychain->set(cloud_api_key_entry(OpenRouter), key->get<std::string>());
      if (!stored) co_return failed(stored.error().message);
      co_return Outcome{};
    }
  }
  if (object) {
    auto error = json->find("error");
    if (error != json->end() && error->is_object()) {
      auto message = error->find("message");
      if (message != error->end() && message->is_string())
      {
        std::string text = mask_secrets(message->get<std::string>(), {*code, pkce.verifier});
        co_return std::unexpected(std::move(text));
      }
    }
  }
  co_return failed(fmt::format("OpenRouter didn't return a key (HTTP {})", answer->status));
}

}  // namespace

bool signin_enabled(CloudProvider provider) {
  switch (provider) {
    case Anthropic: return false;
    case Gemini:
    case OpenRouter: return true;
    case OpenAi: {
      // getenv returns null for an unset variable, which is tested before the view is made. The
      // variable is read anew on each call.
      const char* value = std::getenv(kChatGptSignInVariable);
      return value && std::string_view(value) == "1";
    }
  }
  return false;
}

void emit_cloud_signin(CloudAuth& auth, CloudProvider provider, std::string_view state,
                       const std::optional<std::string>& message) {
  if (auth.emit) auth.emit(cloud_provider_name(provider), state, message);
}

void cancel_cloud_sign_in(CloudAuth& auth) {
  core::CancelFlag flag;
  {
    std::lock_guard guard(auth.cancel_mutex);
    // Copying the shared pointer keeps the flag alive after the lock is released, even if a new
    // sign-in takes the slot meanwhile.
    flag = auth.cancel;
  }
  if (flag) flag->store(true);
}

// The refusal comes before start_slot, so asking for a disabled provider neither cancels a running
// sign-in nor sends an event. From there an attempt sends waiting and, when its coroutine returns,
// one of done, cancelled or failed.
core::asio::awaitable<Outcome> browser_sign_in(CloudAuth& auth, Ai& ai, CloudProvider provider) {
  if (!signin_enabled(provider))
    co_return failed(provider == Anthropic ? kAnthropicSignInRefusal : kSignInUnavailable);
  // The slot is taken before the waiting event, so a listener that answers the event by cancelling
  // finds this sign-in's flag.
  const auto cancel = start_slot(auth);
  emit_cloud_signin(auth, provider, "waiting");
  Outcome outcome;
  switch (provider) {
    case OpenAi: outcome = co_await chatgpt_sign_in(auth, ai, cancel); break;
    case Gemini: outcome = co_await google_sign_in(auth, cancel); break;
    case OpenRouter: outcome = co_await openrouter_sign_in(auth, cancel); break;
    case Anthropic: outcome = failed(kAnthropicSignInRefusal); break;
  }
  if (outcome) {
    emit_cloud_signin(auth, provider, "done");
    co_return outcome;
  }
  // The flag, not the error text, decides between cancelled and failed: a sign-in whose flag is
  // set but which fails for another cause is still reported as cancelled, with its own message.
  emit_cloud_signin(auth, provider, cancel->load() ? "cancelled" : "failed", outcome.error());
  co_return outcome;
}

}  // namespace talvick::ai
