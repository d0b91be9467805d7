/*
 * Drives the alert watch and the single-step run against a fake alert service and a test host,
 * with time passed in as plain numbers. Most tests poll a watch at chosen moments, change the
 * fake's alerts in between, and then compare the returned items, the stored position and the
 * requests made. Stored positions outlive a watch object because they sit in the host, so a second
 * watch with the same key carries on from the first one's memory. The last two tests call the free
 * functions without a watch.
 */
#include "pipelines/nodes/gcloud/alerts.h"

#include <gtest/gtest.h>

#include "core/local_time.h"
#include "pipelines/engine/host.h"
#include "tests/support/gcloud_status.h"

namespace talvick::pipelines::nodes::gcloud {
namespace {

using core::Json;

constexpr std::int64_t kNow = 1'800'000'000'000;
constexpr std::int64_t kMinute = 60'000;
constexpr std::int64_t kDay = 86'400'000;

// The host and the fake are built before the constructor body attaches one to the other. A test
// that replaces the host has to attach the fake again.
class GcloudAlerts : public ::testing::Test {
 protected:
  GcloudAlerts() { fake.attach(*host); }
  GcloudAlertWatch watch(Json settings = Json::object()) {
    // Set after the caller's settings, so "acme" wins over a project given there. Tests that need
    // another project build the watch themselves.
    settings["project"] = "acme";
    return GcloudAlertWatch(std::move(settings), "P/N", std::string("acct"), host);
  }
  std::vector<Json> poll(GcloudAlertWatch& w, std::int64_t at) {
    auto items = w.poll(static_cast<std::uint64_t>(at));
    // A failed poll is reported here and then returned as an empty list, so a check for "no items"
    // can't hide an error.
    EXPECT_TRUE(items) << (items ? "" : items.error().message);
    return items ? *items : std::vector<Json>{};
  }
  cloud_logs::AlertPos memory(const GcloudAlertWatch& w) {
    // at() throws if nothing was ever saved under the key, while a stored text that doesn't read
    // gives an empty position.
    return cloud_logs::read_alert_pos(host->cursors().at(w.memory_key())).value_or(cloud_logs::AlertPos{});
  }
  std::vector<std::string> states(const std::vector<Json>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i["state"]);
    return out;
  }
  std::shared_ptr<engine::TestHost> host = std::make_shared<engine::TestHost>();
  test::FakeGcloudStatus fake;
};

TEST_F(GcloudAlerts, TheFirstCheckRemembersWhatIsOpen) {
  fake.alert("acme", "a1", kNow - kDay);
  fake.alert("acme", "a2", kNow - 2 * kDay);
  // Already closed by the first check, so it belongs in neither the open nor the closed memory.
  fake.alert("acme", "a3", kNow - 3 * kDay, kNow - kDay);
  // Eight days old, one more than the first window covers, so it is left out of the memory though
  // it is still open.
  fake.alert("acme", "old", kNow - 8 * kDay);
  auto w = watch();
  EXPECT_TRUE(poll(w, kNow).empty());
  const auto m = memory(w);
  EXPECT_EQ(m.at, kNow);
  EXPECT_EQ(m.open, (std::map<std::string, std::int64_t>{{"projects/acme/alerts/a1", kNow - kDay},
                                                         {"projects/acme/alerts/a2", kNow - 2 * kDay}}));
  EXPECT_TRUE(m.closed.empty());
  // The key joins the watch kind, the trigger key and the account. The project isn't part of it,
  // which is why the stored position names its project.
  EXPECT_EQ(w.memory_key(), "gcloud-alerts/P/N/acct");
  EXPECT_EQ(fake.requests[0].path, "https://monitoring.googleapis.com/v3/projects/acme/alerts");
  EXPECT_EQ(fake.requests[0].query, (engine::Pairs{{"orderBy", "openTime desc"}, {"pageSize", "100"}}));
}

TEST_F(GcloudAlerts, OpeningsAndResolutionsByTheWhenSetting) {
  struct Case {
    std::string when;
    std::vector<std::string> between;   // an alert opens and closes between two checks
    std::vector<std::string> followed;  // a remembered old alert found closed by its fetch
  };
  // The empty setting behaves like "both". With "firing", the quick alert still yields one item,
  // as its opening, and the long one yields none because its opening was known from the first
  // check.
  const Case cases[] = {{"both", {"resolved"}, {"resolved"}}, {"firing", {"firing"}, {}}, {"", {"resolved"}, {"resolved"}}};
  for (const auto& c : cases) {
    // A fresh host per case clears the stored position; otherwise the first poll of the next case
    // would not be a first check.
    host = std::make_shared<engine::TestHost>();
    fake.attach(*host);
    fake.alerts.clear();
    fake.alert("acme", "long", kNow - 3 * kDay);
    auto w = watch({{"when", c.when}});
    EXPECT_TRUE(poll(w, kNow).empty());
    fake.alert("acme", "quick", kNow + kMinute, kNow + 2 * kMinute);
    EXPECT_EQ(states(poll(w, kNow + 5 * kMinute)), c.between) << c.when;
    // This poll's window starts at kNow - 5 min, so the quick alert, opened at kNow + 1 min, is
    // listed again as closed. Its entry in the closed memory keeps it from starting a second run.
    EXPECT_TRUE(poll(w, kNow + 6 * kMinute).empty()) << "the same closing is handled once";

    fake.alert("acme", "long", kNow - 3 * kDay, kNow + 7 * kMinute);
    // The two earlier polls fetched this alert as well, since it opened three days before their
    // windows, so the count is compared with its value just before.
    const std::size_t before = fake.calls("/alerts/long");
    EXPECT_EQ(states(poll(w, kNow + 8 * kMinute)), c.followed) << c.when;
    EXPECT_EQ(fake.calls("/alerts/long"), before + 1);
    const auto m = memory(w);
    EXPECT_TRUE(m.open.empty());
    // The closing is recorded under "firing" too, though it gave no item there.
    EXPECT_TRUE(m.closed.contains("projects/acme/alerts/long"));
  }
}

TEST_F(GcloudAlerts, RememberedAlertsStartNothingTwice) {
  auto w = watch({{"minSeverity", "ERROR"}});
  EXPECT_TRUE(poll(w, kNow).empty());
  fake.alert("acme", "warn", kNow + kMinute, std::nullopt, "Disk", "WARNING");
  fake.alert("acme", "err", kNow + kMinute, std::nullopt, "Errors", "ERROR");
  auto items = poll(w, kNow + 2 * kMinute);
  ASSERT_EQ(items.size(), 1U);
  EXPECT_EQ(items[0]["name"], "Errors");
  EXPECT_EQ(memory(w).open.size(), 2U);  // the warning is remembered though filtered out
  // The same key without the severity filter: the warning now matches, but it is already
  // remembered, so it starts nothing.
  auto cleared = GcloudAlertWatch(Json{{"project", "acme"}}, "P/N", std::string("acct"), host);
  EXPECT_TRUE(poll(cleared, kNow + 3 * kMinute).empty());
}

TEST_F(GcloudAlerts, FollowUpsOf404AndOtherFailures) {
  // Both opened three days ago, so the second check can reach them through follow-up fetches
  // alone, not through its ten-minute overlap.
  fake.alert("acme", "gone", kNow - 3 * kDay);
  fake.alert("acme", "flaky", kNow - 3 * kDay);
  auto w = watch();
  EXPECT_TRUE(poll(w, kNow).empty());
  std::erase_if(fake.alerts, [](const Json& a) { return a["name"] == "projects/acme/alerts/gone"; });
  // Follow-ups run in name order, so "flaky" fails before "gone" is asked for, and the missing
  // alert stays remembered until the next poll.
  fake.failures = {{"/alerts/flaky", engine::ApiError::plain("Backend error", 500)}};
  auto failed = w.poll(static_cast<std::uint64_t>(kNow + kMinute));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "Backend error");
  EXPECT_EQ(memory(w).open.size(), 2U);  // nothing saved
  EXPECT_TRUE(poll(w, kNow + 2 * kMinute).empty());
  // The retry finds "flaky" still open and keeps it, and drops "gone" on its 404. Neither outcome
  // makes an item.
  EXPECT_EQ(memory(w).open, (std::map<std::string, std::int64_t>{{"projects/acme/alerts/flaky", kNow - 3 * kDay}}));
}

