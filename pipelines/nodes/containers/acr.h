// Azure Container Registry's image source: one repository of a registry read through the
// registry's own listing API, with the connected Microsoft account (the accounts service trades
// its sign-in for a registry token of the subscription's directory).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "pipelines/nodes/containers/images.h"

namespace talvick::pipelines::nodes::containers {

[[nodiscard]] Json acr_choice_field(std::string_view title, std::string_view what,
                                    const std::vector<std::string_view>& after);
[[nodiscard]] std::vector<std::string> check_acr_settings(const Json& settings);
[[nodiscard]] std::string acr_watch_label(const Json& settings);
// One manifest entry (or a tag lookup's "tag" object) as an image; `tags` for a tag lookup.
[[nodiscard]] ImageRecord acr_image_from_entry(std::string_view portal_link, std::string_view pull_name,
                                               std::string digest, std::vector<std::string> tags, const Json& entry);
[[nodiscard]] std::vector<ImageRecord> acr_manifest_images(const Json& manifests, std::string_view portal_link,
                                                           std::string_view pull_name);
[[nodiscard]] ImageList list_acr_images(engine::PipelineHost& host, const std::optional<std::string>& account,
                                        const Json& settings, const std::optional<std::vector<std::string>>& exact_tags,
                                        Json& scratch);
[[nodiscard]] const ImageSource& acr_source();

}  // namespace talvick::pipelines::nodes::containers
