/*
 * Resolves the model first and asks for the credential second, so a setting that no longer fits
 * the catalogue is reported before the keychain is read. The overload taking the shared state only
 * supplies a copy of the current settings.
 */
#include "ai/cloud_model_choice.h"

#include <fmt/format.h>

namespace talvick::ai {

std::expected<CloudSelection, std::string> validate_cloud_model(CloudAuth& auth,
                                                                const AiSettings& settings,
                                                                std::string_view model_setting) {
  const CloudModel* model = settings_cloud_model(settings).model;
  if (!model_setting.empty()) {
    // Only the first colon separates, so a model id may contain more: "p:a:b" gives the provider
    // "p" and the id "a:b".
    const auto colon = model_setting.find(':');
    if (colon == std::string_view::npos)
      return std::unexpected(std::string("That model setting isn't valid; pick a model again."));
    const auto provider = parse_cloud_provider(model_setting.substr(0, colon));
    if (!provider)
      return std::unexpected(std::string("Unknown cloud provider; pick a model again."));
    model = cloud_model_catalogue(*provider, model_setting.substr(colon + 1));
    if (!model)
      return std::unexpected(std::string("That model is no longer offered; pick another."));
  }
  auto status = cloud_key_status(auth, model->provider);
  if (!status) return std::unexpected(status.error().message);
  // The outer result was a keychain failure; an empty inner one means the provider simply isn't
  // connected.
  if (!*status)
    return std::unexpected(fmt::format("Connect {} first: Ask → Settings → Cloud models.",
                                       cloud_provider_label(model->provider)));
  return CloudSelection{std::move(**status), settings.google_project, *model,
                        settings.cloud_keep_identifiers};
}

std::expected<CloudSelection, std::string> validate_cloud_model(CloudAuth& auth, const Ai& ai,
                                                                std::string_view model_setting) {
  return validate_cloud_model(auth, ai_settings_snapshot(ai), model_setting);
}

}  // namespace talvick::ai
