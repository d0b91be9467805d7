// "Test this node": one step of a pipeline run once, on demand, outside any run, so that the user
// sees what it would give before the pipeline runs for real; and the sample data that stands in
// where a test can't do something for real. A test never sends anything (every test run carries
// the dry-run mark, so sending steps only describe what they would do), keeps nothing, and turns
// what it can't do (no account, a billed read, a silent local AI, a missing example file) into
// example data with the reason in the step's "example" member.
//
// Deep equality of JSON values for the callers (`json_values_equal`) is in
// pipelines/engine/schedule.h.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.h"
#include "core/time.h"
#include "pipelines/engine/host.h"
#include "pipelines/engine/derived_fields.h"
#include "pipelines/registry/catalog.h"
#include "pipelines/registry/field_flow.h"
#include "pipelines/store/records.h"

namespace talvick::pipelines::engine {

// What a test is given besides the step: the catalog, the host the step runs against (shared,
// so that a step without an account can run against an example host wrapping it), and the clock.
struct TestContext {
  const registry::Registry& registry;
  std::shared_ptr<PipelineHost> host;
  core::Clock& clock;
};

// The user asked for a real read where the test would otherwise show example values because a
// real read is billed.
enum class ReadForReal { No, Yes };
// The user asked for an example answer where the local AI didn't answer.
enum class ExampleAnswer { No, Yes };

inline constexpr std::string_view kCantBeTested = "That node can't be tested.";
inline constexpr std::string_view kNoPastEvent =
    "This trigger can't read a past event back for a test.";
inline constexpr std::string_view kExampleFileMissing = "The example file isn't on this computer.";
// The start of the error of a local-AI step whose model gave no answer.
inline constexpr std::string_view kLocalAiNoAnswer = "The local AI couldn't answer";

// Runs the step once with the dry-run mark (one attempt, sending steps only describe) and gives
// its log: "input" is the test input (placeholders of a custom script's declared inputs filled),
// the test members say where example data stood in and why. Never fails as a call; a step that
// can't be tested fails with kCantBeTested. Nothing is stored; the thread's trigger output is as
// it was afterwards.
[[nodiscard]] store::StepLog test_node(const TestContext& context, const store::Workflow& workflow,
                                       std::string_view node_id, const core::Json& input,
                                       ReadForReal read_for_real, ExampleAnswer example_answer);

// One example item with a member per documented output field (dotted names nest; names that
// address list elements and derived fields get none; derived fields are then computed from the
// sampled ones), each value read from the field's example by its kind, its dates moved from the
// examples' day to the local date of `now_ms`. An object; empty when there are no fields.
[[nodiscard]] core::Json sample_item_from_fields(std::span<const registry::OutputField> fields,
                                                 std::int64_t now_ms);

// What the type would hand on for `input` in a test: its sample item; with "sample": true for
// triggers; for AI, logic and approval types and types that pass their input on, the input with
// the sample's members written over it (when both are objects).
[[nodiscard]] core::Json sample_output(const registry::NodeType& type, const core::Json& input,
                                       std::int64_t now_ms);

// The same for one step of a pipeline: what its settings already say stands in for the
// catalog's made-up examples, so that an MCP step's sample names its own server and tool rather
// than the catalog's.
[[nodiscard]] core::Json node_sample_output(const registry::NodeType& type,
                                            const core::Json& settings, const core::Json& input,
                                            std::int64_t now_ms);

// The output fields the step hands on to the steps after it, over the pipeline's field flow;
// none when they are unknown.
[[nodiscard]] std::optional<std::vector<registry::OutputField>> fields_from_step(
    registry::FieldFlow& flow, std::string_view node_id);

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
