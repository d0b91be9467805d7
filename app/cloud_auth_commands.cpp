/*
 * Answers the settings page's commands for the cloud AI providers. A command takes its arguments
 * and the shared states from the Invocation, and ends at the first failure before it changes
 * anything. API keys and sign-ins live in the keychain held by the "cloudAuth" state, which
 * `make_cloud_auth` builds; the chosen provider, models and Google project live in the settings of
 * the "ai" state. `cloud_status` reads both back into one JSON object for the page.
 */
#include "app/cloud_auth_commands.h"

#include <cmath>

#include "ai/cloud_credentials.h"
#include "ai/cloud_models.h"
#include "ai/cloud_request.h"
#include "ai/cloud_router.h"
#include "ai/cloud_signin.h"
#include "core/endpoints.h"
#include "core/text.h"
#include "core/unicode.h"
#include "pipelines/auth/clients.h"

namespace talvick::app {

namespace asio = core::asio;
using ai::CloudProvider;

namespace {

core::Result<CloudProvider> provider_arg(Invocation& in) { return in.arg_as("provider", parse_provider_arg); }

// A keychain failure keeps its kind and message on the way to the caller; success becomes JSON
// null.
Answer keychain_answer(const core::Status& status) {
  if (!status) return core::fail(status.error().kind, status.error().message);
  return nullptr;
}

// Turns a state without a keychain into an Unavailable failure, so the commands can use the
// returned pointer without checking it again.
core::Result<std::shared_ptr<platform::SecretStore>> keychain_of(Invocation& in) {
  auto auth = TRY(in.state<ai::CloudAuth>("cloudAuth"));
  if (!auth->keychain) return core::fail(core::ErrorKind::Unavailable, "The keyring isn't available.");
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
  // Reached only by a value that no case above names.
  return table->anthropic_console + "/settings/keys";
}

// The text without Unicode white space at either end.
std::string_view trim_white_space(std::string_view text) {
  // Answers whether the character that starts at byte `i` is white space, and how many bytes it
  // takes. Both loops advance by that length, so they never land inside a multi-byte character.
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
  // `end` moves only past characters that aren't white space, so inner spaces stay and trailing
  // ones fall away. For " a b ", `start` is 1 and `end` stops at 4, which gives "a b". A text of
  // white space alone leaves `end` at `start`, and the result is empty.
  std::size_t end = start;
  for (std::size_t i = start; i < text.size();) {
    auto [white, length] = white_at(i);
    i += length;
    if (!white) end = i;
  }
  // The view points into the caller's bytes, so the original string must outlive it.
  return text.substr(start, end - start);
}

// An empty text passes, which `cloud_set_google_project` relies on to clear the project. The bytes
// of a non-ASCII letter fall outside the ranges, so such a letter is refused.
bool is_project_id(std::string_view text) {
  for (char c : text)
    if (!(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return false;
  return true;
}

// The note under a provider's sign-in button.
std::string_view signin_note(CloudProvider provider, bool available) {
  switch (provider) {
    case CloudProvider::Anthropic:
      return "Anthropic doesn't allow other apps to offer Claude sign-in. Use an API key, or Claude "
             "through OpenRouter.";
    case CloudProvider::OpenAi:
      return available ? "Uses your ChatGPT Plus or Pro plan instead of an API key."
                       : "Sign in with ChatGPT isn't enabled in this build yet. Use an API key, or "
                         "GPT through OpenRouter.";
    case CloudProvider::Gemini: return "Billed to your Google Cloud project (enter its ID below).";
    case CloudProvider::OpenRouter:
      return "Sign in with your OpenRouter account to get a key for Claude, GPT, Gemini and more, "
             "billed to your OpenRouter credits.";
  }
  return "";
}

// JSON has no NaN or infinity, so a price that isn't finite is sent as null.
core::OrderedJson price_json(double value) {
  return std::isfinite(value) ? core::OrderedJson(value) : core::OrderedJson(nullptr);
}

// Builds one provider's entry in the status. Keychain trouble never fails it: the fields concerned
// fall back to false or null, so the page can still show the other providers.
core::OrderedJson provider_status(ai::CloudAuth& auth, const ai::AiSettings& settings,
                                  CloudProvider provider) {
  core::OrderedJson o = core::OrderedJson::object();
  ai::json_write_provider_field(o, provider);
  o["label"] = ai::cloud_provider_label(provider);
  o["company"] = ai::cloud_provider_company(provider);
  bool has_key = false;
  // A missing keychain, a failed read and an absent entry all leave the flag false.
  if (auth.keychain)
    if (auto value = auth.keychain->get(ai::cloud_api_key_entry(provider)); value && *value) has_key = true;
  o["hasKey"] = has_key;
  // The model lookup goes by the settings' chosen provider, so it is given a copy in which this
  // provider is the chosen one; the user's real choice stays as it is.
  ai::AiSettings one = settings;
  one.cloud_provider = provider;
  o["model"] = ai::settings_cloud_model(one).model->id;
  core::OrderedJson models = core::OrderedJson::array();
  for (const auto& row : ai::cloud_model_catalogue()) {
    if (row.provider != provider) continue;
    core::OrderedJson m = core::OrderedJson::object();
    ai::json_write_provider_field(m, provider);
    m["id"] = row.id;
    m["label"] = row.label;
    m["inputPerM"] = price_json(row.input_per_m);
    m["outputPerM"] = price_json(row.output_per_m);
    models.push_back(std::move(m));
  }
  o["models"] = std::move(models);
  o["dataNote"] = ai::cloud_data_note(provider);
  const bool available = ai::signin_enabled(provider);
  core::OrderedJson signin = core::OrderedJson::object();
  signin["available"] = available;
  // Signing in to OpenRouter yields an API key instead of a separate credential. A stored key
  // therefore counts as signed in, even one typed by hand, and there is no account to name.
  if (provider == CloudProvider::OpenRouter) {
    signin["signedIn"] = has_key;
    signin["account"] = nullptr;
  } else {
    const auto credential = ai::load_signin(auth, provider);
    signin["signedIn"] = credential.has_value();
    signin["account"] = credential && credential->account ? core::OrderedJson(*credential->account)
                                                           : core::OrderedJson(nullptr);
  }
  signin["note"] = signin_note(provider, available);
  o["signIn"] = std::move(signin);
  // A keychain that can't be read shows no credential here; the send names the failure.
  auto key = ai::cloud_key_status(auth, provider);
  o["authLabel"] = key && *key ? core::OrderedJson((*key)->label) : core::OrderedJson(nullptr);
  return o;
}

}  // namespace

// Takes "gemini" and {"gemini": null} alike, since only the object's key is read. An object with
// no key or several, or another JSON type, is an invalid type; a string or key that names no
// provider is invalid input.
core::Result<CloudProvider> parse_provider_arg(const core::JsonIn& in) {
  const core::Json& value = in.value();
  std::string name;
  if (value.is_string()) name = value.get<std::string>();
  else if (value.is_object() && value.size() == 1) name = value.begin().key();  // an enum as an object
  else return std::unexpected(in.invalid_type("a provider name"));
  if (auto provider = ai::parse_cloud_provider(name)) return *provider;
  return core::fail(core::ErrorKind::InvalidInput,
                    "expected \"anthropic\", \"openai\", \"gemini\" or \"openrouter\"");
}

Answer cloud_status(Invocation& in) {
  auto state = TRY(in.state<ai::Ai>("ai"));
  auto auth = TRY(in.state<ai::CloudAuth>("cloudAuth"));
  // One snapshot serves the whole answer, so the provider entries and the chosen provider agree
  // even if another command changes the settings meanwhile.
  const ai::AiSettings settings = ai::ai_settings_snapshot(*state);
  core::OrderedJson o = core::OrderedJson::object();
  core::OrderedJson providers = core::OrderedJson::array();
  for (CloudProvider provider : ai::kCloudProviders) providers.push_back(provider_status(*auth, settings, provider));
  o["providers"] = std::move(providers);
  // Until a provider has been chosen, the status names Anthropic.
  ai::json_write_provider_field(o, settings.cloud_provider.value_or(CloudProvider::Anthropic));
  o["keepIdentifiers"] = settings.cloud_keep_identifiers;
  o["previewSkipped"] = state->preview_skipped.load();
  // The usage is copied so that the JSON is built from a private list. If the lock can't be had,
  // the list stays empty and the status is still answered.
  std::vector<ai::ProviderUsage> usage;
  if (auto list = state->cloud_usage.lock()) usage = **list;
  core::OrderedJson usage_json = core::OrderedJson::object();
  usage_json["providers"] = ai::provider_usage_json(usage);
  o["usage"] = std::move(usage_json);
  o["googleProject"] =
      settings.google_project ? core::OrderedJson(*settings.google_project) : core::OrderedJson(nullptr);
  return core::Json::parse(o.dump());
}

// The callables below keep references to `app` and `runtime`, and the clock is kept by address, so
// the clock must outlive the result too.
std::shared_ptr<ai::CloudAuth> make_cloud_auth(shell::App& app, core::Runtime& runtime,
                                               std::shared_ptr<platform::SecretStore> keychain,
                                               core::Clock& clock) {
  auto auth = std::make_shared<ai::CloudAuth>();
  auth->keychain = std::move(keychain);
  auth->http = std::make_shared<core::HttpClient>(runtime);
  auth->clock = &clock;
  // The client is looked up at each call. One without a secret gets an empty secret, while no
  // client at all gives nullopt.
  auth->google_client = []() -> std::optional<ai::GoogleClient> {
    auto client = pipelines::auth::builtin_oauth_client("google");
    if (!client) return std::nullopt;
    return ai::GoogleClient{client->id, client->secret.value_or("")};
  };
  auth->open_url = [&app](std::string_view url) { return app.open_url(url); };
  // The payload has the same three keys for each event; an absent message is sent as null.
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

// White space around a pasted key is dropped before it is stored: " sk-1 " becomes "sk-1". Nothing
// left after trimming means removal, so a blank field deletes the provider's key.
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
  // The model must belong to the given provider's catalogue. The check comes before the update, so
  // an unknown model changes neither the provider nor the identifiers setting.
  if (model && !ai::cloud_model_catalogue(provider, *model))
    return core::fail(core::ErrorKind::InvalidInput, "unknown model");
  TRY(ai::update_ai_settings(*state, [&](ai::AiSettings& settings) {
    // Models are kept per provider, so an omitted model leaves the earlier choice in place and
    // switching providers loses none.
    if (model) settings.cloud_models[provider] = *model;
    settings.cloud_provider = provider;
    settings.cloud_keep_identifiers = keep;
  }));
  return nullptr;
}

Answer cloud_set_google_project(Invocation& in) {
  const auto project = TRY(in.arg<std::string>("project"));
  auto state = TRY(in.state<ai::Ai>("ai"));
  // Trimming comes first, because the ID check refuses spaces: " my-project-42 " is accepted as
  // "my-project-42", while "my project" fails. A blank text clears the project.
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

// A coroutine can't use a plain return, so each failed lookup is passed on with co_return. The
// answer comes only when the browser sign-in has ended, and its failure text, cancellation
// included, becomes the command's error.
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

// Succeeds with no sign-in running too. The cancelled `cloud_sign_in` call reports the
// cancellation as its own failure.
Answer cloud_cancel_sign_in(Invocation& in) {
  auto auth = TRY(in.state<ai::CloudAuth>("cloudAuth"));
  ai::cancel_cloud_sign_in(*auth);
  return nullptr;
}

Answer cloud_sign_out(Invocation& in) {
  const auto provider = TRY(provider_arg(in));
  auto keychain = TRY(keychain_of(in));
  // A provider without a separate sign-in entry falls back to its API key entry. Signing out of
  // OpenRouter thus deletes its key, while signing out of OpenAI removes only the ChatGPT
  // credential.
  const auto entry = ai::signin_entry(provider).value_or(ai::cloud_api_key_entry(provider));
  return keychain_answer(keychain->remove(entry));
}

}  // namespace talvick::app
