/*
 * Table-driven checks pin down three pure conversions: an answer's HTTP status and JSON body into
 * an ApiError, raw workflow states into an ordered list with positions, and trigger settings into
 * an issue filter. Each test builds its JSON in place and compares whole values, so no host,
 * account or network is needed. The expected messages are full user-facing texts, so rewording one
 * in the code under test means changing it here too.
 */
#include "pipelines/nodes/linear/linear.h"

#include <gtest/gtest.h>

namespace talvick::pipelines::nodes::linear {
namespace {

// Json::array is spelled out so the one error stays inside a list; plain braces around a single
// value can be read as that value itself.
Json error_body(Json first) { return Json{{"errors", Json::array({std::move(first)})}}; }

// The code in `extensions` outranks the HTTP status: 200 with FORBIDDEN becomes 403, and 400 with
// RATELIMITED becomes 429 with kind Wait. Without a code, "Entity not found" gives 404, and the
// match is case-sensitive: the lowercase text ends as a 400.
TEST(LinearErrors, CodeAndTextDecide) {
  const std::string forbidden =
      "Linear says this API key isn't allowed to do that (a key with chosen permissions needs "
      "Read and Create comments: Linear → Settings → Account → Security & access).";
  struct Case {
    std::uint16_t status;
    Json body;
    std::uint16_t want_status;
    engine::ApiErrorKind kind;
    std::string message;
  } cases[] = {
      {200, error_body({{"message", "x"}, {"extensions", {{"code", "FORBIDDEN"}, {"userPresentableMessage", "No access."}}}}),
       403, engine::ApiErrorKind::Plain, forbidden + " No access."},
      {200, error_body({{"extensions", {{"code", "FORBIDDEN"}}}}), 403, engine::ApiErrorKind::Plain, forbidden},
      {400, error_body({{"message", "slow"}, {"extensions", {{"code", "RATELIMITED"}}}}), 429,
       engine::ApiErrorKind::Wait, "Linear asked Talvick to slow down (too many requests this hour)."},
      {200, error_body({{"extensions", {{"code", "AUTHENTICATION_ERROR"}}}}), 401,
       engine::ApiErrorKind::Plain, "Linear didn't accept the API key."},
      {200, error_body({{"message", "Entity not found: Issue"}}), 404, engine::ApiErrorKind::Plain,
       "Entity not found: Issue"},
      {200, error_body({{"message", "entity not found: Issue"}}), 400, engine::ApiErrorKind::Plain,
       "Linear said: entity not found: Issue"},
      {200, error_body({{"message", "Bad"}, {"extensions", {{"userPresentableMessage", ""}}}}), 400,
       engine::ApiErrorKind::Plain, "Linear answered HTTP 200"},
      {500, Json{{"data", nullptr}, {"errors", Json::array()}}, 500, engine::ApiErrorKind::Plain,
       "Linear answered HTTP 500"},
      {401, error_body({{"message", "  spaced  "}}), 401, engine::ApiErrorKind::Plain, "Linear said:   spaced"},
  };
  for (const auto& c : cases) {
    const ApiError e = linear_error_from_answer(c.status, c.body);
    EXPECT_EQ(e.status, c.want_status) << c.body.dump();
    EXPECT_EQ(e.kind, c.kind) << c.body.dump();
    EXPECT_EQ(e.message, c.message) << c.body.dump();
    // The Plain cases carry the same 60,000 ms as the Wait case, so `kind`, not `wait_ms`, tells
    // the two apart.
    EXPECT_EQ(e.wait_ms, 60'000u);
    EXPECT_EQ(e.body, c.body);
  }
}

// `position` is taken as Json so that cases can pass whole numbers, fractions and -0.0 as they
// would be parsed.
Json state(std::string id, std::string name, std::string type, Json position) {
  return Json{{"id", std::move(id)}, {"name", std::move(name)}, {"type", std::move(type)},
              {"position", std::move(position)}};
}

// Positions are a base for the type plus the rank inside it. "In review" (1.5) sorts before "In
// progress" (2), so the two started states get 2000 and 2001.
TEST(LinearStates, WorkflowOrderAndNumbers) {
  {
    const auto got = ordered_states({state("a", "In progress", "started", 2),
                                     state("b", "In review", "started", 1.5),
                                     state("c", "Backlog", "backlog", 0),
                                     state("d", "Triage", "triage", 0)});
    const std::vector<LinearState> want = {{-1000, "d", "Triage", "triage"},
                                           {0, "c", "Backlog", "backlog"},
                                           {2000, "b", "In review", "started"},
                                           {2001, "a", "In progress", "started"}};
    EXPECT_EQ(got, want);
  }
  {
    // A state without an id can't be a target, so it must be missing from `want`; one without a
    // name shows its id instead.
    Json no_id = state("x", "Nameless", "unstarted", 0);
    no_id.erase("id");
    Json no_name = state("t", "", "unstarted", 5);
    no_name.erase("name");
    const auto got = ordered_states({state("o", "Other", "custom", 0), state("dup", "Duplicate", "duplicate", 3),
                                     state("done", "Done", "completed", 1), state("can", "Canceled", "canceled", 2),
                                     no_id, state("u1", "Todo", "unstarted", -0.0),
                                     state("u0", "Next", "unstarted", 0.0), no_name,
                                     state("e1", "Same A", "backlog", 4), state("e2", "Same B", "backlog", 4)});
    // Equal positions keep their input order, and -0.0 ties with 0.0. The three closing types
    // share 3000, and an unknown type has no position and goes last.
    const std::vector<LinearState> want = {
        {0, "e1", "Same A", "backlog"},          {1, "e2", "Same B", "backlog"},
        {1000, "u1", "Todo", "unstarted"},       {1001, "u0", "Next", "unstarted"},
        {1002, "t", "t", "unstarted"},           {3000, "done", "Done", "completed"},
        {3000, "can", "Canceled", "canceled"},   {3000, "dup", "Duplicate", "duplicate"},
        {std::nullopt, "o", "Other", "custom"}};
    EXPECT_EQ(got, want);
  }
}

TEST(LinearScope, TeamProjectCycle) {
  EXPECT_EQ(linear_scope_filter({{"team", " t1 "}}).value(), Json::parse(R"({"team":{"id":{"eq":"t1"}}})"));
  EXPECT_EQ(linear_scope_filter({{"team", "t1"}, {"project", "p"}, {"cycle", "current"}}).value(),
            Json::parse(R"({"team":{"id":{"eq":"t1"}},"project":{"id":{"eq":"p"}},"cycle":{"isActive":{"eq":true}}})"));
  // "*" adds no project condition, and "Current" with a capital adds no cycle condition.
  EXPECT_EQ(linear_scope_filter({{"team", "t1"}, {"project", "*"}, {"cycle", "Current"}}).value(),
            Json::parse(R"({"team":{"id":{"eq":"t1"}}})"));
  for (Json settings : {Json{{"team", " * "}}, Json{{"team", ""}}, Json::object(), Json{{"team", 3}}}) {
    auto got = linear_scope_filter(settings);
    // ASSERT rather than EXPECT: reading error() from a result that holds a value is undefined, so
    // the test has to stop here.
    ASSERT_FALSE(got) << settings.dump();
    EXPECT_EQ(got.error().message, "Choose a team in this trigger's settings.");
    EXPECT_EQ(got.error().status, 400);
  }
}

}  // namespace
}  // namespace talvick::pipelines::nodes::linear
