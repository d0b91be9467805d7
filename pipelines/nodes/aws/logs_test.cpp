/*
 * Checks the log step at two levels: its setting readers, severity rules and console links are
 * called directly, and whole read_logs_run calls go against an in-memory log service. LogsRun
 * routes the TestHost's account call into FakeLogs, which pages over the events a test has added
 * and records what it was asked. A test adds its events first, runs the step through ok or failed,
 * then compares both the step's output and the recorded requests with what it expects.
 */
#include "pipelines/nodes/aws/logs.h"

#include <gtest/gtest.h>

#include <mutex>

#include "pipelines/engine/host.h"

namespace talvick::pipelines::nodes::aws {
namespace {

using core::Json;
using engine::TestHost;

// The run's clock in milliseconds, fixed so that window bounds and event times can be compared
// exactly.
constexpr std::int64_t kNow = 1'800'000'000'000;

// FilterLogEvents as the service answers it: the events between startTime and endTime (both
// included) that hold one of the pattern's terms, oldest first, `limit` a page.
class FakeLogs {
 public:
  // Events have to be added oldest first: answer walks them in insertion order and doesn't sort.
  // The eventId is the event's index, taken before the push, so the first one is "0".
  void add(std::int64_t time, std::string message, std::string stream = "s1") {
    events.push_back(Json{{"timestamp", time}, {"message", std::move(message)}, {"logStreamName", std::move(stream)},
                          {"eventId", std::to_string(events.size())}});
  }
  // Selects by time alone and doesn't read filterPattern, so expected counts that depend on
  // severity or text come from the step's own test of the events. startTime and limit are read
  // without a presence check, so a request has to carry both.
  engine::ApiResult answer(const engine::ApiRequest& r) {
    std::lock_guard guard(mutex);
    // Recorded ahead of the failure check, so a refused request still counts in seen but adds
    // nothing to bodies.
    seen.push_back(r);
    if (fail) return std::unexpected(*fail);
    const Json body = Json::parse(std::get<engine::BytesBody>(r.body).bytes);
    bodies.push_back(body);
    const std::int64_t start = body["startTime"].get<std::int64_t>();
    const std::int64_t end = body.contains("endTime") ? body["endTime"].get<std::int64_t>() : INT64_MAX;
    const std::size_t limit = body["limit"].get<std::size_t>();
    // The token is the index of the first event not yet looked at, written as text.
    std::size_t from = body.contains("nextToken") ? std::stoul(body["nextToken"].get<std::string>()) : 0;
    Json page = Json::array();
    std::size_t i = from;
    for (; i < events.size() && page.size() < limit; ++i) {
      const auto t = events[i]["timestamp"].get<std::int64_t>();
      if (t >= start && t <= end) page.push_back(events[i]);
    }
    Json out{{"events", page}, {"searchedLogStreams", Json::array()}};
    bool more = false;
    // A token goes out only if a later event still falls inside the window, so the last page ends
    // the paging even when newer events follow. With limit 2 and three matching events, the first
    // page stops at i = 2 and returns "2"; the second returns no token.
    for (std::size_t j = i; j < events.size(); ++j) {
      const auto t = events[j]["timestamp"].get<std::int64_t>();
      if (t >= start && t <= end) more = true;
    }
    if (more) out["nextToken"] = std::to_string(i);
    return engine::ApiResponse{{}, std::nullopt, out, 200};
  }
  std::mutex mutex;
  std::vector<Json> events;  // in time order
  std::vector<engine::ApiRequest> seen;
  std::vector<Json> bodies;
  std::optional<engine::ApiError> fail;
};

// One run's surroundings. The callback captures this, which stays valid because the mutex in
// FakeLogs makes the whole struct impossible to copy or move.
struct LogsRun {
  TestHost host;
  FakeLogs logs;
  registry::RunInfo info{"r1", "w1", "Watch", "t"};
  std::vector<std::string> hidden;
  LogsRun() {
    host.on_account_call = [this](const std::string&, engine::ApiRequest r) { return logs.answer(r); };
  }
  // Passing nullopt as the account stands for a step that isn't connected; leaving it out gives a
  // connected one.
  registry::StepOutcome run(Json settings, std::optional<std::string> account = std::string("acct")) {
    registry::StepContext context{std::move(account), host, "N", kNow, info, hidden};
    return read_logs_run(context, settings, nullptr);
  }
  // Expects success and puts the step's own error message into the test output otherwise. The
  // expectation doesn't stop the test, so a null value is returned after a failure.
  Json ok(Json settings) {
    auto outcome = run(std::move(settings));
    auto* out = std::get_if<registry::StepOutput>(&outcome);
    EXPECT_TRUE(out) << (std::holds_alternative<registry::StepFailed>(outcome)
                             ? std::get<registry::StepFailed>(outcome).error.message
                             : "");
    return out ? out->value : Json();
  }
  // The counterpart of ok for runs that should fail; an unexpected success yields a default
  // StepError.
  registry::StepError failed(Json settings, std::optional<std::string> account = std::string("acct")) {
    auto outcome = run(std::move(settings), std::move(account));
    auto* f = std::get_if<registry::StepFailed>(&outcome);
    EXPECT_TRUE(f);
    return f ? f->error : registry::StepError{};
  }
};

// The spaces around the region are deliberate: runs built on this also show that the step trims it
// before forming the endpoint and the output.
const Json kBase{{"region", " eu-west-1 "}, {"logGroup", "/aws/lambda/f"}};

// Works on its own copy, so kBase stays unchanged between cases; a key present in both takes the
// value from more.
Json with(Json settings, const Json& more) {
  for (auto& [k, v] : more.items()) settings[k] = v;
  return settings;
}

TEST(AwsLogs, SettingsLevelsAndLinks) {
  EXPECT_EQ(read_region_setting(Json{{"region", " eu-west-1\t"}}).value(), "eu-west-1");
  // Wrong case, empty text, a missing key and settings that aren't an object all end in the same
  // message.
  for (const Json& bad : {Json{{"region", "EU-WEST-1"}}, Json{{"region", ""}}, Json::object(), Json(nullptr)})
    EXPECT_EQ(read_region_setting(bad).error().message, "Choose a region in this step's settings.") << bad;
  EXPECT_TRUE(read_log_group_setting(Json{{"logGroup", std::string(512, 'a')}}));
  // With the 512 bytes accepted above, 513 pins the upper limit; blanks alone count as no group.
  for (const std::string& bad : std::vector<std::string>{"a b", "é", std::string(513, 'a'), "  "})
    EXPECT_EQ(read_log_group_setting(Json{{"logGroup", bad}}).error().message,
              "Choose a log group in this step's settings.");
  // The level has to match exactly: lower case, a leading space or a number gives the fallback.
  for (const Json& s : {Json{{"severity", "error"}}, Json{{"severity", " ERROR"}}, Json{{"severity", 3}}})
    EXPECT_EQ(min_severity_setting(s, "DEBUG"), "DEBUG");
  EXPECT_EQ(min_severity_setting(Json{{"severity", "WARNING"}}, "DEBUG"), "WARNING");

  // "terror" shows that words match inside longer ones, and "error and critical" that the more
  // severe level wins. Text without a known word is INFO.
  const std::pair<const char*, const char*> lines[] = {
      {"Fatal: out of memory", "CRITICAL"},
      {"Task timed out after 3.00 seconds", "ERROR"},
      {"REPORT RequestId: 1 Duration: 3000 ms Status: timeout", "ERROR"},
      {"terror", "ERROR"},
      {"error and critical", "CRITICAL"},
      {"Warn: slow", "WARNING"},
      {"TRACE enter", "DEBUG"},
      {"started", "INFO"},
      {"", "INFO"},
  };
  for (const auto& [text, level] : lines) EXPECT_EQ(line_severity(text), level) << text;

  const auto error = level_filter_pattern("ERROR");
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->starts_with("?CRITICAL ?Critical ?critical ?FATAL ?Fatal ?fatal ?panic ?ERROR"));
  EXPECT_TRUE(error->ends_with("?\"Runtime exited\""));
  // Each term starts with "?", which makes it an alternative, so counting the marks counts the
  // terms: 7 for CRITICAL, and 15 for ERROR, which begins with those same 7.
  EXPECT_EQ(std::count(error->begin(), error->end(), '?'), 15);
  const std::string warning = *level_filter_pattern("WARNING"), critical = *level_filter_pattern("CRITICAL");
  EXPECT_EQ(std::count(warning.begin(), warning.end(), '?'), 21);
  EXPECT_EQ(std::count(critical.begin(), critical.end(), '?'), 7);
  // Lines without a level word count as INFO, so no list of terms could select them; these levels
  // get no pattern.
  EXPECT_FALSE(level_filter_pattern("INFO"));
  EXPECT_FALSE(level_filter_pattern("DEBUG"));