TEST_F(GcloudAlerts, OnlyPlainAlertNamesAreFollowedUp) {
  // The rejected rows cover parent segments, an extra path level, a wrong collection, an empty
  // project or id, a query and a foreign prefix.
  const std::pair<std::string_view, bool> names[] = {
      {"projects/acme/alerts/0.nqkq5d2f8brx", true},
      {"projects/example.com%3Aacme/alerts/a_1-B", true},
      {"projects/acme/alerts/../../../v1/x", false},
      {"projects/acme/alerts/a/b", false},
      {"projects/../alerts/a", false},
      {"projects/acme/incidents/a", false},
      {"projects//alerts/a", false},
      {"projects/acme/alerts/", false},
      {"projects/acme/alerts/a?x=1", false},
      {"https://evil.example/alerts/a", false},
  };
  for (const auto& [name, ok] : names) EXPECT_EQ(is_alert_name(name), ok) << name;

  // The odd name is planted directly in the stored position, as if an earlier check had remembered
  // it. It must be dropped without a request of its own.
  host->save_trigger_position("gcloud-alerts/P/N/acct",
                              R"({"at":1800000000000,"open":{"projects/acme/alerts/../../x":1},"closed":{},"watch":"acme"})");
  auto w = watch();
  EXPECT_TRUE(poll(w, kNow + kMinute).empty());
  EXPECT_EQ(fake.requests.size(), 1U);  // the listing only
  EXPECT_TRUE(memory(w).open.empty());
}

