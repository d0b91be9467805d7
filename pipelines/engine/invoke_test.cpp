/*
 * Drives run_single_node and the helpers around it through a test host that shares a manual clock
 * with the fixture. A test sets the node's settings and a run function, calls Fixture::run, then
 * compares the attempts reported, the calls counted and the sleeps the host recorded. The last
 * tests need no fixture: they check the retry texts, the status rule and the request builders
 * directly.
 */
#include "pipelines/engine/invoke.h"

#include <chrono>

#include <gtest/gtest.h>

#include "pipelines/engine/host.h"
#include "tests/support/scoped_env.h"

namespace talvick::pipelines::engine {
namespace {

using core::Json;
using registry::DryRun;
using registry::NodeType;
using registry::StepError;
using registry::StepFailed;
using registry::StepOutput;
using namespace std::chrono_literals;

// A node with empty settings and a type that has no run function until a test gives it one.
// always_fail captures this, so a fixture must stay where it was built.
struct Fixture {
  core::ManualClock clock;
  TestHost host{&clock};
  registry::RunInfo info{"run1", "wf1", "Pipeline", "t"};
  std::vector<std::string> hidden;
  store::Workflow workflow;
  store::Node node;
  NodeType type = registry::new_node_type("test.action.flaky", "Flaky step",
                                          store::NodeKind::Action);
  // Counts real calls of the run function, apart from StepRun's attempts, which is 1 even when
  // nothing was called.
  int calls = 0;

  Fixture() { node.id = "n1"; node.type_id = "test.action.flaky"; node.config = Json::object(); }

