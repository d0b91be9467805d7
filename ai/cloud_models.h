// The cloud providers Talvick can send a question to, the fixed catalogue of their models with
// prices per million tokens (and the dated price changes), and the rule that picks the chosen
// model from the AI settings. Nothing here talks to the network.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "ai/settings.h"
#include "core/json.h"

namespace talvick::ai {

// "Claude", "OpenAI", "Gemini", "OpenRouter" (the key is `cloud_provider_name`).
[[nodiscard]] std::string_view cloud_provider_label(CloudProvider provider);
// Who runs the service: "Anthropic", "OpenAI", "Google", "OpenRouter".
[[nodiscard]] std::string_view cloud_provider_company(CloudProvider provider);
// The keychain entry of the user's API key ("anthropic-api-key" …).
[[nodiscard]] std::string_view cloud_api_key_entry(CloudProvider provider);
// The header that carries a pasted API key ("x-api-key", "Authorization", "x-goog-api-key").
[[nodiscard]] std::string_view cloud_key_header(CloudProvider provider);
// The provider's default model id.
[[nodiscard]] std::string_view cloud_default_model_id(CloudProvider provider);

// The four providers in their index order.
inline constexpr CloudProvider kCloudProviders[] = {CloudProvider::Anthropic, CloudProvider::OpenAi,
                                                    CloudProvider::Gemini, CloudProvider::OpenRouter};

// The credential a send uses: a pasted API key, a ChatGPT sign-in or a Google sign-in.
enum class KeyKind : std::uint8_t { ApiKey, ChatGpt, Google };
// "apiKey", "chatGpt", "google".
[[nodiscard]] std::string_view key_kind_name(KeyKind kind);

// Prices that apply from a fixed moment on.
struct PriceChange {
  std::uint64_t from_ms = 0;  // Unix time in milliseconds
  double input_per_m = 0;
  double output_per_m = 0;
};

struct CloudModel {
  CloudProvider provider;
  std::string_view id;     // the provider's model id, compared byte for byte
  std::string_view label;  // as the user reads it
  double input_per_m = 0;  // US dollars per million input tokens
  double output_per_m = 0;
  bool fallback = false;   // Anthropic's server-side fallback may be asked for
  std::optional<PriceChange> price_change;
};

// The eighteen offered models, in offer order (grouped by provider).
[[nodiscard]] std::span<const CloudModel> cloud_model_catalogue();
// The row of `provider` with exactly this id; a row of another provider never matches.
[[nodiscard]] const CloudModel* cloud_model_catalogue(CloudProvider provider, std::string_view id);
// The row of the provider's default model (always there).
[[nodiscard]] const CloudModel& default_cloud_model(CloudProvider provider);

struct Prices {
  double input_per_m = 0;
  double output_per_m = 0;
};
// The prices in effect at `now_ms`: the price change's from its moment on (inclusive).
[[nodiscard]] Prices prices_at(const CloudModel& model, std::uint64_t now_ms);
// The wall clock as prices read it: Unix milliseconds, 0 before 1970.
[[nodiscard]] std::uint64_t price_clock_ms();

struct CloudChoice {
  CloudProvider provider;
  const CloudModel* model;  // never null
};
// The settings provider (Claude when unset) and its stored model when the catalogue has it under
// that provider, else the provider's default model.
[[nodiscard]] CloudChoice settings_cloud_model(const AiSettings& settings);

// Writes "provider": name into the object being written (after the members already there).
void json_write_provider_field(core::OrderedJson& object, CloudProvider provider);

}  // namespace talvick::ai
