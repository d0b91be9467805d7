/*
 * Tests the log steps and their watcher against a fake Cloud Logging attached to a test host, with
 * no network and no real clock. Each test puts lines into the fake, moves the fixture's time
 * forward and then runs a step or polls a watcher, looking at the items, the requests sent and the
 * cursors the host has stored. Because the stored position lives in the host, two watchers made
 * with the same mode and account continue from each other. The read budget is counted per project,
 * so tests take their own project name and some change it midway. The last test stands apart and
 * checks the catalog's types and scopes.
 */
#include "pipelines/nodes/gcloud/steps.h"

#include <gtest/gtest.h>

#include "core/local_time.h"
#include "pipelines/nodes/gcloud/catalog.h"
#include "pipelines/nodes/gcloud/logging.h"
#include "tests/support/gcloud_logging.h"

namespace talvick::pipelines::nodes::gcloud {
namespace {

using core::Json;

constexpr std::int64_t kNow = 1'800'000'000'000;
constexpr std::int64_t kDay = 86'400'000;

class GcloudSteps : public ::testing::Test {
 protected:
  GcloudSteps() { logs.attach(*host); }

  // Runs a step function at the fixture's current time. Passing nullopt as the account plays a
  // step that isn't connected.
  registry::StepOutcome run(const registry::RunFunction& fn, Json settings, Json input = Json(),
                            std::optional<std::string> account = std::string("acct")) {
    registry::RunInfo info{"r1", "w1", "Watch", "t"};
    std::vector<std::string> hidden;
    registry::StepContext context{std::move(account), *host, "N", now, info, hidden};
    return fn(context, settings, input);
  }
  // Starts from a project-wide watch of every resource; keys in the argument replace these
  // defaults or add to them.
  Json settings(Json more = Json::object()) {
    Json s{{"project", project}, {"service", "project"}, {"resource", "*"}};
    s.update(more);
    return s;
  }
  // Returns a reference into the outcome, so a test that calls it on a temporary has to copy the
  // result, as the sample test does. An outcome of the other kind makes std::get throw, which
  // fails the test.
  static const Json& output(const registry::StepOutcome& o) { return std::get<registry::StepOutput>(o).value; }
  static const registry::StepError& error(const registry::StepOutcome& o) {
    return std::get<registry::StepFailed>(o).error;
  }
  Json sent_body(std::size_t i) { return std::get<engine::JsonBody>(logs.requests.at(i).body).value; }

  // The trigger key is always "w1/t1", so only the mode and the account set one watcher's memory
  // apart from another's.
  std::unique_ptr<GcloudLogWatch> watch(LogMode mode, Json s, std::optional<std::string> account = std::string("acct")) {
    return std::make_unique<GcloudLogWatch>(mode, std::move(s), "w1/t1", std::move(account), host);
  }
  std::vector<Json> poll(GcloudLogWatch& w) {
    auto items = w.poll(static_cast<std::uint64_t>(now));
    EXPECT_TRUE(items) << (items ? "" : items.error().message);
    return items ? *items : std::vector<Json>{};
  }

