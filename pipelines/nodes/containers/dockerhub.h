// Docker Hub's image source: what the user typed read as one repository, its first page of
// tags with digests, platforms, push times and sizes, anonymously for public repositories or
// through a connected Docker Hub account.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "pipelines/engine/account_port.h"
#include "pipelines/nodes/containers/images.h"
#include "pipelines/nodes/containers/oci.h"

namespace talvick::pipelines::nodes::containers {

// "{namespace}/{name}", or the sentence that says what is wrong.
[[nodiscard]] std::expected<std::string, std::string> parse_dockerhub_repository(std::string_view text);
[[nodiscard]] std::vector<std::string> check_dockerhub_settings(const Json& settings);
[[nodiscard]] std::string dockerhub_repository_label(const Json& settings);
[[nodiscard]] std::vector<std::string> dockerhub_platforms(const Json& images);
// One tag object of the tags list as a tag entry; none without a name or a digest.
[[nodiscard]] std::optional<TagEntry> dockerhub_image_from_tag(std::string_view repository, const Json& tag);
[[nodiscard]] std::expected<Json, engine::ApiError> dockerhub_get(engine::PipelineHost& host,
                                                                 const std::optional<std::string>& account,
                                                                 const std::string& url);
[[nodiscard]] ImageList list_dockerhub_images(engine::PipelineHost& host, const std::optional<std::string>& account,
                                              const Json& settings,
                                              const std::optional<std::vector<std::string>>& exact_tags, Json& scratch);
[[nodiscard]] const ImageSource& dockerhub_source();

}  // namespace talvick::pipelines::nodes::containers
