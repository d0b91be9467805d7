/*
 * Drives the health trigger through fakes of the host, the status calls and Cloud Logging, with
 * the check times passed in, so nothing waits on a clock. Most cases poll a watch several times:
 * its first check only notes what is there, and later ones are compared with the memory kept in
 * the host's cursors under the watch's key. That memory outlives the watch object, so another
 * watch with the same key and host finds it, while a new host starts empty. The last test calls
 * the step's run function and scopes directly, without a watch.
 */
#include "pipelines/nodes/gcloud/health.h"

#include <gtest/gtest.h>

#include "core/local_time.h"
#include "pipelines/engine/host.h"
#include "tests/support/gcloud_status.h"

namespace talvick::pipelines::nodes::gcloud {
namespace {

using core::Json;

constexpr std::int64_t kNow = 1'800'000'000'000;

class GcloudHealth : public ::testing::Test {
 protected:
  GcloudHealth() { status.attach(*host, &logging); }

  // Fills in the project only when the settings have none, so a test can pass a blank one. The key
  // and account are fixed: two watches made here on one host share the memory
  // "gcloud-health/P/N/acct".
  GcloudHealthWatch watch(Json settings) {
    if (!settings.contains("project")) settings["project"] = "acme";
    return GcloudHealthWatch(std::move(settings), "P/N", std::string("acct"), host);
  }
  // For checks that must succeed: an error is recorded as a test failure, then returned as an
  // empty list. Tests that expect an error call w.poll themselves.
  std::vector<Json> poll(GcloudHealthWatch& w, std::int64_t at) {
    auto items = w.poll(static_cast<std::uint64_t>(at));
    EXPECT_TRUE(items) << (items ? "" : items.error().message);
    return items ? *items : std::vector<Json>{};
  }
  // Without a reason this adds a Cloud Run text line; with one, a GKE cluster event whose message
  // is fixed and whose cluster name is the service argument. The running insertId keeps lines with
  // equal text and time distinct.
  void crash(std::int64_t at, std::string text, std::string reason = {}, std::string service = "api") {
    Json e{{"timestamp", core::format_utc_ms(at)},
           {"textPayload", std::move(text)},
           {"insertId", "c" + std::to_string(next++)},
           {"resource", {{"type", "cloud_run_revision"}, {"labels", {{"service_name", service}}}}}};
    if (!reason.empty()) {
      // entry_payload_text takes a string textPayload, even an empty one, before the message in
      // jsonPayload.
      e.erase("textPayload");
      e["jsonPayload"] = {{"reason", reason}, {"message", "Back-off restarting failed container"}};
      e["resource"] = {{"type", "k8s_cluster"}, {"labels", {{"cluster_name", service}}}};
    }
    logging.add(std::move(e));
  }

