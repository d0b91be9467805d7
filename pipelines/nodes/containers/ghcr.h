// GitHub Container Registry's image source: what the user typed read as one container package,
// and its versions with their tags through the GitHub packages API of a connected account.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "pipelines/nodes/containers/images.h"

namespace talvick::pipelines::nodes::containers {

struct GhcrPackage {
  std::string owner;  // lower case
  std::string name;   // lower case, may hold "/"
  friend bool operator==(const GhcrPackage&, const GhcrPackage&) = default;
};
[[nodiscard]] std::expected<GhcrPackage, std::string> parse_ghcr_package(std::string_view text);
[[nodiscard]] std::vector<std::string> check_ghcr_settings(const Json& settings);
[[nodiscard]] std::string ghcr_repository_label(const Json& settings);
[[nodiscard]] std::optional<ImageRecord> ghcr_image_from_version(std::string_view owner, std::string_view pull_name,
                                                                 const Json& version);
[[nodiscard]] ImageList list_ghcr_images(engine::PipelineHost& host, const std::optional<std::string>& account,
                                         const Json& settings, const std::optional<std::vector<std::string>>& exact_tags,
                                         Json& scratch);
[[nodiscard]] const ImageSource& ghcr_source();

}  // namespace talvick::pipelines::nodes::containers
