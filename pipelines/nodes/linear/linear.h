// Linear's GraphQL API as every Linear step reaches it: one document per call through the
// account, the error list of an answer read into one failure, the team's workflow states in
// Linear's order, and the issue filter of a follow-up trigger's scope.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "pipelines/engine/account_port.h"
#include "pipelines/engine/pipeline_host.h"
#include "pipelines/trackers/status.h"

namespace talvick::pipelines::nodes::linear {

using core::Json;
using engine::ApiError;
using engine::PipelineHost;
using trackers::ApiOr;

// The GraphQL address (also the provider's only API address).
[[nodiscard]] std::string linear_graphql_address();

// Sends {"query", "variables"} and gives the answer's "data" (null when it has none). An error
// list in the answer, or in a failed answer's body, is read by `linear_error_from_answer`.
[[nodiscard]] ApiOr<Json> linear_graphql(PipelineHost& host, const std::string& account,
                                         std::string_view query, Json variables);

[[nodiscard]] ApiError linear_error_from_answer(std::uint16_t status, Json body);

struct LinearState {
  std::optional<std::int64_t> order;
  std::string id;
  std::string name;
  std::string type;
  friend bool operator==(const LinearState&, const LinearState&) = default;
};

inline constexpr std::string_view kStatesQuery =
    "query($team: String!, $after: String) { team(id: $team) { states(first: 100, after: "
    "$after) { nodes { id name type position } pageInfo { hasNextPage endCursor } } } }";

// −1 triage, 0 backlog, 1 unstarted, 2 started, 3 the finished types; none for the rest.
[[nodiscard]] std::optional<int> state_type_stage(std::string_view type);
[[nodiscard]] bool state_sorts_before(const Json& a, const Json& b);
// The states in workflow order, with their order numbers, from the answer's nodes.
[[nodiscard]] std::vector<LinearState> ordered_states(std::vector<Json> nodes);
[[nodiscard]] ApiOr<std::vector<LinearState>> linear_team_states(PipelineHost& host,
                                                                 const std::string& account,
                                                                 const std::string& team);

[[nodiscard]] ApiOr<Json> linear_scope_filter(const Json& settings);

[[nodiscard]] trackers::TrackerStatus tracker_status(const LinearState& state);

}  // namespace talvick::pipelines::nodes::linear