  std::shared_ptr<engine::TestHost> host = std::make_shared<engine::TestHost>();
  test::FakeGcloudStatus status;
  test::FakeLogging logging;
  int next = 0;
};

// STOPPING, TERMINATED and SUSPENDED count as unhealthy, RUNNING and STAGING as healthy. Items
// mark a change between two checks, not a state, so a repeated status expects an empty list.
TEST_F(GcloudHealth, StatusChangesAcrossChecks) {
  struct Step {
    std::string vm_status;
    std::vector<std::string> states;  // of the items this check passes on
  };
  struct Case {
    bool recovered;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      // The first check only notes; a stop starts one run; staying stopped none; running again one.
      {true, {{"RUNNING", {}}, {"TERMINATED", {"firing"}}, {"TERMINATED", {}}, {"RUNNING", {"resolved"}}}},
      // Without "recovered" the recovery passes nothing on but is remembered: a later stop counts.
      {false, {{"RUNNING", {}}, {"STOPPING", {"firing"}}, {"RUNNING", {}}, {"SUSPENDED", {"firing"}}}},
      // Stopped at the first check: nothing until it runs again.
      {true, {{"TERMINATED", {}}, {"TERMINATED", {}}, {"STAGING", {"resolved"}}}},
  };
  for (const auto& c : cases) {
    // The cases share one memory key, so without a new host the second case would start from the
    // first one's last status.
    host = std::make_shared<engine::TestHost>();
    status.attach(*host, &logging);
    auto w = watch({{"service", "compute"}, {"resource", "*"}, {"recovered", c.recovered}});
    std::int64_t at = kNow;
    for (const auto& step : c.steps) {
      status.vm("1001", "web", "europe-west1-b", step.vm_status);
      const auto items = poll(w, at += 60'000);
      std::vector<std::string> states;
      for (const auto& i : items) states.push_back(i["state"]);
      EXPECT_EQ(states, step.states) << step.vm_status;
      if (!items.empty() && items[0]["state"] == "firing") {
        EXPECT_EQ(items[0]["name"], "VM web is unhealthy");
        EXPECT_EQ(items[0]["severity"], "error");
      }
    }
  }
  EXPECT_EQ(logging.calls(), 0U);  // VMs have no crash logs to read
}

// A resource absent from the last check passes an item on only if it is unhealthy: fresh-bad does,
// fresh-ok does not. One that disappears gives no item and leaves the memory, so the healthy list
// ends up empty.
TEST_F(GcloudHealth, NewResourcesCountDeletedOnesAreForgotten) {
  auto w = watch({{"service", "run"}, {"resource", "*"}});
  status.run_service("europe-west1", "api", "True");
  EXPECT_TRUE(poll(w, kNow).empty());
  status.run_service("europe-west1", "fresh-ok", "True");
  status.run_service("europe-west1", "fresh-bad", "False", "Image not found");
  auto items = poll(w, kNow + 60'000);
  ASSERT_EQ(items.size(), 1U);
  EXPECT_EQ(items[0]["summary"], "Cloud Run service fresh-bad is not ready: Image not found");
  status.services.clear();
  EXPECT_TRUE(poll(w, kNow + 120'000).empty());
  auto memory = cloud_logs::read_health_pos(host->cursors().at(w.memory_key()));
  ASSERT_TRUE(memory);
  EXPECT_TRUE(memory->healthy.empty());
  EXPECT_EQ(w.memory_key(), "gcloud-health/P/N/acct");
}

// Three lines from "api" with the same kind of text become one item with count 3, dated by the
// earliest line. The other two lines come from other resources and stay apart.
TEST_F(GcloudHealth, CrashLinesComeAsGroups) {
  auto w = watch({{"service", "project"}, {"resource", "project"}});
  EXPECT_TRUE(poll(w, kNow).empty());
  for (int i = 0; i < 3; ++i) crash(kNow + 1'000 + i, "Memory limit of 512 MiB exceeded with 530 MiB used.");
  crash(kNow + 5'000, "Container called exit(1).", "", "worker");
  crash(kNow + 6'000, "", "BackOff", "prod");
  auto items = poll(w, kNow + 60'000);
  ASSERT_EQ(items.size(), 3U);
  EXPECT_EQ(items[0]["name"], "api ran out of memory");
  EXPECT_EQ(items[0]["count"], 3);
  EXPECT_EQ(items[0]["kind"], "crash");
  EXPECT_EQ(items[0]["startedAt"], core::format_utc_ms(kNow + 1'000));
  EXPECT_EQ(items[1]["name"], "worker crashed");
  EXPECT_EQ(items[2]["name"], "prod keeps restarting (crash loop)");
  EXPECT_EQ(items[2]["summary"], "Back-off restarting failed container");
  EXPECT_TRUE(poll(w, kNow + 120'000).empty());  // lines already handled

  // Fourteen resources with one line each make fourteen groups, of which crash_items turns the
  // first 10 into items.
  for (int i = 0; i < 14; ++i) crash(kNow + 130'000 + i, "Container called exit(2).", "", "svc" + std::to_string(i));
  EXPECT_EQ(poll(w, kNow + 180'000).size(), 10U);
  EXPECT_TRUE(poll(w, kNow + 240'000).empty());  // the other four don't come again
}

// Compares the exact filter text. Each service's clauses sit in their own parentheses, so the OR
// for "project" cannot mix them. "project" also ignores the resource setting: "prod" appears
// nowhere in its filter.
TEST_F(GcloudHealth, CrashFilterOfEachService) {
  const std::string run =
      R"(resource.type="cloud_run_revision" AND logName="projects/acme/logs/run.googleapis.com%2Fvarlog%2Fsystem")"
      R"( AND ("Container called exit" OR "Memory limit of"))";
  const std::string gke = R"(logName="projects/acme/logs/events" AND jsonPayload.reason=("BackOff" OR "OOMKilling" OR "Evicted"))";
  struct Case {
    Json settings;
    std::string filter;
  };
  const Case cases[] = {
      {{{"service", "run"}, {"resource", "europe-west1/api"}},
       "(" + run + R"( AND resource.labels.service_name="api" AND resource.labels.location="europe-west1"))"},
      {{{"service", "run"}, {"resource", "*"}}, "(" + run + ")"},
      {{{"service", "gke"}, {"resource", "europe-west1/prod"}},
       "(" + gke + R"( AND resource.labels.cluster_name="prod" AND resource.labels.location="europe-west1"))"},
      {{{"service", "gke"}, {"resource", "prod"}}, "(" + gke + R"( AND resource.labels.cluster_name="prod"))"},
      {{{"service", "gke"}, {"resource", R"(x"y)"}}, "(" + gke + R"( AND resource.labels.cluster_name="x\"y"))"},
      {{{"service", "project"}, {"resource", "prod"}}, "(" + run + ") OR (" + gke + ")"},
      {{{"service", "compute"}, {"resource", "*"}}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(crash_log_filter(c.settings, "acme"), c.filter) << c.settings;
}

TEST_F(GcloudHealth, CrashReadingFollowsTheSetting) {
  // Off: nothing is read and the position moves with the checks; a text "false" leaves it on.
  auto off = watch({{"service", "run"}, {"resource", "*"}, {"crashes", false}});
  EXPECT_TRUE(poll(off, kNow).empty());
  crash(kNow + 1'000, "Container called exit(1).");
  EXPECT_TRUE(poll(off, kNow + 3'600'000).empty());
  EXPECT_EQ(logging.calls(), 0U);
  EXPECT_EQ(cloud_logs::read_health_pos(host->cursors().at(off.memory_key()))->logs.hw, kNow + 3'600'000);

  // Built by hand for its own key: under "P/N" it would find the position that the watch above has
  // already moved to kNow + 3'600'000, past both crash lines.
  GcloudHealthWatch on(Json{{"project", "acme"}, {"service", "run"}, {"resource", "*"}, {"crashes", "false"}}, "P/M",
                       std::string("acct"), host);
  EXPECT_TRUE(poll(on, kNow).empty());
  crash(kNow + 2'000, "Container called exit(1).");
  const auto items = poll(on, kNow + 60'000);  // both lines are after the first check: one group
  ASSERT_EQ(items.size(), 1U);
  EXPECT_EQ(items[0]["count"], 2);
  // Two checks but one read: the first check only sets the position and asks for no logs.
  EXPECT_EQ(logging.calls(), 1U);
}

// The status change is seen in the same check whose log read fails. The new status must not be
// remembered then, or the next check would find "False" on both sides and the change would be
// lost.
TEST_F(GcloudHealth, AFailedCrashReadFailsTheCheckAndTheChangesComeNextTime) {
  auto w = watch({{"service", "run"}, {"resource", "*"}});
  status.run_service("europe-west1", "api", "True");
  EXPECT_TRUE(poll(w, kNow).empty());
  status.run_service("europe-west1", "api", "False");
  logging.fail_at = {1};
  auto failed = w.poll(static_cast<std::uint64_t>(kNow + 60'000));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "Google said no");
  auto items = poll(w, kNow + 120'000);
  ASSERT_EQ(items.size(), 1U);
  EXPECT_EQ(items[0]["summary"], "Cloud Run service api is not ready");
}

TEST_F(GcloudHealth, FailuresAndTheSlowDownHold) {
  GcloudHealthWatch none(Json{{"project", "acme"}}, "P/N", std::nullopt, host);
  EXPECT_EQ(none.memory_key(), "gcloud-health/P/N/");
  EXPECT_EQ(none.poll(kNow).error().message, "No Google account is connected to this trigger.");
  auto blank = watch({{"project", " "}, {"service", "run"}});
  EXPECT_EQ(blank.poll(kNow).error().message, "Choose a project in this step's settings.");

  // The wait asked for is kept between one second and one day: 200 ms becomes 1'000 and three days
  // become 86'400'000. With no wait given the hold lasts a minute.
  struct Case {
    std::uint64_t wait_ms;
    std::int64_t held_ms;
  };
  for (const Case c : {Case{200, 1'000}, Case{0, 60'000}, Case{3 * 86'400'000ULL, 86'400'000}}) {
    // The hold belongs to the watch object, not to the stored memory, so a new watch starts each
    // case without the last one's hold.
    auto w = watch({{"service", "run"}, {"resource", "*"}});
    engine::ApiError slow = engine::ApiError::plain("Quota exceeded", 429);
    slow.wait_ms = c.wait_ms;
    if (c.wait_ms) slow.kind = engine::ApiErrorKind::Wait;
    status.failures = {{"/services", slow}};
    const auto first = w.poll(kNow);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().message, "Google Cloud asked Talvick to slow down: Quota exceeded");
    const std::size_t asked = status.requests.size();
    // One millisecond before the end is still held; the check at exactly held_ms goes through.
    EXPECT_FALSE(w.poll(static_cast<std::uint64_t>(kNow + c.held_ms - 1)));
    EXPECT_EQ(status.requests.size(), asked);  // the hold asks nothing
    EXPECT_TRUE(w.poll(static_cast<std::uint64_t>(kNow + c.held_ms)));
  }
}

// Both watches use the same memory key, but the second covers the whole project. Compared with the
// first one's memory, the stopped VM would look like a new unhealthy resource and start a run.
TEST_F(GcloudHealth, AnEditOfWhatIsWatchedStartsOver) {
  status.run_service("europe-west1", "api", "False");
  auto w = watch({{"service", "run"}, {"resource", "*"}});
  EXPECT_TRUE(poll(w, kNow).empty());
  status.vm("1", "web", "europe-west1-b", "TERMINATED");
  GcloudHealthWatch edited(Json{{"project", "acme"}, {"service", "project"}, {"resource", "*"}}, "P/N",
                           std::string("acct"), host);
  EXPECT_TRUE(poll(edited, kNow + 60'000).empty());  // a first check again: the stopped VM was there
}

// With null input the run makes a sample from the current status and prefers an unhealthy
// resource: the cluster in ERROR, not the ready service. Input that is already an event comes back
// unchanged.
TEST(GcloudHealthRun, SamplesPickTheUnhealthyAndPassEventsOn) {
  auto host = std::make_shared<engine::TestHost>();
  test::FakeGcloudStatus status;
  status.attach(*host);
  registry::RunInfo info{"r", "P", "Pipe", "N"};
  std::vector<std::string> hidden;
  registry::StepContext context{std::string("acct"), *host, "N", kNow, info, hidden};
  const Json settings{{"project", "acme"}, {"service", "project"}, {"resource", "*"}};

  auto empty = gcloud_health_run(context, settings, Json());
  ASSERT_TRUE(std::holds_alternative<registry::StepFailed>(empty));
  EXPECT_EQ(std::get<registry::StepFailed>(empty).error.message, "Nothing to watch here: is the resource still there?");

  status.run_service("europe-west1", "api", "True");
  status.cluster("europe-west1", "prod", "ERROR", "Nodes are unreachable");
  auto out = gcloud_health_run(context, settings, Json());
  ASSERT_TRUE(std::holds_alternative<registry::StepOutput>(out));
  EXPECT_EQ(std::get<registry::StepOutput>(out).value["summary"], "GKE cluster prod is error: Nodes are unreachable");

  const Json event{{"kind", "crash"}};
  EXPECT_EQ(std::get<registry::StepOutput>(gcloud_health_run(context, settings, event)).value, event);
  registry::StepContext alone{std::nullopt, *host, "N", kNow, info, hidden};
  EXPECT_EQ(std::get<registry::StepFailed>(gcloud_health_run(alone, settings, Json())).error.message,
            "Connect this step to a Google account's Google Cloud node.");

  const auto blank = gcloud_health_run(context, Json{{"project", " "}, {"service", "run"}}, Json());
  EXPECT_EQ(std::get<registry::StepFailed>(blank).error.message, "Choose a project in this step's settings.");
  EXPECT_FALSE(std::get<registry::StepFailed>(blank).error.retryable);
  // A 503 may pass, so it is retryable; the missing project above is not, since only an edit of
  // the settings helps.
  status.failures = {{"/services", engine::ApiError::plain("Backend error", 503)}};
  const auto busy = gcloud_health_run(context, settings, Json());
  EXPECT_TRUE(std::get<registry::StepFailed>(busy).error.retryable);

  EXPECT_EQ(gcloud_health_scopes(settings).size(), 3U);
  EXPECT_EQ(gcloud_health_scopes(Json{{"service", "gke"}}),
            (std::vector<std::string>{"https://www.googleapis.com/auth/container.read-only"}));
  // The service is matched as written, without trimming, so " run" asks for no scope.
  EXPECT_TRUE(gcloud_health_scopes(Json{{"service", " run"}}).empty());
}

}  // namespace
}  // namespace talvick::pipelines::nodes::gcloud
