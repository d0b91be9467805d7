/*
 * Sends GraphQL documents to Linear through an account call and turns each answer into plain data
 * or one ApiError. linear_graphql does the sending, and an error list, whether it arrives in a
 * failed answer or under HTTP 200, goes on to linear_error_from_answer. linear_team_states pages
 * through it and hands the raw nodes to ordered_states, which sorts them and gives each an order
 * number that tracker_status passes on. JSON is read through lookups that give nothing for a
 * missing or wrongly typed field, so an unexpected answer shape doesn't throw there.
 */
#include "pipelines/nodes/linear/linear.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <map>

#include "core/endpoints.h"
#include "core/unicode.h"

namespace talvick::pipelines::nodes::linear {
namespace {

// The pointer leads into `value`, so it lasts only as long as that object does. A null or other
// non-object value gives nullptr, which lets callers look into a missing parent.
const Json* member(const Json& value, std::string_view name) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(std::string(name));
  return it == value.end() ? nullptr : &*it;
}

std::optional<std::string> text_member(const Json& value, std::string_view name) {
  const Json* m = member(value, name);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

// True for an empty array too, unlike the check on a successful answer, which needs at least one
// entry.
bool has_error_list(const Json& body) {
  const Json* errors = member(body, "errors");
  return errors && errors->is_array();
}

// IEEE 754 total order key of a double (−0 before +0).
std::int64_t total_order_key(double d) {
  auto bits = std::bit_cast<std::int64_t>(d);
  // Flipping all but the sign bit of a negative makes larger magnitudes sort lower: −2.0 lands
  // below −1.0, and −0.0 becomes −1, just under the 0 of +0.0.
  return bits < 0 ? bits ^ std::numeric_limits<std::int64_t>::max() : bits;
}

double position_of(const Json& node) {
  const Json* p = member(node, "position");
  return p && p->is_number() ? p->get<double>() : 0.0;
}

}  // namespace

std::string linear_graphql_address() { return core::endpoints()->linear_api + "/graphql"; }

ApiOr<Json> linear_graphql(PipelineHost& host, const std::string& account,
                           std::string_view query, Json variables) {
  engine::ApiRequest request;
  request.path = linear_graphql_address();
  request.method = "POST";
  // A query changes nothing at Linear: it may be sent again, and goes out in one write.
  request.reads_only = query.starts_with("query");
  request.body = engine::JsonBody{Json{{"query", std::string(query)}, {"variables", std::move(variables)}}};
  auto answer = host.account_call(account, std::move(request));
  if (!answer) {
    // An error without such a list passes through unchanged.
    if (has_error_list(answer.error().body))
      return std::unexpected(
          linear_error_from_answer(answer.error().status, std::move(answer.error().body)));
    return std::unexpected(std::move(answer.error()));
  }
  Json& body = answer->body;
  const Json* errors = member(body, "errors");
  // GraphQL can report failure under HTTP 200, so this check comes before reading "data"; any
  // partial data is dropped.
  if (errors && errors->is_array() && !errors->empty())
    return std::unexpected(linear_error_from_answer(200, std::move(body)));
  if (!body.is_object()) return Json(nullptr);
  auto data = body.find("data");
  if (data == body.end()) return Json(nullptr);
  return std::move(*data);
}

// Only the first entry decides the error. Its code is tried before its message, and the whole body
// stays attached.
ApiError linear_error_from_answer(std::uint16_t status, Json body) {
  Json first = nullptr;
  if (const Json* errors = member(body, "errors"); errors && errors->is_array() && !errors->empty())
    first = (*errors)[0];
  const Json* extensions = member(first, "extensions");
  const auto code = extensions ? text_member(*extensions, "code") : std::nullopt;
  const auto message = text_member(first, "message");
  std::string text;
  if (auto shown = extensions ? text_member(*extensions, "userPresentableMessage") : std::nullopt)
    text = *shown;
  else if (message)
    text = *message;
  // A status below 401 becomes 400: 200 gives 400, while 503 stays 503.
  const std::uint16_t fallback_status = status >= 401 ? status : 400;

  ApiError e;
  // Set on every error, but only the RATELIMITED branch also sets the Wait kind.
  e.wait_ms = 60'000;
  if (code == "FORBIDDEN") {
    e.status = 403;
    e.message = fmt::format(
        "Linear says this API key isn't allowed to do that (a key with chosen permissions needs "
        "Read and Create comments: Linear → Settings → Account → Security & access). {}",
        text);
  } else if (code == "RATELIMITED") {
    e.status = 429;
    e.kind = engine::ApiErrorKind::Wait;
    e.message = "Linear asked Talvick to slow down (too many requests this hour).";
  } else if (code == "AUTHENTICATION_ERROR") {
    e.status = 401;
    // The prefix is looked for in the raw message, while the sentence shown is `text`, which may
    // be the user-presentable one.
    e.message = "Linear didn't accept the API key.";
  } else if (message && message->starts_with("Entity not found")) {
    e.status = 404;
    e.message = text;
  } else if (!text.empty()) {
    e.status = fallback_status;
    e.message = "Linear said: " + text;
  } else {
    e.status = fallback_status;
    e.message = fmt::format("Linear answered HTTP {}", status);
  }
  // With an empty `text` the FORBIDDEN sentence ends in a space, which this removes.
  e.message = std::string(core::trim_white_space(e.message));
  e.body = std::move(body);
  return e;
}

std::optional<int> state_type_stage(std::string_view type) {
  if (type == "triage") return -1;
  if (type == "backlog") return 0;
  if (type == "unstarted") return 1;
  if (type == "started") return 2;
  if (type == "completed" || type == "canceled" || type == "duplicate") return 3;
  return std::nullopt;
}

bool state_sorts_before(const Json& a, const Json& b) {
  const auto stage_a = state_type_stage(text_member(a, "type").value_or(""));
  const auto stage_b = state_type_stage(text_member(b, "type").value_or(""));
  // Types without a stage rank after the finished ones (3), whatever their position.
  const int rank_a = stage_a ? *stage_a : 100;
  const int rank_b = stage_b ? *stage_b : 100;
  if (rank_a != rank_b) return rank_a < rank_b;
  return total_order_key(position_of(a)) < total_order_key(position_of(b));
}

std::vector<LinearState> ordered_states(std::vector<Json> nodes) {
  // Sorting must come before numbering, since `k` counts in sorted order; equal keys keep the
  // answer's order.
  std::stable_sort(nodes.begin(), nodes.end(), state_sorts_before);
  std::vector<LinearState> states;
  std::map<std::string, std::int64_t> seen_of_type;
  for (const Json& node : nodes) {
    auto id = text_member(node, "id");
    // Skipped before the counter moves, so a node without an ID leaves no gap.
    if (!id) continue;
    LinearState s;
    s.id = *id;
    s.name = text_member(node, "name").value_or(*id);
    s.type = text_member(node, "type").value_or("");
    // Counts from 0 within a type: two started states get 2000 and 2001. Finished states all share
    // 3000, and an unlisted type gets no order.
    const std::int64_t k = seen_of_type[s.type]++;
    if (s.type == "triage") s.order = -1000;
    else if (s.type == "backlog") s.order = k;
    else if (s.type == "unstarted") s.order = 1000 + k;
    else if (s.type == "started") s.order = 2000 + k;
    else if (state_type_stage(s.type) == 3) s.order = 3000;
    states.push_back(std::move(s));
  }
  return states;
}

ApiOr<std::vector<LinearState>> linear_team_states(PipelineHost& host, const std::string& account,
                                                   const std::string& team) {
  std::vector<Json> nodes;
  Json after = nullptr;
  // At most 5 × 100 states are read. A failure on any page discards the pages before it.
  for (int page = 0; page < 5; ++page) {
    auto data = linear_graphql(host, account, kStatesQuery, Json{{"team", team}, {"after", after}});
    if (!data) return std::unexpected(std::move(data.error()));
    const Json* states = member(*data, "team");
    states = states ? member(*states, "states") : nullptr;
    const Json* list = states ? member(*states, "nodes") : nullptr;
    // An unknown team or odd shape ends the walk with what was gathered, perhaps nothing, and
    // isn't an error.
    if (!list || !list->is_array()) break;
    for (const Json& n : *list) nodes.push_back(n);
    const Json* info = member(*states, "pageInfo");
    const Json* more = info ? member(*info, "hasNextPage") : nullptr;
    auto cursor = info ? text_member(*info, "endCursor") : std::nullopt;
    // Without a cursor the next request would repeat the same page.
    if (!more || !more->is_boolean() || !more->get<bool>() || !cursor) break;
    after = *cursor;
  }
  return ordered_states(std::move(nodes));
}

// A team is required, while an empty or "*" project adds no condition. Team " t-eng " with cycle
// "current" gives {"team":{"id":{"eq":"t-eng"}},"cycle":{"isActive":{"eq":true}}}.
ApiOr<Json> linear_scope_filter(const Json& settings) {
  const std::string team(core::trim_white_space(text_member(settings, "team").value_or("")));
  if (team.empty() || team == "*")
    return std::unexpected(ApiError::plain("Choose a team in this trigger's settings.", 400));
  Json filter = {{"team", {{"id", {{"eq", team}}}}}};
  const std::string project(core::trim_white_space(text_member(settings, "project").value_or("")));
  if (!project.empty() && project != "*") filter["project"] = {{"id", {{"eq", project}}}};
  if (text_member(settings, "cycle") == "current") filter["cycle"] = {{"isActive", {{"eq", true}}}};
  return filter;
}

trackers::TrackerStatus tracker_status(const LinearState& state) {
  // The flag keeps a state without an order apart from the first backlog state, whose order really
  // is 0.
  return {state.order.has_value(), state.order.value_or(0), state.id, state.name};
}

}  // namespace talvick::pipelines::nodes::linear
