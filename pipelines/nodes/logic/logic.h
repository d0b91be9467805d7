// The logic node family: the steps that steer a run instead of talking to a service ("If /
// Filter", "Ask me to approve", "Delay", "Merge"), their catalog entries and their functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "pipelines/registry/catalog.h"
#include "pipelines/registry/step.h"

namespace talvick::pipelines::nodes::logic {

using core::Json;
using registry::NodeType;
using registry::StepContext;
using registry::StepOutcome;

// The four entries, in palette order: logic.if, logic.approval, logic.delay, logic.merge.
[[nodiscard]] std::vector<NodeType> logic_catalog();

// Whether the field value (none when the path found nothing) passes the operator against the value
// text; letter case matters only with `match_case`, except for "matches", which ignores it.
enum class MatchCase { No, Yes };
[[nodiscard]] bool condition_ops(std::string_view op, const std::optional<Json>& field,
                                 std::string_view value, MatchCase match_case);

[[nodiscard]] StepOutcome condition_run(const StepContext& context, const Json& settings,
                                        const Json& input);
[[nodiscard]] std::string condition_test_note(const Json& settings, const Json& input);

[[nodiscard]] StepOutcome approval_run(const StepContext& context, const Json& settings,
                                       const Json& input);
[[nodiscard]] std::string approval_test_note(const Json& settings, const Json& input);

// The wait in milliseconds, or none when `amount` or `unit` can't make one.
[[nodiscard]] std::optional<std::uint64_t> delay_duration_ms(const Json& settings);
[[nodiscard]] std::vector<std::string> delay_check(const Json& settings);
[[nodiscard]] StepOutcome delay_run(const StepContext& context, const Json& settings,
                                    const Json& input);
[[nodiscard]] std::optional<std::string> delay_test_note(const Json& settings);

[[nodiscard]] StepOutcome merge_run(const StepContext& context, const Json& settings,
                                    const Json& input);

}  // namespace talvick::pipelines::nodes::logic