  EXPECT_EQ(log_group_resource("/aws/lambda/f"), "f");
  EXPECT_EQ(log_group_resource("/aws/lambda/"), "");
  EXPECT_EQ(log_group_resource("/ecs/app"), "/ecs/app");
  // The console's fragment is escaped twice, with "$" in place of "%": "/" becomes "%2F", then
  // "%252F", then "$252F".
  EXPECT_TRUE(log_group_console_link("eu-west-1", "/aws/lambda/f")
                  .ends_with("#logsV2:log-groups/log-group/$252Faws$252Flambda$252Ff"));
  EXPECT_EQ(console_escape("a b"), "a$2520b");

  // Both stand for the same moment: 1.7e9 is below the 1e11 limit and is read as seconds, 1.7e12
  // as milliseconds.
  const Json seconds{{"timestamp", 1.7e9}, {"message", "x  \n"}};
  const Json millis{{"timestamp", 1.7e12}, {"message", "x"}};
  EXPECT_EQ(log_line_from_event("eu-west-1", "g", seconds)["time"], log_line_from_event("eu-west-1", "g", millis)["time"]);
  EXPECT_EQ(log_line_from_event("eu-west-1", "g", seconds)["text"], "x");
  // Holds nothing but a message, so it covers both the cut at 2000 bytes, plus a three-byte mark,
  // and the values used for missing fields.
  const Json line = log_line_from_event("eu-west-1", "g", Json{{"message", std::string(2500, 'a')}});
  EXPECT_EQ(line["stream"], "");
  EXPECT_TRUE(line["link"].get<std::string>().ends_with("/log-events/"));
  EXPECT_EQ(line["text"].get<std::string>().size(), 2000u + 3u);
  EXPECT_TRUE(line["eventId"].is_null());
  // An event that isn't an object still gives a line instead of throwing.
  EXPECT_EQ(log_line_from_event("r", "g", Json(7))["severity"], "INFO");

