// The check of a pipeline document that an AI app (or the planner) proposes, before anything is
// built from it: every fault becomes one plain sentence the app can act on, a few harmless
// things are repaired without a word, and what passes becomes a pipeline-file document that the
// import turns into a draft. Then the whole check of a proposal (`validate_pipeline_document`):
// the document check, the import, and the rules that need the finished draft.
//
// Nothing here takes a lock or writes anything; only the catalog is read.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "pipelines/proposal/notes.h"
#include "pipelines/registry/catalog.h"
#include "pipelines/service/exchange.h"

namespace talvick::pipelines::service {

inline constexpr std::size_t kMaxProposalNodes = 500;
inline constexpr std::size_t kMaxProposalMessages = 40;

// Control characters become blanks; longer than `width` characters: the first width − 1 and "…".
[[nodiscard]] std::string clip_for_message(std::string_view text, std::size_t width);
// Repeats dropped (the first stays); beyond 40, the first 40 and "…and {N} more.".
[[nodiscard]] std::vector<std::string> dedupe_messages(const std::vector<std::string>& messages);
// Whether AI apps may use the step type: "custom.script" and "mcp.tool" always; otherwise a
// visible trigger, action, AI, logic or approval step.
[[nodiscard]] bool is_ai_app_step_type(const registry::NodeType& type);
// "empty", "provider", … "group".
[[nodiscard]] std::string_view node_kind_json(store::NodeKind kind);
// The ports' ids joined with ", ", or "none".
[[nodiscard]] std::string port_list_text(const std::vector<registry::Port>& ports);

struct CheckedProposal {
  std::vector<std::string> problems;  // non-empty when refused
  core::Json document;                // the accepted document, in pipeline-file form
  std::vector<std::string> notes;
  std::vector<std::string> node_ids;  // the kept steps' ids, in order
  bool positions_given = true;
  [[nodiscard]] bool accepted() const { return problems.empty(); }
};

// The step index of a check: an accepted step's id → its type.
using StepIndex = std::map<std::string, const registry::NodeType*, std::less<>>;

[[nodiscard]] std::vector<core::Json> check_proposal_links(const registry::Registry& registry,
                                                           const std::vector<core::Json>& links,
                                                           const StepIndex& index,
                                                           std::vector<std::string>& problems);
[[nodiscard]] std::vector<core::Json> check_proposal_slots(const registry::Registry& registry,
                                                           const core::Json& slots,
                                                           const StepIndex& index,
                                                           std::vector<std::string>& problems,
                                                           std::vector<std::string>& notes);
// Comment steps fed by a push trigger whose task setting is only a field reference: a push run
// has no such field. Gives the ids of the steps it reported.
[[nodiscard]] std::set<std::string> check_push_fields(const std::vector<core::Json>& steps,
                                                      const std::vector<core::Json>& links,
                                                      const StepIndex& index,
                                                      std::vector<std::string>& problems);

// Field references in a step's settings that the step before or the trigger doesn't hand on
// (steps check_push_fields reported are left alone).
void check_handed_on_fields(const registry::Registry& registry, const std::vector<core::Json>& steps,
                            const std::vector<core::Json>& links, const StepIndex& index,
                            const std::set<std::string>& reported,
                            std::vector<std::string>& problems);

// Checks a proposed document member by member; never fails, the verdict is in the result.
[[nodiscard]] CheckedProposal check_proposal_document(const registry::Registry& registry,
                                                      const core::Json& document);

// What one proposed step still lacks: settings to type and choices to make ("{key} ({title})"),
// and its settings' problems.
struct StepForm {
  std::string step;       // the id the proposed document gave the step
  std::string step_type;  // the step type's name
  std::vector<std::string> to_fill;
  std::vector<std::string> to_choose;
  std::vector<std::string> problems;
  friend bool operator==(const StepForm&, const StepForm&) = default;
};
// One form per step of the document (not the boxes the check added) that still lacks
// something; `id_map` takes a draft node id to the document's id.
[[nodiscard]] std::vector<StepForm> build_step_forms(
    const std::vector<store::Node>& nodes, const std::map<std::string, std::string>& id_map,
    const registry::Registry& registry);
// {"step", "stepType", "toFill", "toChoose", "problems"}.
[[nodiscard]] core::OrderedJson step_form_json(const StepForm& form);

// The whole check of a proposal, and what the review shows of what passed.
struct ProposalCheck {
  std::vector<std::string> problems;
  std::vector<std::string> notes;
  std::vector<StepForm> step_forms;
  std::vector<std::string> need_lines;
  std::vector<proposal::PermissionNote> data_access_notes;
  // Each step of the document (its id as the app wrote it, trimmed) with its node in the draft.
  std::vector<std::pair<std::string, std::string>> step_ids;
  std::optional<PipelineDraft> draft;  // present exactly when there are no problems
  bool positions_given = false;
};

// The need sentences of a draft's slots: "{need}, used by {n} step{s}". `provider_name` gives a
// provider's display name; the id itself stands in when it gives none.
[[nodiscard]] std::vector<std::string> describe_draft_needs(
    const std::vector<Slot>& slots,
    const std::function<std::optional<std::string>(std::string_view)>& provider_name);

struct ProposalContext {
  proposal::NoteLookups lookups;
  store::AcceptedKeys accepted;
};

// The document check, the import (as a proposal: confirm stays on, resource settings stay
// empty), the restricted flows, the step count with the added account boxes, and the notes.
[[nodiscard]] ProposalCheck validate_pipeline_document(const registry::Registry& registry,
                                                       const core::Json& document,
                                                       const ProposalContext& context);

// {"problems", "notes", "stepForms", "needLines", "stepIds", "positionsGiven"}.
[[nodiscard]] core::OrderedJson proposal_check_json(const ProposalCheck& check);

}  // namespace talvick::pipelines::service
