// "Create with AI": a request in plain words becomes a checked pipeline draft. The local model is
// asked twice (an outline of steps, then their settings and a name); everything it answers is
// untrusted data that is checked against the node catalog and the user's own words before it
// reaches the draft, and nothing here writes, starts or sends anything.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "pipelines/registry/catalog.h"
#include "pipelines/registry/field_flow.h"
#include "pipelines/store/records.h"

namespace talvick::pipelines::planner {

using core::Json;

// One MCP tool offered to the planner under the option id "mcp:{n}".
struct PlannerTool {
  std::string id;
  std::string server;
  std::string server_name;
  std::string tool;
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::string tool_hash;
};

struct EmailListRef {
  std::string id;
  std::string name;
};

// What one planning request may use.
struct PlannerScope {
  std::set<std::string, std::less<>> services;
  std::set<std::string, std::less<>> registries;
  bool wants_cloud = false;
  bool trackers = false;
  bool google_sign_in = false;
  std::vector<PlannerTool> tools;  // at most 40
  std::vector<EmailListRef> email_lists;
};

// What the scope is built from besides the request.
struct ScopeInputs {
  std::vector<std::string> account_providers;  // in account order
  bool google_sign_in = false;
  bool cloud_credential = false;  // the chosen cloud provider has a key or sign-in
  // The matching MCP servers' tools, servers in stored order (ids are numbered here).
  std::vector<PlannerTool> tools;
  std::vector<EmailListRef> email_lists;
};

[[nodiscard]] PlannerScope build_planner_scope(std::string_view request, ScopeInputs inputs);

// "ENG-123": a letter, letters, digits or "_" (at most 255 before the dash), a dash and a number
// without a leading zero.
[[nodiscard]] bool parse_issue_key(std::string_view text);

struct PlannedStep {
  std::string type;
  std::string purpose;
};

struct PlanOutline {
  std::string summary;
  std::vector<PlannedStep> steps;
  std::vector<std::string> missing;
};

// One request to the local model; the caller adds the token limit.
struct PlannerChatRequest {
  std::string system;
  std::string user;
  Json format;
};

// Whether a type may be offered to the model for this scope.
[[nodiscard]] bool planner_vocabulary(const PlannerScope& scope, const registry::NodeType& type);

// The first call: planning rules, catalogue and answer schema.
[[nodiscard]] PlannerChatRequest outline_prompt(const registry::Registry& registry,
                                                std::string_view request,
                                                const PlannerScope& scope);
// The model's first answer as an outline (an answer of the wrong shape gives an empty one).
[[nodiscard]] PlanOutline read_outline(const Json& answer);
// The six fixed corrections of known weak outlines, against the whole trimmed request.
void correct_outline(const registry::Registry& registry, std::string_view request,
                     PlanOutline& outline);

// The planned steps that resolve to a node type, at most `limit`.
[[nodiscard]] std::vector<const registry::NodeType*> planned_step_types(
    const registry::Registry& registry, const std::vector<PlannedStep>& steps,
    const std::vector<PlannerTool>& tools, std::size_t limit);
[[nodiscard]] bool has_email_list_setting(const registry::NodeType& type);
// The second call; none when no step resolved.
[[nodiscard]] std::optional<PlannerChatRequest> settings_fill_prompt(
    std::string_view request, const std::vector<const registry::NodeType*>& types,
    const std::vector<std::string>& email_list_names);

struct NeededItem {
  std::string node_id;
  std::string name;
  std::vector<std::string> items;
};
struct PlanQuestion {
  std::string node_id;
  std::vector<std::string> keys;
  std::vector<std::string> picked;
};

struct PlanResult {
  std::string summary;
  std::vector<store::Node> nodes;
  std::vector<store::Edge> edges;
  std::vector<NeededItem> needed;
  std::vector<std::string> warnings;
  std::vector<std::string> gaps;
  std::optional<std::string> site;
  std::vector<std::string> steps;
  std::string model;
  std::optional<std::string> name;
  std::vector<PlanQuestion> questions;
};

// {"summary", "nodes", "edges", "needed", "warnings", "gaps", "site", "steps", "model", "name",
// "questions"}, in that order.
[[nodiscard]] core::OrderedJson plan_result_to_json(const PlanResult& result);

// The two answers become a draft; never fails.
[[nodiscard]] PlanResult plan_answer_to_draft(const registry::Registry& registry,
                                              std::string_view request, const PlanOutline& outline,
                                              const Json& settings_answer,
                                              const std::vector<store::Node>& existing,
                                              std::string_view model,
                                              const std::vector<PlannerTool>& tools,
                                              const std::vector<EmailListRef>& email_lists);

// One model call for the planning run: the request and the token limit → the answer as JSON, or
// the failure text to show.
using PlannerCall =
    std::function<std::expected<Json, std::string>(const PlannerChatRequest&, std::uint64_t)>;

// The whole planning run: outline, corrections, settings, draft.
[[nodiscard]] std::expected<PlanResult, std::string> plan_prompt(
    const registry::Registry& registry, std::string_view request, const PlannerScope& scope,
    const std::vector<store::Node>& existing, std::string_view model, const PlannerCall& call);

// "Describe what the pipeline should do."
inline constexpr std::string_view kEmptyRequest = "Describe what the pipeline should do.";

}  // namespace talvick::pipelines::planner