  std::shared_ptr<engine::TestHost> host = std::make_shared<engine::TestHost>();
  test::FakeLogging logs;
  // The tests' clock: run and poll both use it, and time passes only when a test adds to it.
  std::int64_t now = kNow;
  std::string project = ::testing::UnitTest::GetInstance()->current_test_info()->name();
};

TEST_F(GcloudSteps, ReadLogsKeepsTheNewestLinesOldestFirst) {
  struct Case {
    Json max;
    std::size_t lines;
  };
  // Zero is raised to 1 and 500 cut to 200, while a fraction, a negative number and a missing
  // value give 50. The null case leaves "max" out of the settings.
  const Case cases[] = {{0, 1}, {500, 200}, {20.5, 50}, {-3, 50}, {Json(), 50}, {3, 3}};
  // 250 lines, one per millisecond up to just before now: all fall within the default hour, and
  // there are more than the largest limit of 200, so every case is truncated.
  for (int i = 0; i < 250; ++i) logs.line(now - 250 + i, "line " + std::to_string(i));
  for (const auto& c : cases) {
    Json s = settings();
    if (!c.max.is_null()) s["max"] = c.max;
    project += "x";  // a budget of its own
    s["project"] = project;
    const auto out = run(gcloud_read_logs_run, s);
    ASSERT_TRUE(std::holds_alternative<registry::StepOutput>(out)) << c.max;
    const Json& o = output(out);
    EXPECT_EQ(o["count"], c.lines) << c.max;
    EXPECT_EQ(o["entries"].size(), c.lines);
    EXPECT_EQ(o["truncated"], true);
    // Whatever the limit, the last entry is the newest line, which shows that the cut removed
    // older lines and that the order was turned round.
    EXPECT_EQ(o["entries"].back()["text"], "line 249");
    EXPECT_EQ(sent_body(logs.requests.size() - 1)["pageSize"], c.lines);
  }
}

TEST_F(GcloudSteps, ReadLogsWritesOneLinePerEntryAndTheQueryLink) {
  logs.line(now - 2'000, "first");
  // This entry has neither a severity nor a resource, so its line shows DEFAULT and a blank before
  // the colon.
  logs.add(Json{{"timestamp", core::format_utc_ms(now - 1'000)}, {"textPayload", "second"}, {"insertId", "b"}});
  // 1440 minutes is exactly one day, hence the kDay in the expected filter. The project-wide
  // settings add no condition of their own to it.
  const auto out = run(gcloud_read_logs_run, settings({{"minutes", "1440"}, {"severity", "WARNING"}}));
  const Json& o = output(out);
  EXPECT_EQ(o["text"], core::format_utc_ms(now - 2'000) + " ERROR api: first\n" + core::format_utc_ms(now - 1'000) +
                           " DEFAULT : second");
  EXPECT_EQ(o["truncated"], false);
  EXPECT_EQ(o["resource"], "everything");
  EXPECT_EQ(o["project"], project);
  const std::string filter = sent_body(0)["filter"];
  EXPECT_EQ(filter, "severity>=WARNING AND timestamp>=\"" + core::format_utc_ms(now - kDay) + "\"");
  EXPECT_EQ(sent_body(0)["orderBy"], "timestamp desc");
  EXPECT_NE(o["link"].get<std::string>().find("timestamp%3E%3D"), std::string::npos);
}

TEST_F(GcloudSteps, ReadLogsWindowFallsBackToAnHour) {
  // Only "+15" is a valid window here. Words, an empty string, a leading space and a number that
  // isn't a string all give 60 minutes.
  for (const Json& minutes : {Json("abc"), Json(""), Json(" 15"), Json(15), Json("+15")}) {
    project += "m";
    (void)run(gcloud_read_logs_run, settings({{"minutes", minutes}, {"project", project}}));
    const std::int64_t back = minutes == "+15" ? 15 * 60'000 : 3'600'000;
    EXPECT_NE(sent_body(logs.requests.size() - 1)["filter"].get<std::string>().find(core::format_utc_ms(now - back)),
              std::string::npos)
        << minutes;
  }
}

TEST_F(GcloudSteps, StepsFailAsTheUserShouldSee) {
  EXPECT_EQ(error(run(gcloud_read_logs_run, settings(), Json(), std::nullopt)),
            registry::not_retryable("Connect this step to a Google account's Google Cloud node."));
  // A blank project is caught before a request is made, and unlike the missing account it counts
  // as retryable.
  const auto blank = error(run(gcloud_read_logs_run, settings({{"project", " "}})));
  EXPECT_EQ(blank.message, "Choose a project in this step's settings.");
  EXPECT_TRUE(blank.retryable);
  // Uses up the project's 30 reads for this minute directly, so that the step's own read is the
  // one refused.
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(allow_log_read(project, now));
  const auto refused = error(run(gcloud_read_logs_run, settings()));
  EXPECT_EQ(refused.message, "Talvick has read " + project +
                                 "'s logs 30 times in the last minute (Google allows 60 a minute for everyone reading "
                                 "them). Try again in a minute.");
  EXPECT_EQ(refused.wait_ms, 60'000U);
  EXPECT_TRUE(refused.retryable);
  // None of the three failures so far reached the fake: the account, the project and the budget
  // are each checked before a request is sent.
  EXPECT_EQ(logs.calls(), 0U);
  // A new project name has an unused budget; under the old one the step would be refused before it
  // could meet the 403.
  project += "2";
  logs.fail_at = {1};
  logs.failure = engine::ApiError::plain("The caller does not have permission", 403);
  const auto denied = error(run(gcloud_read_logs_run, settings({{"project", project}})));
  EXPECT_EQ(denied.message, "The caller does not have permission");
  EXPECT_FALSE(denied.retryable);
}

TEST_F(GcloudSteps, SettingsChecksAndScopes) {
  struct Case {
    Json settings;
    std::vector<std::string> problems;
    std::vector<std::string> scopes;
  };
  const std::string p = "https://www.googleapis.com/auth/";
  // The service is compared exactly, so " run" and "Run" are both unknown and add no scope, while
  // spaces around the project are no problem. The service "project" is valid but needs no extra
  // scope.
  const Case cases[] = {
      {Json::object(), {"Choose a project", "Choose a service", "Choose a resource"}, {}},
      {{{"project", " acme "}, {"service", " run"}, {"resource", "x"}}, {"Talvick doesn't know the service “ run”"}, {}},
      {{{"project", "a"}, {"service", "Run"}, {"resource", "x"}}, {"Talvick doesn't know the service “Run”"}, {}},
      {{{"project", "a"}, {"service", "project"}, {"resource", "*"}}, {}, {}},
      {{{"project", "a"}, {"service", "run"}, {"resource", "*"}}, {}, {p + "run.readonly"}},
      {{{"project", "a"}, {"service", "gke"}, {"resource", "*"}}, {}, {p + "container.read-only"}},
      {{{"project", "a"}, {"service", "compute"}, {"resource", "1"}}, {}, {p + "compute.readonly"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gcloud_settings_check(c.settings), c.problems) << c.settings;
    EXPECT_EQ(gcloud_service_scopes(c.settings), c.scopes) << c.settings;
  }
}

TEST_F(GcloudSteps, TriggerRunPassesItsEventOnOrSamplesTheNewestLine) {
  // Any non-null input counts as the trigger's event. It must come out equal, without a request to
  // the logs.
  const Json event{{"cloud", "google"}, {"count", 3}};
  EXPECT_EQ(output(run(gcloud_log_trigger_run, settings(), event)), event);
  EXPECT_EQ(logs.calls(), 0U);
  EXPECT_EQ(error(run(gcloud_log_trigger_run, settings())),
            registry::not_retryable("No log line in the last 24 hours matches these settings."));
  logs.line(now - 2 * kDay, "too old");
  logs.line(now - 5'000, "older");
  logs.line(now - 1'000, "newest");
  const Json sample = output(run(gcloud_log_trigger_run, settings()));
  EXPECT_EQ(sample["text"], "newest");
  EXPECT_EQ(sample["count"], 1);
  EXPECT_EQ(sample["firstSeen"], sample["time"]);
  EXPECT_FALSE(sample.contains("kind"));
  // Index 1 is the second request; the first was the empty search above. One line is enough,
  // because the newest comes first.
  EXPECT_EQ(sent_body(1)["pageSize"], 1);
  EXPECT_EQ(sent_body(1)["filter"], "severity>=ERROR AND timestamp>=\"" + core::format_utc_ms(now - kDay) + "\"");
}

TEST_F(GcloudSteps, LogErrorsGroupLinesOfOneKind) {
  auto w = watch(LogMode::Lines, settings());
  // Logged before the first check, so it must never appear. That check makes no request at all,
  // yet it stores a cursor for the next one to start from.
  logs.line(now - 1'000, "before the first check");
  EXPECT_TRUE(poll(*w).empty());
  EXPECT_EQ(logs.calls(), 0U);
  EXPECT_TRUE(host->cursors().contains("gcloud-logs/w1/t1/acct"));
  // The texts differ only in their numbers, 1000 to 1024, and numbers don't separate kinds, so 25
  // lines become one item whose firstSeen is the time of the earliest.
  for (int i = 0; i < 25; ++i) logs.line(now + 1'000 + i, "request " + std::to_string(1000 + i) + " failed");
  now += 60'000;
  auto items = poll(*w);
  ASSERT_EQ(items.size(), 1U);
  EXPECT_EQ(items[0]["count"], 25);
  EXPECT_EQ(items[0]["firstSeen"], core::format_utc_ms(kNow + 1'000));
  now += 60'000;
  EXPECT_TRUE(poll(*w).empty());  // the overlap repeats nothing
}

TEST_F(GcloudSteps, AnEditOfWhatIsWatchedStartsOver) {
  // This watcher is dropped after its first check. What it learnt stays in the host under the key
  // that the edited watcher will also use.
  EXPECT_TRUE(poll(*watch(LogMode::Lines, settings())).empty());
  logs.line(now + 1'000, "a");
  now += 60'000;
  // The same trigger now watching Cloud Run: its first check again, so the line starts no run.
  auto edited = watch(LogMode::Lines, settings({{"service", "run"}}));
  EXPECT_TRUE(poll(*edited).empty());
  // The stored watch text has been replaced by the edited one, which is why line "b" is later
  // measured from the edited watcher's first check and "a" is never reported.
  EXPECT_EQ(cloud_logs::read_log_pos(host->cursors().at(edited->memory_key()))->watch, project + "|run|*");
  logs.line(now + 1'000, "b");
  now += 60'000;
  auto items = poll(*edited);
  ASSERT_EQ(items.size(), 1U);
  EXPECT_EQ(items[0]["text"], "b");
}

TEST_F(GcloudSteps, LogErrorsPassOnTenKindsAndCountTheRest) {
  auto w = watch(LogMode::Lines, settings());
  EXPECT_TRUE(poll(*w).empty());
  // Different words are needed here, since texts that differ only in a number would fall into one
  // kind.
  const char* words[] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf",
                         "hotel", "india", "juliet", "kilo",  "lima",    "mike"};
  for (int i = 0; i < 13; ++i) logs.line(now + 1 + i, std::string(words[i]) + " broke");
  now += 60'000;
  auto items = poll(*w);
  ASSERT_EQ(items.size(), 10U);
  // 13 kinds less the 10 passed on leaves 3, and only the last item says so.
  EXPECT_EQ(items[9]["moreKinds"], 3);
  EXPECT_FALSE(items[8].contains("moreKinds"));
}

TEST_F(GcloudSteps, KindKeysPreferTheErrorGroup) {
  const Json grouped{{"errorGroups", {{{"id", "G7"}}}}, {"textPayload", "anything"}};
  EXPECT_EQ(log_kind_key(grouped), "g:G7");
  const Json a{{"textPayload", "user 123 not found"}, {"resource", {{"type", "k8s_pod"}}}};
  const Json b{{"textPayload", "user 456 not found"}, {"resource", {{"type", "k8s_pod"}}}};
  const Json c{{"textPayload", "user 456 not found"}, {"resource", {{"type", "gce_instance"}}}};
  // The user numbers 123 and 456 don't matter to the key, but the resource type does: the same
  // text from k8s_pod and gce_instance is two kinds.
  EXPECT_EQ(log_kind_key(a), log_kind_key(b));
  EXPECT_NE(log_kind_key(b), log_kind_key(c));
  // "h:" and 16 hex digits make 18 characters.
  EXPECT_EQ(log_kind_key(a).size(), 18U);
}

TEST_F(GcloudSteps, NewKindsLearnTheLastDayAndForgetAfterThirtyDays) {
  // An hour old, so within the day that the first check reads. Its kind is learnt and nothing is
  // reported.
  logs.line(now - 3'600'000, "disk full on 1");
  auto w = watch(LogMode::Kinds, settings());
  EXPECT_TRUE(poll(*w).empty());
  EXPECT_EQ(sent_body(0)["orderBy"], "timestamp desc");
  now += 60'000;
  logs.line(now - 10'000, "disk full on 2");  // known from the first check
  logs.line(now - 9'000, "socket closed 7");
  logs.line(now - 8'000, "socket closed 8");
  auto items = poll(*w);
  // "disk full" is known, so only "socket closed" is new: one item with the text of its first line
  // and a count of both.
  ASSERT_EQ(items.size(), 1U);
  EXPECT_EQ(items[0]["text"], "socket closed 7");
  EXPECT_EQ(items[0]["count"], 2);
  EXPECT_EQ(items[0]["kind"], log_kind_key(Json{{"textPayload", "socket closed 7"},
                                                {"resource", {{"type", "cloud_run_revision"}}}}));

  // A kind last met 29 days ago is old; one met 31 days ago is new again.
  struct Case {
    std::int64_t ago_days;
    std::size_t items;
  };
  for (const Case c : {Case{29, 0}, Case{31, 1}}) {
    // Builds the stored memory by hand, because a kind's age can't be reached by polling alone.
    // The watch text must match what the watcher forms from its settings, or the memory would be
    // dropped and the poll would be a first check with no items.
    cloud_logs::LogPos pos;
    pos.hw = pos.since = now;
    pos.watch = project + "|project|*";
    const std::string key = log_kind_key(Json{{"textPayload", "quota hit"}, {"resource", {{"type", "cloud_run_revision"}}}});
    pos.kinds[key] = now - c.ago_days * kDay;
    // The account differs in each case, which gives each one its own memory key, so the 31-day
    // case doesn't see what the 29-day case stored.
    auto fresh = watch(LogMode::Kinds, settings(), "k" + std::to_string(c.ago_days));
    cloud_logs::save_log_memory(*host, fresh->memory_key(), pos);
    logs.line(now + 1, "quota hit", "q" + std::to_string(c.ago_days));
    now += 60'000;
    EXPECT_EQ(poll(*fresh).size(), c.items) << c.ago_days;
  }
}

TEST_F(GcloudSteps, NewKindsPassOnTenAndRememberTheRest) {
  auto w = watch(LogMode::Kinds, settings());
  EXPECT_TRUE(poll(*w).empty());
  // Twelve kinds that differ in their first letter: ten are passed on and two are not.
  for (int i = 0; i < 12; ++i) logs.line(now + 1 + i, std::string(1, static_cast<char>('a' + i)) + " failed badly");
  now += 60'000;
  EXPECT_EQ(poll(*w).size(), 10U);
  // The same twelve again. An empty result shows that the two kinds left out the first time were
  // remembered along with the others.
  for (int i = 0; i < 12; ++i) logs.line(now + 1 + i, std::string(1, static_cast<char>('a' + i)) + " failed badly");
  now += 60'000;
  EXPECT_TRUE(poll(*w).empty());
}

TEST_F(GcloudSteps, SlowDownHoldsChecksAndFailuresKeepThePosition) {
  auto w = watch(LogMode::Lines, settings());
  EXPECT_TRUE(poll(*w).empty());
  logs.line(now + 1'000, "a");
  const auto stored = host->cursors().at(w->memory_key());
  // Makes the first request to the fake fail. The first check sent none, so it is the second check
  // that meets the 429.
  logs.fail_at = {1};
  logs.failure = engine::ApiError::plain("Quota exceeded", 429);
  now += 60'000;
  auto failed = w->poll(static_cast<std::uint64_t>(now));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "Google Cloud Logging asked Talvick to slow down: Quota exceeded");
  // The cursor is unchanged after the failure, so line "a" is still ahead of the stored position
  // and can be delivered later.
  EXPECT_EQ(host->cursors().at(w->memory_key()), stored);
  // 59 seconds after the 429 the check is still held: it fails, and the call count stays at 1. One
  // second later the full minute is over, and the next poll delivers "a".
  now += 59'000;
  ASSERT_FALSE(w->poll(static_cast<std::uint64_t>(now)));
  EXPECT_EQ(logs.calls(), 1U);
  now += 1'000;
  EXPECT_EQ(poll(*w).size(), 1U);
  auto no_account = watch(LogMode::Lines, settings(), std::nullopt);
  // Without an account the key simply ends after the slash, and a poll stops at the missing
  // account before it reads settings or logs.
  EXPECT_EQ(no_account->memory_key(), "gcloud-logs/w1/t1/");
  EXPECT_EQ(no_account->poll(1).error().message, "No Google account is connected to this trigger.");
}

TEST(GcloudCatalog, ListsItsTypesWithTheirScopes) {
  auto types = gcloud_catalog();
  std::vector<std::string> ids;
  for (const auto& t : types) ids.emplace_back(t.type_id);
  // Compares the order as well as the ids, so a new or moved type in the catalog has to be changed
  // here too.
  EXPECT_EQ(ids, (std::vector<std::string>{"google.cloud", "gcloud.trigger.log_errors", "gcloud.trigger.new_error_kind",
                                           "gcloud.trigger.alert", "gcloud.trigger.health", "gcloud.action.read_logs"}));
  // The deployment trigger is listed apart, with the container triggers.
  types.push_back(cloudrun_deploy_trigger());
  EXPECT_EQ(types.back().category, "containers");
  for (const auto& t : types) {
    if (t.type_id == "cloudrun.trigger.deployed") {
      EXPECT_EQ(t.scopes, (std::vector<std::string_view>{"https://www.googleapis.com/auth/cloud-platform.read-only",
                                                         "https://www.googleapis.com/auth/run.readonly"}));
      continue;
    }
    if (t.type_id == "google.cloud") {
      EXPECT_TRUE(t.scopes.empty());
      continue;
    }
    // Alerts come from Cloud Monitoring; every other step reads logs.
    const std::string_view second = t.type_id == "gcloud.trigger.alert" ? "https://www.googleapis.com/auth/monitoring.read"
                                                                         : "https://www.googleapis.com/auth/logging.read";
    EXPECT_EQ(t.scopes, (std::vector<std::string_view>{"https://www.googleapis.com/auth/cloud-platform.read-only", second}));
    // Only the alert trigger has no optional scopes. The steps that read logs must all list some.
    EXPECT_EQ(t.maybe_scopes.empty(), t.type_id == "gcloud.trigger.alert") << t.type_id;
    EXPECT_TRUE(t.private_by_default);
    EXPECT_TRUE(t.check_fn);
  }
}

}  // namespace
}  // namespace talvick::pipelines::nodes::gcloud
