// The issue actions: open an issue, comment on an issue or pull request, add labels, close.
#pragma once

#include <string>
#include <vector>

#include "core/json.h"
#include "pipelines/registry/step.h"

namespace talvick::pipelines::nodes::github {

using core::Json;

// The run functions report failure through the returned StepOutcome, so callers must look at it.
// This one and run_comment may end at the confirmation gate without having sent anything.
[[nodiscard]] registry::StepOutcome run_create_issue(const registry::StepContext& context, const Json& settings,
                                                     const Json& input);
[[nodiscard]] registry::StepOutcome run_comment(const registry::StepContext& context, const Json& settings,
                                                const Json& input);
[[nodiscard]] registry::StepOutcome run_add_labels(const registry::StepContext& context, const Json& settings,
                                                   const Json& input);
// Has no matching check function: an unset reason counts as completed, and a missing repository or
// number is reported when the step runs.
[[nodiscard]] registry::StepOutcome run_close_issue(const registry::StepContext& context, const Json& settings,
                                                    const Json& input);

// Each returned string is one problem with the settings; no input item is needed.
[[nodiscard]] std::vector<std::string> check_create_issue(const Json& settings);
[[nodiscard]] std::vector<std::string> check_comment(const Json& settings);
[[nodiscard]] std::vector<std::string> check_add_labels(const Json& settings);

}  // namespace talvick::pipelines::nodes::github
