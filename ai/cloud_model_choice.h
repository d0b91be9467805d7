// The cloud model of a pipeline step: its "model" setting (empty for the model chosen in the AI
// settings, else "{provider}:{model id}") turned into one catalogue model with the credential it
// will be sent with, or into the one sentence that says what is wrong.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "ai/ai.h"
#include "ai/cloud_credentials.h"
#include "ai/cloud_models.h"
#include "ai/settings.h"

namespace talvick::ai {

struct CloudSelection {
  KeyStatus key_status;
  std::optional<std::string> google_project;  // "googleProject"
  CloudModel model;
  bool keep_identifiers = false;  // "cloudKeepIdentifiers"
};

// Chooses the model of a step's setting against `settings` (a copy of the AI settings) and asks
// for the chosen provider's credential. Fails with "That model setting isn't valid; pick a model
// again.", "Unknown cloud provider; pick a model again.", "That model is no longer offered; pick
// another.", "Connect {label} first: Ask → Settings → Cloud models." or the keychain's text.
[[nodiscard]] std::expected<CloudSelection, std::string> validate_cloud_model(
    CloudAuth& auth, const AiSettings& settings, std::string_view model_setting);
// The same against a copy of the current AI settings of `ai`.
[[nodiscard]] std::expected<CloudSelection, std::string> validate_cloud_model(
    CloudAuth& auth, const Ai& ai, std::string_view model_setting);

}  // namespace talvick::ai
