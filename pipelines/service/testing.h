// Trying one step of the pipeline open in the editor: "Test this node" and the sample input the
// editor offers for it (the step's input from its last recorded run, an input made by testing the
// steps before it on example data, or example values for what the step before hands on), with
// what they share: the local AI's turn, a fresh sample of the computer for the machine triggers,
// and the index of a pipeline's steps against the catalog.
//
// A test is not a run: nothing here creates a run record or writes run history, and the store
// lock is held only for the one history query of the sample input.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/ai.h"
#include "core/json.h"
#include "core/result.h"
#include "core/time.h"
#include "pipelines/engine/host.h"
#include "pipelines/engine/pipelines_state.h"
#include "pipelines/engine/test_node.h"
#include "pipelines/registry/catalog.h"
#include "pipelines/registry/catalog_json.h"
#include "pipelines/registry/field_flow.h"
#include "pipelines/store/records.h"

namespace talvick::pipelines::service {

using engine::ExampleAnswer;
using engine::ReadForReal;
using engine::TestContext;

// ---------------------------------------------------------------------------------------------
// The local AI's turn

// The label under which a test's local-AI work waits in the local-AI queue.
inline constexpr std::string_view kTestTurnLabel = ai::kTurnLabelTest;

// A granted direct turn of the local-AI queue.
using AiTicket = ai::AiTicket;

// Whether the steps linked before it count instead of the step itself.
enum class Upstream { No, Yes };

// No: whether the step is a local-AI step (kind ai without sendsOut); no for an unknown step or
// type. Yes: whether any step linked before it, directly or through others, is one (the step
// itself does not count).
[[nodiscard]] bool uses_local_ai(const registry::Registry& registry,
                                 const store::Workflow& workflow, std::string_view node_id,
                                 Upstream upstream);

enum class NeedsLocalAi { No, Yes };

// Waits for a direct turn of the local-AI queue labelled "Test this node" when the work needs
// the local AI; otherwise none at once.
[[nodiscard]] std::optional<AiTicket> take_test_ai_turn(ai::Ai& ai, NeedsLocalAi needs);
// Hands the local AI to the next waiting request.
void finish_ai_turn(ai::Ai& ai, AiTicket ticket);

// The turn the calling thread holds, which its local-AI requests use instead of queueing again.
[[nodiscard]] std::optional<std::uint64_t> held_ai_ticket();

// Fills the calling thread's held-turn slot for its lifetime and puts the previous content back.
class HeldAiTurn {
 public:
  explicit HeldAiTurn(const std::optional<AiTicket>& ticket);
  explicit HeldAiTurn(std::optional<std::uint64_t> ticket_number);
  ~HeldAiTurn();
  HeldAiTurn(const HeldAiTurn&) = delete;
  HeldAiTurn& operator=(const HeldAiTurn&) = delete;