TEST_F(GcloudAlerts, TwentyItemsAtMostAndPagesOfTheListing) {
  auto w = watch();
  EXPECT_TRUE(poll(w, kNow).empty());
  // The added milliseconds give distinct opening times, which fixes the newest-first order.
  for (int i = 0; i < 25; ++i) fake.alert("acme", "n" + std::to_string(i), kNow + kMinute + i);
  EXPECT_EQ(poll(w, kNow + 2 * kMinute).size(), 20U);
  EXPECT_TRUE(poll(w, kNow + 3 * kMinute).empty());  // the other five never start one
  EXPECT_EQ(memory(w).open.size(), 25U);

  // 600 recent alerts: five pages are read, a sixth never.
  for (int i = 0; i < 600; ++i) fake.alert("acme", "m" + std::to_string(i), kNow + 4 * kMinute + i);
  fake.requests.clear();
  (void)poll(w, kNow + 5 * kMinute);
  // The five pages hold the 500 newest "m" alerts, so none of the 25 remembered "n" alerts is
  // seen. The follow-up limit then lets 20 of them be fetched, which with the five pages makes 25
  // requests.
  EXPECT_EQ(fake.calls("/alerts/n"), 20U);  // twenty of the remembered ones, out of the window now
  EXPECT_EQ(fake.requests.size(), 25U);      // and five pages
  EXPECT_EQ(fake.requests[1].query.back(), (std::pair<std::string, std::string>{"pageToken", "100"}));
}

TEST_F(GcloudAlerts, MemoryThatDoesntReadIsAFirstCheck) {
  // The position is valid JSON but isn't accepted as one, so the poll must take the first-check
  // path and remember a1 without reporting it.
  host->save_trigger_position("gcloud-alerts/P/N/acct", R"({"at":1.5,"open":{}})");
  fake.alert("acme", "a1", kNow - kMinute);
  auto w = watch();
  EXPECT_TRUE(poll(w, kNow).empty());
  EXPECT_EQ(memory(w).open.size(), 1U);
  // Another project: a first check again, so its open alerts start nothing.
  fake.alert("other", "b1", kNow + kMinute);
  // This watch finds the "acme" position under the same key. Had it been kept, b1 would be a new
  // opening and start a run.
  GcloudAlertWatch moved(Json{{"project", "other"}}, "P/N", std::string("acct"), host);
  EXPECT_TRUE(poll(moved, kNow + 2 * kMinute).empty());
}

TEST_F(GcloudAlerts, SlowDownWaits) {
  struct Case {
    std::uint64_t wait_ms;
    std::int64_t held_ms;
  };
  // A wait of 200 ms is raised to one second, a missing wait becomes one minute, and three days
  // are cut to one day.
  for (const Case c : {Case{200, 1'000}, Case{0, 60'000}, Case{3 * 86'400'000ULL, 86'400'000}}) {
    auto w = watch();
    engine::ApiError slow = engine::ApiError::plain("Quota exceeded", 429);
    slow.wait_ms = c.wait_ms;
    if (c.wait_ms) slow.kind = engine::ApiErrorKind::Wait;
    fake.failures = {{"/alerts", slow}};
    const auto first = w.poll(kNow);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().message, "Cloud Monitoring asked Talvick to slow down: Quota exceeded");
    // One millisecond before the hold ends the poll still fails; at the exact end it goes through.
    EXPECT_FALSE(w.poll(static_cast<std::uint64_t>(kNow + c.held_ms - 1)));
    EXPECT_TRUE(w.poll(static_cast<std::uint64_t>(kNow + c.held_ms)));
  }
}

