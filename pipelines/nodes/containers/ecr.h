// Amazon ECR's image source: one repository of an account's private registry in one region,
// read with DescribeImages through the connected AWS account (signed by the accounts service).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "pipelines/engine/account_port.h"
#include "pipelines/nodes/containers/images.h"

namespace talvick::pipelines::nodes::containers {

[[nodiscard]] Json ecr_choice_field(std::string_view title, std::string_view what,
                                    const std::vector<std::string_view>& after);
[[nodiscard]] std::vector<std::string> check_ecr_settings(const Json& settings);
[[nodiscard]] std::string ecr_watch_label(const Json& settings);
[[nodiscard]] std::optional<ImageRecord> ecr_image_from_detail(const Json& detail, std::string_view region);
[[nodiscard]] engine::ApiError ecr_missing_repository_error(engine::ApiError error, std::string_view repository,
                                                            std::string_view region);
[[nodiscard]] ImageList list_ecr_images(engine::PipelineHost& host, const std::optional<std::string>& account,
                                        const Json& settings, const std::optional<std::vector<std::string>>& exact_tags,
                                        Json& scratch);
[[nodiscard]] const ImageSource& ecr_source();

}  // namespace talvick::pipelines::nodes::containers
