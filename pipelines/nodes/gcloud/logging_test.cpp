/*
 * Checks the Logging helpers: tables of settings and entries against the filters, items and labels
 * made from them, then reads through a fake Logging service attached to a TestHost. Times are
 * passed in as offsets from kNow, so window edges are hit to the millisecond. The read budget is
 * process-wide and outlives a test, so tests that count against it use project names of their own.
 * In the NewLines tests a read moves the LogPos it is given, and the next read goes on from there.
 */
#include "pipelines/nodes/gcloud/logging.h"

#include <gtest/gtest.h>

#include "core/local_time.h"
#include "tests/support/gcloud_logging.h"

namespace talvick::pipelines::nodes::gcloud {
namespace {

using core::Json;

constexpr std::int64_t kNow = 1'800'000'000'000;

TEST(GcloudLogging, ProjectSettingIsTrimmedAndNeeded) {
  EXPECT_EQ(gcloud_project_setting(Json{{"project", " acme-prod "}}).value(), "acme-prod");
  for (const Json& s : {Json{{"project", "   "}}, Json::object(), Json{{"project", 7}}}) {
    auto r = gcloud_project_setting(s);
    ASSERT_FALSE(r) << s;
    EXPECT_EQ(r.error().message, "Choose a project in this step's settings.");
    EXPECT_EQ(r.error().status, 0);
  }
}

// Shows why the order matters: with quotes escaped first, doubling the backslashes would also
// double the one just added, and the quote after it would end the string early.
TEST(GcloudLogging, QuotingEscapesBackslashesThenQuotes) {
  EXPECT_EQ(quote_filter_text("a\"\\"), "\"a\\\"\\\\\"");
  EXPECT_EQ(quote_filter_text(""), "\"\"");
}

// `/api` has an empty location and gives the name clause alone; the unknown service `Run` gives
// none, not even for its resource. The fallback level steps in for a missing or empty severity,
// but not for `warning` or `FATAL`, which add no level clause.
TEST(GcloudLogging, FiltersFollowTheSettings) {
  struct Case {
    Json settings;
    std::string_view fallback;
    std::string filter;
  };
  const Case cases[] = {
      {{{"service", "project"}, {"severity", "WARNING"}, {"contains", "  timeout "}}, "DEFAULT",
       R"(severity>=WARNING AND "timeout")"},
      {{{"service", "run"}, {"resource", "europe-west1/api"}}, "DEFAULT",
       R"(resource.type="cloud_run_revision" AND resource.labels.service_name="api" AND resource.labels.location="europe-west1")"},
      {{{"service", "gke"}, {"resource", "*"}}, "DEFAULT",
       R"(resource.type=("k8s_container" OR "k8s_pod" OR "k8s_node" OR "k8s_cluster"))"},
      {{{"service", "gke"}, {"resource", "prod"}}, "DEFAULT",
       R"(resource.type=("k8s_container" OR "k8s_pod" OR "k8s_node" OR "k8s_cluster") AND resource.labels.cluster_name="prod")"},
      {{{"service", "run"}, {"resource", "/api"}}, "DEFAULT",
       R"(resource.type="cloud_run_revision" AND resource.labels.service_name="api")"},
      {{{"service", "compute"}, {"resource", "123"}}, "DEFAULT",
       R"(resource.type="gce_instance" AND resource.labels.instance_id="123")"},
      {{{"service", "Run"}, {"resource", "x"}}, "DEFAULT", ""},
      {{{"severity", "DEFAULT"}}, "ERROR", ""},
      {{{"severity", "warning"}}, "ERROR", ""},
      {{{"severity", "FATAL"}}, "ERROR", ""},
      {{{"severity", ""}}, "ERROR", "severity>=ERROR"},
      {Json::object(), "ERROR", "severity>=ERROR"},
      // A hostile text stays one quoted string.
      {{{"contains", R"(x" OR severity>="DEBUG\)"}}, "DEFAULT", R"("x\" OR severity>=\"DEBUG\\")"},
  };
  for (const auto& c : cases) EXPECT_EQ(build_log_filter(c.settings, c.fallback), c.filter) << c.settings;
}

TEST(GcloudLogging, TimeFloorJoinsTheFilter) {
  EXPECT_EQ(log_filter_since("", 0), R"(timestamp>="1970-01-01T00:00:00.000Z")");
  EXPECT_EQ(log_filter_since("severity>=ERROR", 1'500), R"(severity>=ERROR AND timestamp>="1970-01-01T00:00:01.500Z")");
}

// Reads at kNow to kNow + 29 fill the budget. At kNow + 60'000 the first drops out and frees one
// slot, while the read at kNow + 1 is 59'999 ms old and still counts. The refused tries in between
// must not be recorded, or they would hold slots themselves and the read at kNow + 60'000 would
// fail.
TEST(GcloudLogging, BudgetAllowsThirtyReadsAMinutePerProject) {
  for (int i = 0; i < 30; ++i) EXPECT_TRUE(allow_log_read("budget-a", kNow + i)) << i;
  EXPECT_FALSE(allow_log_read("budget-a", kNow + 100));
  EXPECT_TRUE(allow_log_read("budget-b", kNow + 100));
  EXPECT_FALSE(allow_log_read("budget-a", kNow + 59'999));
  EXPECT_TRUE(allow_log_read("budget-a", kNow + 60'000));   // the oldest one has aged out
  EXPECT_FALSE(allow_log_read("budget-a", kNow + 60'000));  // and only it
  // A clock that went back counts the later reads as just made.
  EXPECT_FALSE(allow_log_read("budget-a", kNow - 5'000));
}

TEST(GcloudLogging, ItemsTakeWhatEntriesHold) {
  struct Case {
    Json entry;
    std::string resource;
    std::string text;
  };
  const std::string long_text(2500, 'x');
  // `msg` wins over `err`, and a jsonPayload with no message field comes out as compact JSON. A
  // VM's name label wins over its numeric id, and a pod without a cluster label keeps the empty
  // brackets.
  const Case cases[] = {
      {{{"protoPayload", {{"status", {{"message", " denied "}}}}}}, "", "denied"},
      {{{"jsonPayload", {{"a", 1}}}}, "", R"({"a":1})"},
      {{{"jsonPayload", {{"err", "boom"}, {"msg", " first "}}}}, "", "first"},
      {{{"textPayload", long_text}}, "", std::string(2000, 'x') + "…"},
      {{{"resource", {{"type", "k8s_container"}, {"labels", {{"pod_name", "web-7"}, {"container_name", "app"}, {"cluster_name", "prod"}}}}}},
       "web-7/app (prod)", ""},
      {{{"resource", {{"type", "k8s_pod"}, {"labels", {{"pod_name", "web-1"}}}}}}, "web-1 ()", ""},
      {{{"resource", {{"type", "gce_instance"}, {"labels", {{"instance_id", "42"}}}}}}, "42", ""},
      {{{"resource", {{"type", "gce_instance"}, {"labels", {{"instance_id", "42"}}}}},
        {"labels", {{"compute.googleapis.com/resource_name", "web-1"}}}},
       "web-1", ""},
      {{{"resource", {{"type", "bigquery_dataset"}}}}, "bigquery_dataset", ""},
  };
  for (const auto& c : cases) {
    const Json item = log_entry_item("p1", c.entry);
    EXPECT_EQ(item["resource"], c.resource) << c.entry;
    EXPECT_EQ(item["text"], c.text) << c.entry;
  }
  const Json bare = log_entry_item("p1", Json::object());
  EXPECT_TRUE(bare["log"].is_null());
  EXPECT_TRUE(bare["insertId"].is_null());
  EXPECT_TRUE(bare["errorGroup"].is_null());
  EXPECT_EQ(bare["labels"], Json::object());
  EXPECT_EQ(bare["severity"], "DEFAULT");
  // The log name is what follows /logs/, with %2F decoded. In the link the query, the timestamp's
  // colons and the blank in `p 1` are percent-encoded.
  const Json full = log_entry_item(
      "p 1", {{"logName", "projects/p1/logs/cloudaudit.googleapis.com%2Factivity"},
              {"insertId", "a1"},
              {"timestamp", "2026-10-27T11:30:00Z"},
              {"errorGroups", {{{"id", "G1"}}}}});
  EXPECT_EQ(full["log"], "cloudaudit.googleapis.com/activity");
  EXPECT_EQ(full["errorGroup"], "G1");
  EXPECT_EQ(full["link"], "https://console.cloud.google.com/logs/query;query=insertId%3D%22a1%22;cursorTimestamp="
                          "2026-10-27T11%3A30%3A00Z?project=p%201");
}

// `*` wins even when a resourceName is set. For a single resource the name is preferred and the id
// steps in without one.
TEST(GcloudLogging, LabelsNameWhatIsWatched) {
  struct Case {
    Json settings;
    std::string label;
  };
  const Case cases[] = {
      {{{"service", "run"}, {"resource", "*"}, {"resourceName", "x"}}, "all Cloud Run services"},
      {{{"service", "compute"}, {"resource", "42"}, {"resourceName", "web-1"}}, "VM web-1"},
      {{{"service", "gke"}, {"resource", "eu/prod"}}, "GKE cluster eu/prod"},
      {{{"service", "project"}}, "everything"},
      {{{"service", 3}}, "everything"},
      {{{"service", "sql"}, {"resource", "db"}}, "sql db"},
  };
  for (const auto& c : cases) EXPECT_EQ(watched_resource_label(c.settings), c.label) << c.settings;
}

// Three lines at a page size of 2 leave one over, hence the token. A first page sends no pageToken
// key at all.
TEST(GcloudLogging, ListSendsOneEntriesListCall) {
  engine::TestHost host;
  test::FakeLogging logs;
  logs.attach(host);
  for (int i = 0; i < 3; ++i) logs.line(kNow + i, "x");
  auto page = list_log_entries(host, "acct", "acme/prod", "severity>=ERROR", true, 2, std::nullopt);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->entries.size(), 2U);
  EXPECT_EQ(page->next_token, "2");
  const auto& r = logs.requests.at(0);
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "https://logging.googleapis.com/v2/entries:list");
  EXPECT_EQ(std::get<engine::JsonBody>(r.body).value,
            (Json{{"resourceNames", {"projects/acme/prod"}}, {"filter", "severity>=ERROR"},
                  {"orderBy", "timestamp desc"}, {"pageSize", 2}}));
}

// Reads against a remembered position: the overlap, `seen`, full pages and the cut read.
class NewLines : public ::testing::Test {
 protected:
  NewLines() { logs.attach(host); }
  std::expected<std::vector<Json>, engine::ApiError> read(cloud_logs::LogPos& pos, std::int64_t now) {
    return read_new_log_lines(host, "acct", project, "", pos, now);
  }
  engine::TestHost host;
  test::FakeLogging logs;
  // The running test's name, so that reads made by other tests at nearly the same times don't use
  // up this one's budget.
  std::string project = ::testing::UnitTest::GetInstance()->current_test_info()->name();
};

// `a` must not come back in the second read. A read that reached the end moves hw to its own time,
// kNow + 60'000, not to the last line's kNow + 1'000.
TEST_F(NewLines, TheOverlapPassesNothingOnTwice) {
  cloud_logs::LogPos pos;
  pos.hw = pos.since = kNow;
  logs.line(kNow + 1'000, "a");
  auto first = read(pos, kNow + 60'000);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 1U);
  EXPECT_FALSE(pos.partial);
  EXPECT_EQ(pos.hw, kNow + 60'000);
  logs.line(kNow + 61'000, "b");
  auto second = read(pos, kNow + 120'000);
  ASSERT_TRUE(second);
  ASSERT_EQ(second->size(), 1U);
  EXPECT_EQ((*second)[0]["textPayload"], "b");
}

TEST_F(NewLines, LinesBeforeSinceAreNotedButNotPassedOn) {
  cloud_logs::LogPos pos;
  pos.hw = pos.since = kNow;
  logs.line(kNow - 1'000, "old");
  auto read1 = read(pos, kNow + 1'000);
  ASSERT_TRUE(read1);
  EXPECT_TRUE(read1->empty());
  EXPECT_EQ(pos.seen.size(), 1U);
}

// Two equal lines in the same millisecond get the same id and so count as one.
TEST_F(NewLines, EntriesWithoutIdsAreKnownByTimeAndText) {
  cloud_logs::LogPos pos;
  pos.hw = pos.since = kNow;
  for (int i = 0; i < 2; ++i)
    logs.add(Json{{"timestamp", core::format_utc_ms(kNow + 5)}, {"textPayload", "same"}});
  auto lines = read(pos, kNow + 1'000);
  ASSERT_TRUE(lines);
  EXPECT_EQ(lines->size(), 1U);
}

// The lines lie 1 ms apart. The first read spends its 5 pages on 1000 of them, 200 a page, and
// leaves hw at the last one taken, kNow + 1000, since a later hw would skip the rest. The second
// must go on from there: starting over at kNow + 1 would fill its pages with the same 1000 lines.
TEST_F(NewLines, AFullListingIsReadOverLaterChecks) {
  cloud_logs::LogPos pos;
  pos.hw = pos.since = kNow;
  for (int i = 0; i < 1500; ++i) logs.line(kNow + 1 + i, "line");
  auto first = read(pos, kNow + 10'000);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 1000U);
  EXPECT_TRUE(pos.partial);
  EXPECT_EQ(pos.hw, kNow + 1000);
  EXPECT_EQ(logs.calls(), 5U);
  auto second = read(pos, kNow + 20'000);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->size(), 500U);
  EXPECT_FALSE(pos.partial);
  EXPECT_EQ(pos.hw, kNow + 20'000);
}

// 500 lines make three pages and the last one fails. The lines of the first two are dropped with
// it, so moving the position would lose them.
TEST_F(NewLines, AFailedPageLeavesThePositionAsItWas) {
  cloud_logs::LogPos pos;
  pos.hw = pos.since = kNow;
  for (int i = 0; i < 500; ++i) logs.line(kNow + 1 + i, "line");
  logs.fail_at = {3};
  const cloud_logs::LogPos before = pos;
  auto lines = read(pos, kNow + 10'000);
  ASSERT_FALSE(lines);
  EXPECT_EQ(lines.error().message, "Google said no");
  EXPECT_EQ(pos, before);
}

// A refusal is no error: the result is empty, `partial` tells that the listing wasn't finished,
// and hw stays at kNow so that a later read can still find `a`.
TEST_F(NewLines, ARefusedBudgetCutsTheReadShort) {
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(allow_log_read(project, kNow));
  cloud_logs::LogPos pos;
  pos.hw = pos.since = kNow;
  logs.line(kNow + 1, "a");
  auto lines = read(pos, kNow + 1'000);
  ASSERT_TRUE(lines);
  EXPECT_TRUE(lines->empty());
  EXPECT_TRUE(pos.partial);
  EXPECT_EQ(pos.hw, kNow);
  EXPECT_EQ(logs.calls(), 0U);
}

}  // namespace
}  // namespace talvick::pipelines::nodes::gcloud
