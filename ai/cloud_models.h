// The cloud models Talvick offers, in their fixed order, and the providers' display names.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "ai/settings.h"

namespace talvick::ai {

// "Claude", "OpenAI", "Gemini", "OpenRouter" (the key is `cloud_provider_name`).
[[nodiscard]] std::string_view cloud_provider_label(CloudProvider provider);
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

struct CloudModel {
  CloudProvider provider;
  std::string_view id;     // the provider's model id
  std::string_view label;  // as the user reads it
};

// The eighteen offered models, in offer order.
[[nodiscard]] std::span<const CloudModel> cloud_model_catalogue();
// The row of `provider` with exactly this id; a row of another provider never matches.
[[nodiscard]] const CloudModel* cloud_model_catalogue(CloudProvider provider, std::string_view id);
// The row of the provider's default model (always there).
[[nodiscard]] const CloudModel& default_cloud_model(CloudProvider provider);

struct CloudChoice {
  CloudProvider provider;
  const CloudModel* model;  // never null
};
// The settings provider (Claude when unset) and its stored model when the catalogue has it under
// that provider, else the provider's default model.
[[nodiscard]] CloudChoice settings_cloud_model(const AiSettings& settings);

}  // namespace talvick::ai
