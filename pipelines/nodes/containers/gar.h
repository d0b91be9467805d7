// Artifact Registry's image source: one image (package) of a Docker repository, listed through
// the Artifact Registry API with the connected Google account.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "pipelines/nodes/containers/images.h"

namespace talvick::pipelines::nodes::containers {

struct GarSettings {
  std::string project, region, repository, image;
};

[[nodiscard]] Json gar_choice_field(std::string_view title, std::string_view what,
                                    const std::vector<std::string_view>& after);
[[nodiscard]] GarSettings read_gar_settings(const Json& settings);
[[nodiscard]] std::vector<std::string> check_gar_settings(const Json& settings);
[[nodiscard]] std::string gar_watch_label(const Json& settings);
// The list at `address` ("pageSize" 1000, at most three pages), the elements under `array_key`.
[[nodiscard]] std::expected<std::vector<Json>, engine::ApiError> gar_list_pages(engine::PipelineHost& host,
                                                                               const std::string& account,
                                                                               std::string address,
                                                                               std::string_view array_key);
[[nodiscard]] std::optional<std::string> gar_platform(const Json& manifest);
[[nodiscard]] std::optional<ImageRecord> gar_image_from_entry(const Json& element, std::string_view uri_prefix,
                                                              const GarSettings& settings);
[[nodiscard]] ImageList list_gar_images(engine::PipelineHost& host, const std::optional<std::string>& account,
                                        const Json& settings, const std::optional<std::vector<std::string>>& exact_tags,
                                        Json& scratch);
[[nodiscard]] const ImageSource& gar_source();

}  // namespace talvick::pipelines::nodes::containers
