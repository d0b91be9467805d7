// The Notion steps that write: create a database item, update one, add text to a page.
#pragma once

#include <vector>
#include <string>

#include "core/json.h"
#include "pipelines/registry/catalog.h"
#include "pipelines/registry/step.h"

namespace talvick::pipelines::nodes::notion {

// Creates nothing unless the database has a title property and the property lines can be converted
// to its types.
[[nodiscard]] registry::StepOutcome notion_create_item_run(const registry::StepContext& context,
                                                           const core::Json& settings, const core::Json& input);
// Fails when the rendered property lines yield no pairs.
[[nodiscard]] registry::StepOutcome notion_update_item_run(const registry::StepContext& context,
                                                           const core::Json& settings, const core::Json& input);
// Passes the input's fields on and adds the paragraph count and page id.
[[nodiscard]] registry::StepOutcome notion_append_text_run(const registry::StepContext& context,
                                                           const core::Json& settings, const core::Json& input);
// Reads the page for mentions only after the comment is approved.
[[nodiscard]] registry::StepOutcome notion_comment_run(const registry::StepContext& context,
                                                       const core::Json& settings, const core::Json& input);
// Each check returns messages for the user, and an empty list means no problem was found. They
// work on settings alone and make no requests.
[[nodiscard]] std::vector<std::string> notion_comment_check(const core::Json& settings);
// The one check here that also tests an id's form.
[[nodiscard]] std::vector<std::string> notion_create_item_check(const core::Json& settings);
[[nodiscard]] std::vector<std::string> notion_update_item_check(const core::Json& settings);
[[nodiscard]] std::vector<std::string> notion_append_text_check(const core::Json& settings);

}  // namespace talvick::pipelines::nodes::notion