  EXPECT_EQ(log_settings_check(Json::object()), (std::vector<std::string>{"Choose a region", "Choose a log group"}));
  // A blank region earns two messages: trimmed it is empty, and as typed it isn't a region.
  EXPECT_EQ(log_settings_check(Json{{"region", " "}, {"logGroup", "app"}}),
            (std::vector<std::string>{"Choose a region", "“ ” isn't an AWS region"}));
  EXPECT_TRUE(log_settings_check(Json{{"region", "eu-west-1"}, {"logGroup", "app"}}).empty());
}

// The service answers oldest first and has no "from the end": the step reads the window backward
// in slices and keeps the newest lines.
TEST(AwsReadLogs, KeepsTheNewestOfAFullWindow) {
  LogsRun r;
  for (int i = 0; i < 5000; ++i) r.logs.add(kNow - 3'600'000 + 1 + i * 720, "line " + std::to_string(i));
  const Json out = r.ok(kBase);
  ASSERT_EQ(out["count"], 50);
  EXPECT_EQ(out["truncated"], true);
  EXPECT_EQ(out["entries"][0]["text"], "line 4950");
  EXPECT_EQ(out["entries"][49]["text"], "line 4999");
  EXPECT_EQ(out["region"], "eu-west-1");
  EXPECT_EQ(out["resource"], "f");
  EXPECT_EQ(out["filterPattern"], "");
  EXPECT_LE(r.logs.seen.size(), 10u);
  for (const auto& body : r.logs.bodies) {
    EXPECT_FALSE(body.contains("startFromHead"));
    EXPECT_TRUE(body.contains("endTime"));
    EXPECT_GE(body["startTime"].get<std::int64_t>(), kNow - 3'600'000);
  }
  // The first request asks for the window's last sixteenth.
  EXPECT_EQ(r.logs.bodies[0]["endTime"], kNow);
  // Both ends are included, so the extra 1 makes the slice exactly 225,000 ms long and leaves the
  // millisecond before it to the next slice.
  EXPECT_EQ(r.logs.bodies[0]["startTime"], kNow - 3'600'000 / 16 + 1);
  const auto& req = r.logs.seen[0];
  EXPECT_EQ(req.path, "https://logs.eu-west-1.amazonaws.com/");
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.headers[0], (std::pair<std::string, std::string>{"x-amz-target", "Logs_20140328.FilterLogEvents"}));
  const std::string text = out["text"].get<std::string>();
  EXPECT_TRUE(text.ends_with(" INFO s1: line 4999"));
  // 50 lines joined by 49 breaks, with none at the end.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 49);
}

