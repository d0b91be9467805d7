// WhatsApp's sends from the user's business number: the recipient's number, the template's
// language and values read from what the user typed, the two sending steps (an approved template,
// or free text within the person's 24 hours) and their catalog entries. WhatsApp hands incoming
// messages only to a public web address, so there is no trigger.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "pipelines/registry/registry.h"

namespace talvick::pipelines::nodes::whatsapp {

using core::Json;

inline constexpr std::size_t kMostTemplateValues = 20;
inline constexpr std::size_t kMostValueChars = 1024;
inline constexpr std::size_t kMostTextChars = 4096;

// "+" and 7 to 15 digits once spaces, "(", ")", "-" and "." are taken out; else the sentence.
[[nodiscard]] std::expected<std::string, std::string> normalize_phone_number(std::string_view text);
// The trimmed code when it is 2 to 7 letters or "_", starting with two lower-case letters.
[[nodiscard]] std::expected<std::string, std::string> check_template_language(
    std::string_view text);
// name=value when the name is lower-case letters, digits and "_", not starting with a digit.
[[nodiscard]] std::optional<std::pair<std::string, std::string>> split_named_value(
    std::string_view line);
// One parameter per non-blank line, all named when every line splits, else all positional.
[[nodiscard]] std::expected<std::vector<Json>, std::string> template_parameters(
    std::string_view text);
[[nodiscard]] Json output_from_input(const Json& item);

[[nodiscard]] registry::StepOutcome send_whatsapp_template(const registry::StepContext& context,
                                                           const Json& settings, const Json& input);
[[nodiscard]] registry::StepOutcome send_whatsapp_text(const registry::StepContext& context,
                                                       const Json& settings, const Json& input);
[[nodiscard]] std::vector<std::string> check_whatsapp_template(const Json& settings);
[[nodiscard]] std::vector<std::string> check_whatsapp_text(const Json& settings);

[[nodiscard]] registry::NodeType whatsapp_action_type(std::string_view type_id,
                                                      std::string_view name,
                                                      std::string_view description,
                                                      std::string_view icon, Json config_schema,
                                                      Json default_config);
[[nodiscard]] std::vector<registry::NodeType> whatsapp_catalog();

}  // namespace talvick::pipelines::nodes::whatsapp