 private:
  std::optional<std::uint64_t> previous_;
};

// ---------------------------------------------------------------------------------------------
// A fresh sample of the computer

inline constexpr core::Millis kSnapshotPollMs = 100;
inline constexpr core::Millis kSnapshotWaitMs = 3000;
inline constexpr core::Millis kFreshSnapshotMs = 5000;

// The trigger types that read the latest sample of the computer when they run.
[[nodiscard]] bool reads_computer_sample(std::string_view type_id);

// The host's own wait for a fresh sample when it has one; otherwise looks every 100 ms for a
// sample taken ("timestampMs") at most 5 s before now; after 3 s the newest there is, even an
// older one; none only when the computer has not been sampled yet.
[[nodiscard]] engine::SnapshotRef await_fresh_snapshot(engine::PipelineHost& host,
                                                       core::Clock& clock);

// ---------------------------------------------------------------------------------------------
// The index of a pipeline's steps

// The catalog types and settings of the steps whose type is known, the data links into each
// step (none from provider, account, service, note and group steps or from unknown types; a
// link given twice counts twice), and the memo the field look-ups keep while they work.
using WorkflowIndex = registry::FieldFlow;

[[nodiscard]] WorkflowIndex index_workflow_nodes(const registry::Registry& registry,
                                                 const store::Workflow& workflow);

// The member `key` of the fields command's answer: null when there is nothing, else {"from",
// "names", "prefix", "fields", "more" (when present), "only" (when not empty)}.
void fields_in_json(registry::JsonTextWriter& writer, std::string_view key,
                    const std::optional<registry::FieldsIn>& in);

// The names of the pipelines, in the order given, with a step that sends to the email list
// (settings "sendTo" "list" and "list" the list's id).
[[nodiscard]] std::vector<std::string> pipelines_using_list(
    const std::vector<store::Workflow>& workflows, std::string_view list_id);

// ---------------------------------------------------------------------------------------------
// The sample input

struct SampleInput {
  core::Json input;
  std::string source;  // "history", "sample", "example", "none" or "trigger"
  std::optional<std::string> note;
  bool has_history = false;
  bool can_sample = false;
  core::Json example;
  friend bool operator==(const SampleInput&, const SampleInput&) = default;
};

// {"input", "source", "note" (only when there is one), "hasHistory", "canSample", "example"}.
[[nodiscard]] core::OrderedJson sample_input_json(const SampleInput& sample);

// The answer for a trigger: input null, source "trigger", no history, nothing to sample.
[[nodiscard]] SampleInput trigger_sample_input();

// The text trimmed, with a full stop added unless it ends with ".", "!", "?" or ")".
[[nodiscard]] std::string as_sentence(std::string_view text);

// Example values for the step's input: for a step that merges its inputs, one item per link
// into it (in link order, up to the first whose step documents no fields); otherwise the item of
// what the steps before it hand on ("sample": true when that is a trigger), or {}.
[[nodiscard]] core::Json example_input_for_step(const registry::Registry& registry,
                                                const store::Workflow& workflow,
                                                std::string_view node_id, std::int64_t now_ms);

// The value a chain of tests hands the step, with the first stop note: where the first step
// that gave no real answer said why.
struct BranchSample {
  core::Json value;
  std::optional<std::string> note;
};

// Tests the steps from the branch's trigger down to the step (for a merging step with two or
// more links, each branch in link order, as a list); fails with the branch check's sentence.
[[nodiscard]] std::expected<BranchSample, std::string> sample_by_running_branch(
    const TestContext& context, const store::Workflow& workflow, std::string_view node_id);

// What one step of a chain hands on when tested with `input`: its output, or its type's sample
// output where it failed or only noted something; the first stop note goes into `note`.
[[nodiscard]] core::Json sample_step_output(const TestContext& context,
                                            const store::Workflow& workflow,
                                            std::string_view node_id, const core::Json& input,
                                            std::optional<std::string>& note);

// The input to offer, given the step's input from its last recorded run and the source the user
// prefers ("history", "sample" or "example"; none at first).
[[nodiscard]] SampleInput choose_sample_input(const TestContext& context,
                                              const store::Workflow& workflow,
                                              std::string_view node_id,
                                              const std::optional<core::Json>& history,
                                              const std::optional<std::string>& prefer);

// ---------------------------------------------------------------------------------------------
// The commands' work. Both run on the calling thread, which may block (the blocking pool).

struct TestRequest {
  store::Workflow workflow;  // as the editor holds it, saved or not
  std::string node_id;
  core::Json input;
  ReadForReal read_for_real = ReadForReal::No;
  ExampleAnswer example_answer = ExampleAnswer::No;
};

// The step's log as the run history writes it; fails only with the normalisation's sentence or
// when the test itself stopped unexpectedly.
[[nodiscard]] core::Result<core::OrderedJson> test_pipeline_node(engine::Pipelines& p, ai::Ai& ai,
                                                                 TestRequest request,
                                                                 core::Clock& clock);

// The sample input's JSON; store failures only lose the history input.
[[nodiscard]] core::Result<core::OrderedJson> pipeline_sample_input(
    engine::Pipelines& p, ai::Ai& ai, store::Workflow workflow, std::string_view node_id,
    const std::optional<std::string>& prefer, core::Clock& clock);

}  // namespace talvick::pipelines::service
