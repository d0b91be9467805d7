// The parts of "Test this node" that need no run: finding the branch that gives a tested step
// its sample data, and reading the note a step's result carries.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.h"
#include "pipelines/store/records.h"

namespace talvick::pipelines::engine {

inline constexpr std::string_view kTestNodeGone = "That node no longer exists.";
inline constexpr std::string_view kTestNeedsTrigger =
    "Connect this node after a trigger to get sample data, or type an input below.";
inline constexpr std::string_view kTestBranchWithoutTrigger =
    "This branch doesn't start at a trigger.";

// The ids from the branch's trigger down to the node, trigger first; or the text saying why
// there is none. Follows the first wire into each step (edge order) whose source is not on the
// path yet, so a loop of wires ends.
[[nodiscard]] std::variant<std::vector<std::string>, std::string> check_test_input(
    const store::Workflow& workflow, std::string_view node_id);

// The step's error when it has one; else the text of an output that is exactly {"note": text};
// else none.
[[nodiscard]] std::optional<std::string> note_of_item(const store::StepLog& step);

// Fills the target's blank members (null, the empty text, a number equal to zero) and missing
// ones from the source; false and empty lists or objects count as filled. Nothing happens unless
// both are objects.
void merge_object_values(core::Json& target, const core::Json& source);

}  // namespace talvick::pipelines::engine