  // A run function that fails with `error` on every attempt.
  void always_fail(StepError error) {
    // The error is copied into the function, so later changes to the caller's error have no
    // effect.
    type.run_fn = [this, error](const registry::StepContext&, const Json&, const Json&) {
      ++calls;
      return registry::StepOutcome{StepFailed{error}};
    };
  }
  StepRun run(DryRun testing = DryRun::No, OnRetry on_retry = {}) {
    // No account is passed; a test that needs one builds its own StepInputs.
    StepInputs inputs{info, hidden, std::nullopt, testing, 0};
    return run_single_node(host, clock, workflow, type, node, Json(), inputs, on_retry);
  }
  // Converts to plain millisecond counts so that a failed comparison prints readable numbers.
  std::vector<std::int64_t> sleep_ms() const {
    std::vector<std::int64_t> out;
    for (auto s : host.sleeps())
      out.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(s).count());
    return out;
  }
};

// Has no wait, so the loop takes its doubling pause and needs "retries" to go again.
StepError retryable(std::string message = "Service unavailable") {
  return StepError{core::ErrorKind::Network, std::move(message), true, std::nullopt};
}
// Also retryable, but the wait puts it on the loop's service-wait path.
StepError service_wait(std::uint64_t ms) {
  return StepError{core::ErrorKind::Busy, "Slow down", true, ms};
}

TEST(RunSingleNode, RetriesFiveTimesWithDoublingPausesOnTheInjectedClock) {
  Fixture f;
  f.node.config = Json{{"retries", 5}};
  f.always_fail(retryable());
  std::vector<std::uint32_t> noted;
  const auto start = f.clock.now_ms();
  auto result = f.run(DryRun::No, [&](std::uint32_t attempt, const std::string& message,
                                      bool wait, std::uint64_t) {
    EXPECT_EQ(message, "Service unavailable");
    EXPECT_FALSE(wait);
    noted.push_back(attempt);
  });
  // The first attempt plus five retries. The sixth failure is final, so it adds neither a note nor
  // a pause.
  EXPECT_EQ(result.attempts, 6u);
  EXPECT_EQ(f.calls, 6);
  EXPECT_TRUE(std::holds_alternative<StepFailed>(result.outcome));
  EXPECT_EQ(f.sleep_ms(), (std::vector<std::int64_t>{1000, 2000, 4000, 8000, 16000}));
  EXPECT_EQ(noted, (std::vector<std::uint32_t>{1, 2, 3, 4, 5}));
  // The run function doesn't move the clock, so the difference is the sum of the pauses: 1 + 2 + 4
  // + 8 + 16 = 31 s.
  EXPECT_EQ(f.clock.now_ms() - start, 31000);
}

TEST(RunSingleNode, PauseDoublesUpToThirtySeconds) {
  // Attempt 6 is the first to meet the limit, 32 s cut to 30. Attempt 17 uses the largest shift,
  // 16, and attempt 40 would go past it.
  const std::vector<std::pair<std::uint32_t, std::uint64_t>> cases = {
      {1, 1000}, {2, 2000}, {5, 16000}, {6, 30000}, {17, 30000}, {40, 30000}};
  for (auto [attempt, ms] : cases) EXPECT_EQ(retry_pause_ms(attempt), ms) << attempt;
}

TEST(RunSingleNode, RetryAllowanceReadsOnlyWholeNonNegativeNumbers) {
  // Covers the number branches: signed values, one over the cap and one below 0, then floats with
  // and without a fraction. The string "3" is not converted.
  const std::vector<std::pair<Json, std::uint32_t>> cases = {
      {Json::object(), 0},          {Json{{"retries", 3}}, 3},     {Json{{"retries", 9}}, 5},
      {Json{{"retries", -1}}, 0},   {Json{{"retries", 2.5}}, 0},   {Json{{"retries", "3"}}, 0},
      {Json{{"retries", 2.0}}, 2}};
  for (const auto& [settings, n] : cases)
    EXPECT_EQ(retry_allowance(settings, DryRun::No), n) << settings.dump();
  // The test run wins over settings that would otherwise allow five.
  EXPECT_EQ(retry_allowance(Json{{"retries", 5}}, DryRun::Yes), 0u);
}

TEST(RunSingleNode, NoRetriesKeyTriesOnce) {
  Fixture f;
  f.always_fail(retryable());
  auto result = f.run();
  // A plain failure gets no extra try, unlike a service wait on the first attempt.
  EXPECT_EQ(result.attempts, 1u);
  EXPECT_TRUE(f.host.sleeps().empty());
}

TEST(RunSingleNode, ServiceWaitOfExactlyFiveMinutesIsWaitedOutOnceEvenWithoutRetries) {
  Fixture f;
  // Exactly at the limit, which is still waited out. There is no "retries" key, so the second
  // attempt comes from the extra try for a service wait; it fails the same way and, being attempt
  // 2, is final.
  f.always_fail(service_wait(300'000));
  std::vector<std::uint64_t> waits;
  auto result = f.run(DryRun::No, [&](std::uint32_t, const std::string&, bool wait,
                                      std::uint64_t ms) {
    EXPECT_TRUE(wait);
    waits.push_back(ms);
  });
  EXPECT_EQ(result.attempts, 2u);
  EXPECT_EQ(f.sleep_ms(), (std::vector<std::int64_t>{300'000}));
  EXPECT_EQ(waits, (std::vector<std::uint64_t>{300'000}));
}

TEST(RunSingleNode, ServiceWaitOverFiveMinutesFailsAtOnce) {
  Fixture f;
  f.node.config = Json{{"retries", 5}};
  // One millisecond over the limit, which five allowed retries don't override.
  f.always_fail(service_wait(300'001));
  auto result = f.run();
  EXPECT_EQ(result.attempts, 1u);
  EXPECT_TRUE(f.host.sleeps().empty());
  auto* failed = std::get_if<StepFailed>(&result.outcome);
  ASSERT_NE(failed, nullptr);
  // The error comes back with its wait intact, so a caller can still see how long the service
  // asked for.
  EXPECT_EQ(failed->error.wait_ms, 300'001u);
}

TEST(RunSingleNode, TestThisNodeNeverRetries) {
  Fixture f;
  f.node.config = Json{{"retries", 5}};
  // A short service wait would earn an extra try in a real run, so this checks that a test run
  // blocks that as well as the "retries" setting.
  f.always_fail(service_wait(10));
  EXPECT_EQ(f.run(DryRun::Yes).attempts, 1u);
  EXPECT_TRUE(f.host.sleeps().empty());
}

TEST(RunSingleNode, NonRetryableFailureAndCancelledRunStopAtOnce) {
  Fixture f;
  f.node.config = Json{{"retries", 5}};
  f.always_fail(StepError{core::ErrorKind::Other, "Bad request", false, std::nullopt});
  EXPECT_EQ(f.run().attempts, 1u);

  Fixture g;
  g.node.config = Json{{"retries", 5}};
  g.always_fail(retryable());
  // The host is asked only after a failure, so the first attempt still runs; the answer then stops
  // the note and the pause.
  g.host.on_run_wanted = [](const std::string&) { return RunAnswer::Cancelled; };
  bool noted = false;
  auto result = g.run(DryRun::No, [&](auto, auto&, auto, auto) { noted = true; });
  EXPECT_EQ(result.attempts, 1u);
  EXPECT_FALSE(noted);
  EXPECT_TRUE(g.host.sleeps().empty());
}

TEST(RunSingleNode, AFailureThatMayHaveArrivedIsNeverTriedAgain) {
  // A send that timed out after its request went out, even with retries and a service wait.
  for (StepError error : {retryable("The send timed out"), service_wait(1000)}) {
    Fixture f;
    f.node.config = Json{{"retries", 5}};
    // Must be set before always_fail, which copies the error.
    error.may_have_arrived = true;
    f.always_fail(error);
    auto result = f.run();
    EXPECT_EQ(result.attempts, 1u);
    EXPECT_EQ(f.calls, 1);
    EXPECT_TRUE(f.host.sleeps().empty());
  }
  // A connection that never opened stays retryable.
  Fixture g;
  // The same kind of error without the mark uses its full allowance: two retries make three
  // attempts. So it is the mark that stops the cases above.
  g.node.config = Json{{"retries", 2}};
  g.always_fail(retryable("Couldn't connect"));
  EXPECT_EQ(g.run().attempts, 3u);
}

TEST(RunSingleNode, FailuresBeforeTheFirstAttempt) {
  Fixture f;
  // The empty settings pass the check, so the missing run function is what gets reported.
  EXPECT_EQ(std::get<StepFailed>(f.run().outcome).error.message, "Flaky step can't run yet");

  Fixture g;
  g.type.config_schema = Json::parse(
      R"({"type":"object","properties":{"a":{"type":"string"},"b":{"type":"string"}}})");
  // Both values are numbers where the schema wants strings, which gives two problems and keeps
  // check_fn from being called.
  g.node.config = Json{{"a", 1}, {"b", 2}};
  g.type.check_fn = [](const Json&) { return std::vector<std::string>{"never reached"}; };
  g.always_fail(retryable());
  // Taken from the check itself, so the test fixes how the problems are joined without depending
  // on the validator's wording.
  auto problems = check_node_settings(g.type, g.node.config);
  auto result = g.run();
  EXPECT_EQ(result.attempts, 1u);
  EXPECT_EQ(g.calls, 0);
  ASSERT_EQ(problems.size(), 2u);
  EXPECT_EQ(std::get<StepFailed>(result.outcome).error.message,
            problems[0] + "; " + problems[1]);
  for (const auto& p : problems) EXPECT_NE(p, "never reached");
}

TEST(RunSingleNode, OwnGoogleClientRule) {
  Fixture f;
  f.type.needs_own_client = true;
  f.type.run_fn = [](const registry::StepContext& ctx, const Json&, const Json&) {
    return registry::StepOutcome{StepOutput{Json(ctx.account.value_or("none")), {}}};
  };
  // Without an account the rule doesn't apply, and the run function is reached.
  EXPECT_EQ(std::get<StepOutput>(f.run().outcome).value, "none");
  f.host.accounts["acc"] = AccountSummary{"acc", "me@example.com", {}, "", false, false};
  StepInputs inputs{f.info, f.hidden, std::string("acc"), DryRun::No, 0};
  // The empty callback is allowed: the loop tests on_retry before calling it.
  auto result = run_single_node(f.host, f.clock, f.workflow, f.type, f.node, Json(), inputs, {});
  EXPECT_EQ(std::get<StepFailed>(result.outcome).error.message,
            "Flaky step: needs an account signed in with your own Google client (me@example.com "
            "used Talvick's). Sign in with your client in Accounts → Google and choose that "
            "account in its settings, or use the email-account version.");
}

TEST(RunSingleNode, SuccessAddsTheDerivedFieldsWithoutReplacingTheStepsOwn) {
  // The readable text depends on the local time zone, so the zone is fixed for the length of the
  // test.
  test::ScopedZone utc("UTC");
  Fixture f;
  registry::OutputField at{.name = "receivedAt", .kind = registry::FieldKind::Time};
  registry::OutputField when{.name = "when"};
  when.derived = registry::Derivation{"receivedAt", registry::DerivedText::Readable};
  registry::OutputField day{.name = "date"};
  day.derived = registry::Derivation{"receivedAt", registry::DerivedText::Day};
  f.type.output_fields = {at, when, day};
  // "date" is already set by the step and also has a derivation, so it shows which of the two
  // wins; "when" is absent and must be filled in.
  Json made = {{"receivedAt", 1793100600000}, {"date", "own"}};
  f.type.run_fn = [&made](const registry::StepContext&, const Json&, const Json&) {
    return registry::StepOutcome{StepOutput{made, std::nullopt}};
  };
  auto done = f.run();
  const auto* output = std::get_if<StepOutput>(&done.outcome);
  ASSERT_NE(output, nullptr);
  EXPECT_EQ(output->value, (Json{{"receivedAt", 1793100600000}, {"date", "own"},
                                 {"when", "Tue 27 Oct, 11:30"}}));
}

TEST(RetryNote, Texts) {
  EXPECT_EQ(retry_failed_text(2, "Timed out"), "Attempt 2 failed: Timed out. Retrying…");
  EXPECT_EQ(retry_wait_text(1, 1500, "429"),
            "Attempt 1: the service asked Talvick to wait 2 s before trying again (429).");
  // An exact second must not be rounded up to 2, and a wait of 1 ms must not read as 0 s.
  EXPECT_EQ(retry_wait_text(1, 1000, "x"),
            "Attempt 1: the service asked Talvick to wait 1 s before trying again (x).");
  EXPECT_EQ(retry_wait_text(1, 1, "x"),
            "Attempt 1: the service asked Talvick to wait 1 s before trying again (x).");
}

TEST(ServiceCalls, RetryableStatuses) {
  for (std::uint16_t s : {0, 408, 429, 500, 599}) EXPECT_TRUE(retryable_status(s)) << s;
  // 499 and 600 sit just outside the retryable range; 409 checks that its neighbour 408 is
  // accepted alone.
  for (std::uint16_t s : {400, 401, 403, 404, 409, 499, 600}) EXPECT_FALSE(retryable_status(s)) << s;
  ApiError wait;
  // Without this kind, step_error_from_api would leave wait_ms empty even though the error holds
  // 2000.
  wait.kind = ApiErrorKind::Wait;
  wait.wait_ms = 2000;
  wait.status = 429;
  wait.message = "Too many requests";
  auto error = step_error_from_api(wait);
  EXPECT_TRUE(error.retryable);
  EXPECT_EQ(error.wait_ms, 2000u);
  EXPECT_EQ(error.message, "Too many requests");
}

TEST(ServiceCalls, Builders) {
  auto request = form_post_request("chat.postMessage",
                                   {{"channel", "C1"}, {"thread_ts", ""}, {"text", "hi"}});
  EXPECT_EQ(request.method, "POST");
  // The empty "thread_ts" is left out and the other pairs keep their order.
  EXPECT_EQ(std::get<FormBody>(request.body).pairs, (Pairs{{"channel", "C1"}, {"text", "hi"}}));
  auto q = with_query(with_query(ApiRequest{}, "a", "1"), "a", "2");
  EXPECT_EQ(q.query, (Pairs{{"a", "1"}, {"a", "2"}}));

  TestHost host;
  host.on_account_call = [](const std::string&, ApiRequest) -> ApiResult {
    // An array body shows that the JSON is passed on whatever its shape.
    return ApiResponse{{}, std::nullopt, Json::array({1, 2})};
  };
  EXPECT_EQ(*call_service_json(host, "acc", ApiRequest{}), Json::array({1, 2}));
  // With no on_account_call set, this host's answer is a failure, which tests the error path.
  TestHost empty;
  auto failed = call_service_json(empty, "acc", ApiRequest{});
  // Must stop the test here, because calling error() on a result that holds a value is undefined.
  ASSERT_FALSE(failed);
  EXPECT_TRUE(step_error_from_api(failed.error()).retryable);
}

}  // namespace
}  // namespace talvick::pipelines::engine
