// The planning run: the outline, its corrections, the settings and the draft, in that order.
#include "pipelines/planner/plan.h"
#include "pipelines/planner/text.h"

namespace talvick::pipelines::planner {

// Makes at most two model calls. The first yields the outline and is required, while the second
// only suggests settings. An empty request or a failed first call returns an error, and everything
// after that leads to a draft.
std::expected<PlanResult, std::string> plan_prompt(const registry::Registry& registry,
                                                   std::string_view request,
                                                   const PlannerScope& scope,
                                                   const std::vector<store::Node>& existing,
                                                   std::string_view model,
                                                   const PlannerCall& call) {
  const std::string_view trimmed = trim_text(request);
  // Checked before any call, so a request of blanks costs no model call.
  if (trimmed.empty()) return std::unexpected(std::string(kEmptyRequest));
  const PlannerChatRequest first = outline_prompt(registry, trimmed, scope);
  auto answer = call(first, 500);
  if (!answer) return std::unexpected(std::move(answer).error());
  PlanOutline outline = read_outline(*answer);
  // Runs before the step types are chosen, because those, the settings prompt and the draft all
  // build on the corrected steps.
  correct_outline(registry, trimmed, outline);

  std::vector<std::string> list_names;
  for (const auto& l : scope.email_lists) list_names.push_back(l.name);
  const auto types = planned_step_types(registry, outline.steps, scope.tools, 8);
  // Stays null when there is no settings prompt or its call fails, and the draft is still built
  // from the outline.
  Json settings = nullptr;
  if (auto second = settings_fill_prompt(trimmed, types, list_names)) {
    // A failed settings call only means no suggested settings.
    if (auto got = call(*second, 900)) settings = std::move(*got);
  }
  return plan_answer_to_draft(registry, trimmed, outline, settings, existing, model, scope.tools,
                              scope.email_lists);
}

}  // namespace talvick::pipelines::planner
