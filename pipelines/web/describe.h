// What site discovery reads from an API description: the body as one JSON document (JSON, or
// YAML converted after its aliases were counted), the OpenAPI 3 / Swagger 2.0 summary of it, and
// the llms.txt overview with the description files it links to.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "core/url.h"

namespace talvick::pipelines::web {

// The most nodes a YAML description may hold once every alias is expanded.
inline constexpr std::uint64_t kMaxYamlNodes = 2'000'000;

[[nodiscard]] core::Result<core::Json> read_description(std::string_view body);
// The expanded node count of a YAML stream, or the reader's syntax error.
[[nodiscard]] core::Result<std::uint64_t> count_yaml_nodes(std::string_view text);

[[nodiscard]] core::Result<core::OrderedJson> read_openapi(const core::Json& document, const core::Url& base);
[[nodiscard]] const core::Json& resolve_ref(const core::Json& document, const core::Json& value);

struct LlmsSection {
  std::string name;
  std::vector<std::string> titles;
};
struct LlmsTxtOverview {
  std::string url;
  std::string title;
  std::string summary;
  std::vector<LlmsSection> sections;
};
[[nodiscard]] core::OrderedJson llms_overview_json(const LlmsTxtOverview& overview);
// The overview of an llms.txt page, and the description files it links to appended to
// `candidates` (each once); none when the page isn't an overview.
[[nodiscard]] std::optional<LlmsTxtOverview> api_description_links(std::string_view url, std::string_view body,
                                                                   std::vector<std::string>& candidates);

}  // namespace talvick::pipelines::web
