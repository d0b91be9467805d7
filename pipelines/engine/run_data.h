// Pure helpers over a pipeline and its run data that the executor uses around every step, and
// that other parts reuse: which account a step uses, the stored copies of run data with secrets
// (and, for private runs, message contents) hidden, and the local-AI steps still ahead of a step,
// which travel with the step's local-AI request in the thread's `CurrentStep` record.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/json.h"
#include "core/text.h"
#include "pipelines/registry/catalog.h"
#include "pipelines/store/records.h"

namespace talvick::pipelines::engine {

class PipelineHost;

// What hidden values are replaced with in stored run data.
inline constexpr std::string_view kHiddenText = core::kHiddenText;

// The nodes an edge leads to from the node: edges in pipeline order, each target once; edges to
// missing nodes give nothing.
[[nodiscard]] std::vector<const store::Node*> downstream_nodes(const store::Workflow& workflow,
                                                               std::string_view node_id);

// The first node with this id, or null.
[[nodiscard]] const store::Node* find_node(const store::Workflow& workflow, std::string_view id);

// The account a step uses: its own `accountRef`, else the nearest node wired before it that
// holds an account of the step's provider (account and service nodes first), else the one
// account that the pipeline's account nodes of that provider agree on.
[[nodiscard]] std::optional<std::string> step_account(const registry::Registry& registry,
                                                      const store::Workflow& workflow,
                                                      std::string_view node_id);

// The account among those sharing the given one's sign-in that fits the step; the given one by
// default.
[[nodiscard]] std::optional<std::string> choose_step_account(PipelineHost& host,
                                                             const registry::NodeType& type,
                                                             const core::Json& settings,
                                                             const std::optional<std::string>& id);

// A text with the run's hidden texts replaced: a hidden text of four or more characters
// wherever it occurs (left to right, no overlap), a shorter one only when it is the whole text.
[[nodiscard]] std::string redact_text(std::string_view text,
                                      const std::vector<std::string>& hidden);
// Every form a step makes of a hidden value must stay hidden too (a path joined from it, a name
// cut from that path). The step makes its texts twice, from its sources as they are and from
// its sources redacted; each text that comes out differently was made from something hidden and
// is added to the hidden texts (once; empty texts never). Use `hide_made_forms`.
void hide_made_texts(std::vector<std::string>& hidden, const std::vector<std::string>& made,
                     const std::vector<std::string>& made_without_hidden);
// `make(take)` gives the texts, where `take(source)` is how it must read each source text.
template <class Make>
void hide_made_forms(std::vector<std::string>& hidden, Make make) {
  std::vector<std::string> made = make([](std::string_view text) { return std::string(text); });
  if (hidden.empty()) return;
  std::vector<std::string> without =
      make([&hidden](std::string_view text) { return redact_text(text, hidden); });
  hide_made_texts(hidden, made, without);
}

// A copy of the value with every text redacted and the values of secret-looking keys hidden.
[[nodiscard]] core::Json redact_value(const core::Json& value,
                                      const std::vector<std::string>& hidden);
// A copy of the value with the texts of content fields ("text", "body", …) hidden.
[[nodiscard]] core::Json hide_content(const core::Json& value);

// The nodes after a step that may still run: its downstream nodes not finished or queued, then
// the queued ids that have items waiting.
[[nodiscard]] std::vector<const store::Node*> steps_after(
    const store::Workflow& workflow, std::string_view node_id,
    const std::vector<std::string>& ready, const std::unordered_set<std::string>& waiting,
    const std::set<std::string>& done);

// The names of the local-AI step types still ahead, in walk order (a name repeats for each step).
[[nodiscard]] std::vector<std::string> local_ai_steps_ahead(
    const registry::Registry& registry, const store::Workflow& workflow, std::string_view node_id,
    const std::vector<const store::Node*>& start, const std::set<std::string>& done);

// True when the type uses the local model: kind ai without the sendsOut flag.
[[nodiscard]] bool uses_local_ai(const registry::NodeType& type);

// What the local-AI queue is told about the request a step may make.
struct CurrentStep {
  std::string run_id;
  std::string workflow_id;
  std::string workflow_name;
  std::string trigger_type_name;
  std::string step_name;
  std::vector<std::string> steps_ahead;
  std::uint64_t run_started_at = 0;
  std::uint64_t step_started_at = 0;
};

// The calling thread's current step, none outside a local-AI step.
[[nodiscard]] std::optional<CurrentStep> current_step();

// Puts a record into the thread's slot for its lifetime and the previous one back afterwards.
class ScopedCurrentStep {
 public:
  explicit ScopedCurrentStep(std::optional<CurrentStep> step);
  ~ScopedCurrentStep();
  ScopedCurrentStep(const ScopedCurrentStep&) = delete;
  ScopedCurrentStep& operator=(const ScopedCurrentStep&) = delete;

 private:
  std::optional<CurrentStep> previous_;
};

}  // namespace talvick::pipelines::engine
