// The Google Cloud log steps through the real accounts service: a signed-in Google account whose
// token our Google fake issued, and Cloud Logging played by a TLS server of the run's CA under
// its own host name that checks every request's bearer.
#include <gtest/gtest.h>

#include "core/endpoints.h"
#include "core/local_time.h"
#include "pipelines/nodes/gcloud/steps.h"
#include "tests/support/gcloud_logging.h"
#include "tests/support/google_peer.h"

namespace talvick::pipelines::nodes::gcloud {
namespace {

using core::Json;

constexpr std::int64_t kNow = static_cast<std::int64_t>(test::GoogleAccounts::kNow);

// Members are built in the order they are declared and destroyed in reverse. `ca` comes first
// because the other two servers take it, and `logging` comes after `accounts` because its callback
// asks `accounts` for the current token.
class GcloudPeers : public ::testing::Test {
 protected:
  // The endpoints are copied, pointed at the logging server and then put in place as a whole.
  // `ADD_FAILURE` reports a fake that didn't start, as googletest's `ASSERT_` macros can't be used
  // in a constructor.
  GcloudPeers() {
    core::Endpoints e = *core::endpoints();
    logging.point(e, ca);
    core::set_endpoints(std::move(e));
    accounts.connect(*host);
    if (!accounts.fake().ready()) ADD_FAILURE() << "the Google fake didn't start";
  }
  // Runs after each test body, so a request the logging server counted as bad fails the test even
  // when its answer looked right.
  ~GcloudPeers() override { EXPECT_EQ(logging.bad_requests(), 0); }

  Json settings() const {
    return Json{{"project", project}, {"service", "run"}, {"resource", "europe-west1/api"}, {"resourceName", "api"}};
  }
  // A failed poll is recorded here and comes back as an empty list, so a caller that expects no
  // items still sees the test fail.
  std::vector<Json> poll(GcloudLogWatch& w, std::int64_t at) {
    auto items = w.poll(static_cast<std::uint64_t>(at));
    EXPECT_TRUE(items) << (items ? "" : items.error().message);
    return items ? *items : std::vector<Json>{};
  }

  test::TestCa ca;
  test::GoogleAccounts accounts{ca, {"https://www.googleapis.com/auth/cloud-platform.read-only",
                                     "https://www.googleapis.com/auth/logging.read",
                                     "https://www.googleapis.com/auth/run.readonly"}};
  test::LoggingPeer logging{ca, [this] { return accounts.access_token(); }};
  std::shared_ptr<engine::TestHost> host = std::make_shared<engine::TestHost>();
  // The running test's name serves as the project, which keeps the tests' projects apart.
  std::string project = ::testing::UnitTest::GetInstance()->current_test_info()->name();
};

TEST_F(GcloudPeers, ReadRecentLogsOverTls) {
  logging.store().line(kNow - 120'000, "first");
  logging.store().line(kNow - 60'000, "second");
  registry::RunInfo info{"r", "P", "Pipe", "N"};
  std::vector<std::string> hidden;
  registry::StepContext context{std::string(test::GoogleAccounts::kAccount), *host, "N", kNow, info, hidden};
  auto out = gcloud_read_logs_run(context, settings(), Json());
  auto* ok = std::get_if<registry::StepOutput>(&out);
  ASSERT_TRUE(ok) << std::get<registry::StepFailed>(out).error.message;
  EXPECT_EQ(ok->value["count"], 2);
  EXPECT_EQ(ok->value["resource"], "Cloud Run service api");
  EXPECT_EQ(ok->value["entries"][0]["text"], "first");
  const auto sent = logging.requests();
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(Json::parse(sent[0].body)["resourceNames"], Json::array({"projects/" + project}));

  // The first run took one request, so number 2 is the one the next run sends. Its 403 must come
  // back as a failure that isn't retried.
  logging.store().fail_at = {2};
  logging.store().failure = engine::ApiError::plain("Permission denied on the project", 403);
  auto refused = gcloud_read_logs_run(context, settings(), Json());
  auto* failed = std::get_if<registry::StepFailed>(&refused);
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->error.retryable);
}

TEST_F(GcloudPeers, EachLogTriggerChecksOverTls) {
  struct Case {
    LogMode mode;
    std::string key;
  };
  for (const Case& c : {Case{LogMode::Lines, "gcloud-logs/"}, Case{LogMode::Kinds, "gcloud-kinds/"}}) {
    // Each round gets a longer project name, so its memory key differs from the one before.
    project += "+";
    logging.store().entries.clear();
    logging.store().line(kNow - 3'600'000, "known error " + project);
    GcloudLogWatch w(c.mode, settings(), "P/" + project, std::string(test::GoogleAccounts::kAccount), host);
    EXPECT_EQ(w.memory_key(), c.key + "P/" + project + "/" + test::GoogleAccounts::kAccount);
    // The first poll hands on nothing although an hour-old line is there: what exists at the start
    // is known, not news.
    EXPECT_TRUE(poll(w, kNow).empty());
    logging.store().line(kNow + 1'000, "known error " + project);
    logging.store().line(kNow + 2'000, "timeout after 30s " + project);
    logging.store().line(kNow + 3'000, "timeout after 31s " + project);
    const auto items = poll(w, kNow + 60'000);
    // New lines come as two groups; of the kinds only the timeout is new.
    ASSERT_EQ(items.size(), c.mode == LogMode::Lines ? 2U : 1U);
    // The 30s and 31s lines differ in their number alone and count as one group of 2. In both
    // modes that group is the last item; the repeated known error would count 1.
    EXPECT_EQ(items.back()["count"], 2);
    EXPECT_EQ(items.back()["resource"], "api");
    EXPECT_EQ(items.back()["project"], project);
  }
}

}  // namespace
}  // namespace talvick::pipelines::nodes::gcloud