TEST(AwsReadLogs, SettingsShapeTheWindowAndTheFilter) {
  struct Case {
    const char* what;
    Json settings;
    std::int64_t oldest_start;  // the earliest startTime asked for
    std::size_t count;
    std::string pattern;
  };
  // Minutes are accepted as text and max as a number; a value of the wrong form falls back to an
  // hour or to 50 lines. The counts refer to the eight events added below: fifteen minutes, for
  // instance, leaves out the three older than 900,000 ms.
  const Case cases[] = {
      {"fifteen minutes", with(kBase, {{"minutes", "15"}}), kNow - 900'000, 5, ""},
      {"a space is no number", with(kBase, {{"minutes", "15 "}}), kNow - 3'600'000, 8, ""},
      {"a number is no text", with(kBase, {{"minutes", 15}}), kNow - 3'600'000, 8, ""},
      {"max 0 reads one", with(kBase, {{"max", 0}}), kNow - 3'600'000, 1, ""},
      {"max 20.5 is 50", with(kBase, {{"max", 20.5}}), kNow - 3'600'000, 8, ""},
      {"errors", with(kBase, {{"severity", "ERROR"}}), kNow - 3'600'000, 3, *level_filter_pattern("ERROR")},
      {"contains sends a quoted term", with(kBase, {{"contains", " timeout "}}), kNow - 3'600'000, 2, "\"timeout\""},
      {"a quote sends nothing", with(kBase, {{"severity", "INFO"}, {"contains", "a\"b"}}), kNow - 3'600'000, 0, ""},
      {"warnings drop info lines", with(kBase, {{"severity", "WARNING"}}), kNow - 3'600'000, 4,
       *level_filter_pattern("WARNING")},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    LogsRun r;
    r.logs.add(kNow - 3'000'000, "started");
    r.logs.add(kNow - 2'000'000, "ERROR boom");
    r.logs.add(kNow - 1'000'000, "Task TIMEOUT soon");
    r.logs.add(kNow - 800'000, "warn: slow");
    r.logs.add(kNow - 600'000, "Exception in thread", "");
    r.logs.add(kNow - 400'000, "ok");
    r.logs.add(kNow - 200'000, "timeout handled");
    r.logs.add(kNow - 100'000, "fatal: gone");
    const Json out = r.ok(k.settings);
    EXPECT_EQ(out["count"], k.count);
    EXPECT_EQ(out["filterPattern"], k.pattern);
    std::int64_t oldest = INT64_MAX;
    for (const auto& b : r.logs.bodies) {
      oldest = std::min(oldest, b["startTime"].get<std::int64_t>());
      EXPECT_EQ(b.contains("filterPattern"), !k.pattern.empty());
    }
    // The whole window was asked for, unless the lines of its newest slices were already enough.
    if (k.count > 1) {
      // Doubling slices cover 1, 3, 7 and 15 sixteenths of the window; a fifth, cut short at the
      // window's start, has to ask for exactly this time.
      EXPECT_EQ(oldest, k.oldest_start);
    }
  }
  // A line without a stream reads "time severity : text".
  LogsRun r;
  r.logs.add(kNow - 10, "Exception x", "");
  EXPECT_TRUE(r.ok(kBase)["text"].get<std::string>().ends_with(" ERROR : Exception x"));
}

TEST(AwsReadLogs, FailuresOfTheStep) {
  LogsRun r;
  EXPECT_EQ(r.failed(kBase, std::nullopt).message, "Connect this step to an AWS account.");
  EXPECT_FALSE(r.failed(kBase, std::nullopt).retryable);
  EXPECT_EQ(r.failed(Json{{"logGroup", "g"}}).message, "Choose a region in this step's settings.");
  EXPECT_EQ(r.failed(Json{{"region", "eu-west-1"}}).message, "Choose a log group in this step's settings.");
  EXPECT_FALSE(r.failed(Json{{"logGroup", "g"}}).retryable);
  EXPECT_FALSE(r.failed(Json{{"region", "eu-west-1"}}).retryable);
  // Checked before the loop below, which does send requests: a missing account or setting must end
  // the run without a call.
  EXPECT_TRUE(r.logs.seen.empty());
  // Throttling (429) and status 0, which no HTTP answer carries, may be tried again; a refusal
  // (403) may not. The service's message passes through unchanged.
  for (auto [status, retryable] : {std::pair{429, true}, std::pair{403, false}, std::pair{0, true}}) {
    r.logs.fail = engine::ApiError::plain("AWS said no", static_cast<std::uint16_t>(status));
    const auto e = r.failed(kBase);
    EXPECT_EQ(e.message, "AWS said no");
    EXPECT_EQ(e.retryable, retryable) << status;
  }
}

}  // namespace
}  // namespace talvick::pipelines::nodes::aws