TEST(GcloudAlertItem, MembersFiltersAndLinks) {
  const Json alert{{"name", "projects/acme/alerts/0.abc"},
                   {"state", "CLOSED"},
                   {"openTime", "2027-01-15T08:00:00Z"},
                   {"closeTime", "2027-01-15T08:30:00Z"},
                   {"policy", {{"displayName", "High disk usage"}, {"severity", "WARNING"}}},
                   {"metric", {{"type", "compute.googleapis.com/disk"}}},
                   {"resource", {{"type", "gce_instance"}, {"labels", {{"zone", "z"}, {"instance_id", "17"}}}}},
                   {"log", {{"extractedLabels", {{"env", "prod"}}}}}};
  // The zone label comes first in the alert but isn't one of the labels looked for, so the
  // resource is the instance id "17".
  const Json item = alert_item("acme", alert);
  EXPECT_EQ(item, (Json{{"cloud", "google"},
                        {"where", "acme"},
                        {"name", "High disk usage"},
                        {"state", "resolved"},
                        {"severity", "warning"},
                        {"resource", "17"},
                        {"startedAt", "2027-01-15T08:00:00Z"},
                        {"closedAt", "2027-01-15T08:30:00Z"},
                        {"summary", "High disk usage: compute.googleapis.com/disk on 17"},
                        {"labels", {{"env", "prod"}}},
                        {"link", "https://console.cloud.google.com/monitoring/alerting/alerts/0.abc?project=acme"}}));
  // A name without a slash serves whole as the id, and its space is escaped in the link. The
  // display name is present but empty, so "Alert" doesn't replace it.
  const Json bare = alert_item("acme", Json{{"name", "plain id"}, {"policy", {{"displayName", ""}}}});
  EXPECT_EQ(bare["name"], "");
  EXPECT_EQ(bare["summary"], "");
  EXPECT_EQ(bare["link"], "https://console.cloud.google.com/monitoring/alerting/alerts/plain%20id?project=acme");
  EXPECT_EQ(alert_item("acme", Json::object())["name"], "Alert");
  EXPECT_EQ(alert_item("acme", Json{{"resource", {{"type", "gce_instance"}}}})["resource"], "gce_instance");

  struct Case {
    Json settings;
    bool matches;
  };
  const Case cases[] = {
      {Json::object(), true},
      {{{"minSeverity", "WARNING"}}, true},
      {{{"minSeverity", "ERROR"}}, false},
      {{{"policyContains", "  Disk "}}, true},
      {{{"policyContains", "memory"}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(alert_matches_settings(c.settings, alert), c.matches) << c.settings;
  EXPECT_TRUE(alert_matches_settings(Json::object(), Json{{"policy", Json::object()}}));
  // A policy without a severity has level 0, below WARNING at 1. Without a minimum, as in the line
  // above, the same alert passes.
  EXPECT_FALSE(alert_matches_settings(Json{{"minSeverity", "WARNING"}}, Json{{"policy", Json::object()}}));
  EXPECT_EQ(gcloud_alert_check(Json{{"project", " "}}), (std::vector<std::string>{"Choose a project"}));
  EXPECT_TRUE(gcloud_alert_check(Json{{"project", "acme"}}).empty());
}

TEST(GcloudAlertRun, SamplesTheFirstMatchingAlert) {
  auto host = std::make_shared<engine::TestHost>();
  test::FakeGcloudStatus fake;
  fake.attach(*host);
  registry::RunInfo info{"r", "P", "Pipe", "N"};
  std::vector<std::string> hidden;
  registry::StepContext context{std::string("acct"), *host, "N", kNow, info, hidden};
  const Json settings{{"project", "acme"}, {"policyContains", "latency"}};
  auto none = gcloud_alert_run(context, settings, Json());
  ASSERT_TRUE(std::holds_alternative<registry::StepFailed>(none));
  EXPECT_EQ(std::get<registry::StepFailed>(none).error.message, "No alert in this project matches these settings.");
  fake.alert("acme", "a", kNow, std::nullopt, "Errors");
  // Older than the alert "Errors", which the filter rejects, so the run must look past the newest
  // alert. "latency" also has to match the capital L.
  fake.alert("acme", "b", kNow - kMinute, std::nullopt, "Latency high");
  auto out = gcloud_alert_run(context, settings, Json());
  ASSERT_TRUE(std::holds_alternative<registry::StepOutput>(out));
  EXPECT_EQ(std::get<registry::StepOutput>(out).value["name"], "Latency high");
  // An existing input comes back untouched, without being replaced by the matching alert.
  EXPECT_EQ(std::get<registry::StepOutput>(gcloud_alert_run(context, settings, Json(1))).value, Json(1));
  const auto blank = gcloud_alert_run(context, Json{{"project", ""}}, Json());
  EXPECT_EQ(std::get<registry::StepFailed>(blank).error.message, "Choose a project in this step's settings.");
  EXPECT_FALSE(std::get<registry::StepFailed>(blank).error.retryable);
  fake.failures = {{"/alerts", engine::ApiError::plain("Quota exceeded", 429)}};
  // A rate limit may pass, so this failure can be retried, unlike the blank project above.
  EXPECT_TRUE(std::get<registry::StepFailed>(gcloud_alert_run(context, settings, Json())).error.retryable);
}

}  // namespace
}  // namespace talvick::pipelines::nodes::gcloud
