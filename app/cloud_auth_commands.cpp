#include "app/cloud_auth_commands.h"

#include "ai/cloud_credentials.h"
#include "ai/cloud_models.h"
#include "ai/cloud_signin.h"
#include "core/endpoints.h"
#include "core/text.h"
#include "core/unicode.h"
#include "pipelines/auth/clients.h"

namespace talvick::app {

namespace asio = core::asio;
using ai::CloudProvider;

namespace {

core::Result<CloudProvider> read_provider(const core::JsonIn& in) {
  if (!in->is_string()) return std::unexpected(in.invalid_type("a provider name"));
  if (auto provider = ai::parse_cloud_provider(in->get_ref<const std::string&>())) return *provider;
  return core::fail(core::ErrorKind::InvalidInput,
                    "expected \"anthropic\", \"openai\", \"gemini\" or \"openrouter\"");
}

core::Result<CloudProvider> provider_arg(Invocation& in) { return in.arg_as("provider", read_provider); }

Answer keychain_answer(const core::Status& status) {
  if (!status) return core::fail(status.error().kind, status.error().message);
  return nullptr;
}

core::Result<std::shared_ptr<platform::SecretStore>> keychain_of(Invocation& in) {
  auto auth = TRY(in.state<ai::CloudAuth>("cloudAuth"));
  if (!auth->keychain) return core::fail(core::ErrorKind::Unavailable, "The keychain isn't available.");
  return auth->keychain;
}

std::string keys_page(CloudProvider provider) {
  const auto table = core::endpoints();
  switch (provider) {
    case CloudProvider::Anthropic: return table->anthropic_console + "/settings/keys";
    case CloudProvider::OpenAi: return table->openai_platform + "/api-keys";
    case CloudProvider::Gemini: return table->google_ai_studio + "/apikey";
    case CloudProvider::OpenRouter: return table->openrouter_api + "/settings/keys";
  }
  return table->anthropic_console + "/settings/keys";
}

// The text without Unicode white space at either end.
std::string_view trim_white_space(std::string_view text) {
  const auto white_at = [&](std::size_t i) {
    const auto length = core::decode_utf8(text, i).second;
    return std::pair{core::has_white_space(text.substr(i, length)), length};
  };
  std::size_t start = 0;
  while (start < text.size()) {
    auto [white, length] = white_at(start);
    if (!white) break;
    start += length;
  }
  std::size_t end = start;
  for (std::size_t i = start; i < text.size();) {
    auto [white, length] = white_at(i);
    i += length;
    if (!white) end = i;
  }
  return text.substr(start, end - start);
}

bool is_project_id(std::string_view text) {
  for (char c : text)
    if (!(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return false;
  return true;
}

}  // namespace

std::shared_ptr<ai::CloudAuth> make_cloud_auth(shell::App& app, core::Runtime& runtime,
                                               std::shared_ptr<platform::SecretStore> keychain,
                                               core::Clock& clock) {
  auto auth = std::make_shared<ai::CloudAuth>();
  auth->keychain = std::move(keychain);
  auth->http = std::make_shared<core::HttpClient>(runtime);
  auth->clock = &clock;
  auth->google_client = []() -> std::optional<ai::GoogleClient> {
    auto client = pipelines::auth::builtin_oauth_client("google");
    if (!client) return std::nullopt;
    return ai::GoogleClient{client->id, client->secret.value_or("")};
  };
  auth->open_url = [&app](std::string_view url) { return app.open_url(url); };
  auth->emit = [&app](std::string_view provider, std::string_view state,
                      const std::optional<std::string>& message) {
    core::Json payload = core::Json::object();
    payload["provider"] = provider;
    payload["state"] = state;
    payload["message"] = message ? core::Json(*message) : core::Json();
    app.emit("cloud_signin", payload);
  };
  auth->run_blocking = [&runtime](std::function<void()> work) {
    runtime.spawn_blocking(std::move(work));
  };
  return auth;
}

Answer cloud_set_key(Invocation& in) {
  const auto provider = TRY(provider_arg(in));
  const auto key = TRY(in.arg<std::string>("key"));
  auto keychain = TRY(keychain_of(in));
  const std::string_view trimmed = trim_white_space(key);
  const std::string_view entry = ai::cloud_api_key_entry(provider);
  return keychain_answer(trimmed.empty() ? keychain->remove(entry) : keychain->set(entry, trimmed));
}

Answer cloud_set_settings(Invocation& in) {
  const auto provider = TRY(provider_arg(in));
  const auto model = TRY(in.optional_arg<std::string>("model"));
  const auto keep = TRY(in.arg<bool>("keepIdentifiers"));
  auto state = TRY(in.state<ai::Ai>("ai"));
  if (model && !ai::cloud_model_catalogue(provider, *model))
    return core::fail(core::ErrorKind::InvalidInput, "unknown model");
  TRY(ai::update_ai_settings(*state, [&](ai::AiSettings& settings) {
    if (model) settings.cloud_models[provider] = *model;
    settings.cloud_provider = provider;
    settings.cloud_keep_identifiers = keep;
  }));
  return nullptr;
}

Answer cloud_set_google_project(Invocation& in) {
  const auto project = TRY(in.arg<std::string>("project"));
  auto state = TRY(in.state<ai::Ai>("ai"));
  const std::string_view trimmed = trim_white_space(project);
  if (!is_project_id(trimmed))
    return core::fail(core::ErrorKind::InvalidInput,
                      "a project ID has only lowercase letters, digits and dashes");
  TRY(ai::update_ai_settings(*state, [&](ai::AiSettings& settings) {
    settings.google_project =
        trimmed.empty() ? std::nullopt : std::optional<std::string>(std::string(trimmed));
  }));
  return nullptr;
}

Answer cloud_open_keys_page(Invocation& in) {
  const auto provider = TRY(provider_arg(in));
  TRY(in.app().open_url(keys_page(provider)));
  return nullptr;
}

asio::awaitable<Answer> cloud_sign_in(Invocation& in) {
  auto provider = provider_arg(in);
  if (!provider) co_return std::unexpected(provider.error());
  auto state = in.state<ai::Ai>("ai");
  if (!state) co_return std::unexpected(state.error());
  auto auth = in.state<ai::CloudAuth>("cloudAuth");
  if (!auth) co_return std::unexpected(auth.error());
  // The states stay alive for the whole sign-in through these owners.
  std::shared_ptr<ai::Ai> ai_owner = *state;
  std::shared_ptr<ai::CloudAuth> auth_owner = *auth;
  auto outcome = co_await ai::browser_sign_in(*auth_owner, *ai_owner, *provider);
  if (!outcome) co_return core::fail(core::ErrorKind::Other, outcome.error());
  co_return nullptr;
}

Answer cloud_cancel_sign_in(Invocation& in) {
  auto auth = TRY(in.state<ai::CloudAuth>("cloudAuth"));
  ai::cancel_cloud_sign_in(*auth);
  return nullptr;
}

Answer cloud_sign_out(Invocation& in) {
  const auto provider = TRY(provider_arg(in));
  auto keychain = TRY(keychain_of(in));
  const auto entry = ai::signin_entry(provider).value_or(ai::cloud_api_key_entry(provider));
  return keychain_answer(keychain->remove(entry));
}

}  // namespace talvick::app
