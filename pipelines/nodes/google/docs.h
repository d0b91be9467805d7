// Google Docs: which doc a step works on (the picked one, or for reading the doc an input item
// came from), a doc's plain text, a new doc copied from a template with its {{placeholders}}
// filled, and text added at the end of a doc.
#pragma once

#include <string>
#include <vector>

#include "core/json.h"
#include "pipelines/nodes/google/google_files.h"
#include "pipelines/registry/catalog.h"
#include "pipelines/registry/step.h"

namespace talvick::pipelines::nodes::google {

inline constexpr std::size_t kLongestDocText = 200'000;
inline constexpr std::size_t kMostDocTextChars = 50'000;
inline constexpr std::size_t kMostPlaceholders = 200;

[[nodiscard]] std::string docs_address(std::string_view path);
[[nodiscard]] std::expected<ChosenFile, registry::StepError> doc_for_step(const core::Json& settings,
                                                                          const core::Json& input, bool from_input);
void doc_content_text(const core::Json& content, std::string& text);

struct FillEntry {
  std::string name;
  std::string value;
};
[[nodiscard]] std::vector<FillEntry> fill_entries(const core::Json& settings, const core::Json& input);
struct Placeholder {
  std::string raw;
  std::string name;
};
[[nodiscard]] std::vector<Placeholder> find_doc_placeholders(std::string_view text);
struct Pairing {
  std::vector<std::pair<std::string, std::string>> filled;  // raw, value
  std::vector<std::string> unfilled;
};
[[nodiscard]] Pairing resolve_placeholders(const std::vector<Placeholder>& found, const std::vector<FillEntry>& fill,
                                           const core::Json& input);
[[nodiscard]] core::Json replace_text_requests(const Pairing& pairing);

[[nodiscard]] std::vector<std::string> from_template_check(const core::Json& settings);
[[nodiscard]] registry::StepOutcome from_template_run(const registry::StepContext& context, const core::Json& settings,
                                                      const core::Json& input);
[[nodiscard]] registry::StepOutcome append_text_run(const registry::StepContext& context, const core::Json& settings,
                                                    const core::Json& input);
[[nodiscard]] registry::StepOutcome read_doc_run(const registry::StepContext& context, const core::Json& settings,
                                                 const core::Json& input);

[[nodiscard]] std::vector<registry::NodeType> docs_types();

}  // namespace talvick::pipelines::nodes::google
