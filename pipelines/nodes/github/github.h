// What every GitHub step shares: the API and web addresses, the repository and issue number a
// step works on (from its settings or the item before it), the issue item GitHub's issue and
// pull request objects become, and the repository check of the triggers.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "pipelines/engine/account_port.h"
#include "pipelines/engine/pipeline_host.h"
#include "pipelines/registry/catalog.h"
#include "pipelines/registry/step.h"

namespace talvick::pipelines::nodes::github {

using core::Json;

// GitHub's REST API and web site, with no trailing "/".
[[nodiscard]] std::string github_api_base();
[[nodiscard]] std::string github_web_base();
// The web site's host name ("github.com").
[[nodiscard]] std::string github_web_host();

[[nodiscard]] std::expected<std::string, registry::StepError> repo_from_settings_or_input(
    const Json& settings, const Json& input);
[[nodiscard]] std::expected<std::uint64_t, registry::StepError> issue_number_from_settings_or_input(
    const Json& settings, const Json& input);

// The item of a GitHub issue or pull request object (fifteen fields; the engine adds "when").
[[nodiscard]] Json issue_to_item(const Json& object, const std::string& repo);
// The first 20,000 characters, and "\n[… cut]" when there were more.
[[nodiscard]] std::string clip_long_text(std::string_view text);
// At most 20 names of at most 50 characters each, from a comma-separated text.
[[nodiscard]] std::vector<std::string> split_label_names(std::string_view text);

// The triggers' settings check: at most one problem.
[[nodiscard]] std::vector<std::string> check_repo_setting(const Json& settings);

[[nodiscard]] std::expected<std::string, engine::ApiError> repo_default_branch(engine::PipelineHost& host,
                                                                               const std::string& account,
                                                                               const std::string& repo);

// The sixteen output fields of the issue item.
[[nodiscard]] std::vector<registry::OutputField> issue_item_fields();

// An optional "+" and decimal digits, within 64 bits.
[[nodiscard]] std::optional<std::uint64_t> unsigned_decimal(std::string_view text);

// A text setting of a form (no maxLength when `max_length` is 0), and the triggers' "Check every".
[[nodiscard]] Json github_text_setting(std::string_view title, std::string_view description, int max_length);
[[nodiscard]] Json every_setting();

// Small readers of GitHub's objects.
[[nodiscard]] const Json& member_of(const Json& object, std::string_view key);
[[nodiscard]] std::string text_of(const Json& object, std::string_view key);
// The member's text without a copy (empty when it isn't text); valid while the object lives.
[[nodiscard]] std::string_view text_view(const Json& object, std::string_view key);

}  // namespace talvick::pipelines::nodes::github
