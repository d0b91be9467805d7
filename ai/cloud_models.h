// The cloud models Talvick offers, in their fixed order, and the providers' display names.
#pragma once

#include <span>
#include <string_view>

#include "ai/settings.h"

namespace talvick::ai {

// "Claude", "OpenAI", "Gemini", "OpenRouter" (the key is `cloud_provider_name`).
[[nodiscard]] std::string_view cloud_provider_label(CloudProvider provider);

struct CloudModel {
  CloudProvider provider;
  std::string_view id;     // the provider's model id
  std::string_view label;  // as the user reads it
};

// The eighteen offered models, in offer order.
[[nodiscard]] std::span<const CloudModel> cloud_model_catalogue();

}  // namespace talvick::ai
