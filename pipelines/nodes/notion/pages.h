// The page a Notion step acts on and the Notion link that names it.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "pipelines/registry/step.h"

namespace talvick::pipelines::nodes::notion {

using core::Json;

// Which items of the step before count as Notion's when the page setting is blank: those with
// "service" "notion", or also those whose "link" is a page on Notion's web site.
enum class LinkedItems { ServiceOnly, ServiceOrNotionLink };

// The page id from the setting under `key` (filled in from the input), else from the Notion
// item before. Either way the id must read as a Notion id, so nothing but the id reaches a
// request path: an input "id" with other characters in it is no Notion page.
[[nodiscard]] std::expected<std::string, registry::StepError> notion_page_from_input(
    const Json& settings, std::string_view key, const Json& input, LinkedItems linked);

// Notion's two web host names (its domain alone and with "www.").
[[nodiscard]] std::vector<std::string> notion_web_hosts();

// The first reference that is an https link on a Notion web host naming this page.
[[nodiscard]] std::optional<std::string> notion_link_for_id(std::string_view page_id,
                                                            const std::vector<std::string>& refs);

}  // namespace talvick::pipelines::nodes::notion
