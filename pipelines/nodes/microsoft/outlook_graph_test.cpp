// The Outlook trigger and steps against our Graph fake, through the real accounts service:
// headers and links as sent, waits, renewals and sends that get no answer.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/time.h"
#include "pipelines/nodes/microsoft/outlook_actions.h"
#include "pipelines/nodes/microsoft/outlook_mail.h"
#include "pipelines/registry/node_ops.h"
#include "tests/support/graph_peer.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace talvick::pipelines::nodes::microsoft {
namespace {

using core::Json;

// GoogleTest builds a new fixture for each test, so the fake's mailbox, its log, its faults and
// the host's saved positions don't carry over from one test to the next.
class OutlookAgainstGraph : public ::testing::Test {
 protected:
  OutlookAgainstGraph() {
    // The host must have a connected account before a test makes a call. A constructor can't use
    // the ASSERT macros, so a fake that didn't start is recorded with ADD_FAILURE and the test
    // body still runs.
    accounts.connect(*host);
    if (!accounts.fake().ready()) ADD_FAILURE() << "the Graph fake didn't start";
  }
  // Builds a message in Graph's own JSON shape, without an id. The id comes back from
  // accounts.seed, and a test that makes a record from this message has to put it in itself.
  Json message(const std::string& subject, std::int64_t received) {
    return {{"subject", subject},
            {"from", {{"emailAddress", {{"name", "Bo"}, {"address", "bo@example.org"}}}}},
            {"toRecipients", {{{"emailAddress", {{"address", "ann@example.com"}}}}}},
            {"receivedDateTime", core::rfc3339_ms(received)},
            {"isRead", false},
            {"webLink", "https://outlook.office.com/owa/?ItemID=x"}};
  }
  registry::StepOutcome run(registry::StepOutcome (*fn)(const registry::StepContext&, const Json&, const Json&),
                            const Json& settings, const Json& input) {
    registry::StepContext context{std::string(test::MicrosoftAccounts::kAccount), *host, "N",
                                  1'800'000'000'000, info, hidden};
    return fn(context, settings, input);
  }
  // Keeps the order of the requests, which the page and status checks rely on. The path is
  // compared whole; the query is a separate field of the entry.
  std::vector<Json> log_of(const std::string& path) {
    std::vector<Json> out;
    for (const Json& e : accounts.fake().log())
      if (e["path"] == path) out.push_back(e);
    return out;
  }
  test::TestCa ca;
  // Has to stay below ca: members are built in the order they are declared, and this one is built
  // from ca.
  test::MicrosoftAccounts accounts{ca};
  std::shared_ptr<engine::TestHost> host = std::make_shared<engine::TestHost>();
  registry::RunInfo info{"r", "P", "Pipe", "N"};
  std::vector<std::string> hidden;
};

constexpr std::int64_t kFirst = 1'800'000'000'000;

TEST_F(OutlookAgainstGraph, ChecksFollowTheLinksGraphGivesWithTheirPreferHeader) {
  OutlookPoller poller({{"folder", "Inbox"}, {"every", "5"}}, "w1/n1", std::string("m1"), host);
  // An hour older than the first check, which asks for mail received from kFirst on. So that check
  // reports nothing but still saves a delta link for the next one.
  accounts.seed(message("before", kFirst - 3'600'000));
  auto first = poller.check(kFirst);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->empty());
  // Times 1 ms apart give the sort one possible order, and 60 messages exceed both a page of 50
  // and the limit of 25.
  for (int i = 0; i < 60; ++i) accounts.seed(message("new " + std::to_string(i), kFirst + 1000 + i));
  accounts.fake().forget_log();
  auto second = poller.check(kFirst + 60'000);
  ASSERT_TRUE(second) << second.error();
  ASSERT_EQ(second->size(), 25u);  // the newest 25 of the 60
  // 60 - 25 = 35, so the oldest one kept is "new 35". Records come oldest first, which puts "new
  // 59" at the back.
  EXPECT_EQ(second->front()["subject"], "new 35");
  EXPECT_EQ(second->back()["subject"], "new 59");
  EXPECT_EQ(second->back()["account"], "ann@example.com");

  // Two pages of 50 and 10, the second through the nextLink as Graph wrote it.
  const auto pages = log_of("/v1.0/me/mailFolders/inbox/messages/delta");
  ASSERT_EQ(pages.size(), 2u);
  for (const Json& p : pages) {
    EXPECT_EQ(p["prefer"], std::string(kCheckPrefer));
    EXPECT_EQ(p["status"], 200);
  }
  // The first request uses the link saved by the first check, the second the one found in the
  // first page.
  EXPECT_EQ(pages[0]["query"][0][0], "$deltatoken");
  EXPECT_EQ(pages[1]["query"][0][0], "$skiptoken");

  // A stored link the fake no longer knows: a fresh walk, nothing handed on twice.
  host->save_trigger_position(poller.cursor_key(),
                              registry::seen_ids_to_memory(
                                  {accounts.fake().origin() + "/v1.0/me/mailFolders/inbox/messages/delta?$deltatoken=999",
                                   kFirst + 60'000, registry::seen_ids_from_memory(host->cursors().at(poller.cursor_key()))->seen}));
  accounts.seed(message("after the reset", kFirst + 90'000));
  auto third = poller.check(kFirst + 120'000);
  ASSERT_TRUE(third) << third.error();
  // If the fresh walk reaches back over all 60, there are 61 candidates. The cut to 25 leaves "new
  // 36" to "new 59" and this message, and those 24 are already among the seen ids, so one remains.
  ASSERT_EQ(third->size(), 1u);
  EXPECT_EQ(third->front()["subject"], "after the reset");
}

TEST_F(OutlookAgainstGraph, AnExpiredTokenIsRenewedOnceAndAWaitIsPassedOn) {
  // The token is turned down on the first GET, so the address can only arrive after a renewal and
  // a second GET: 401, then 200, with a single token request between them.
  accounts.fake().fault({{"method", "GET"}, {"path", "/v1.0/me"}, {"expireToken", true}});
  auto address = outlook_own_address(*host, "m1");
  ASSERT_TRUE(address) << address.error().message;
  EXPECT_EQ(*address, "ann@example.com");
  std::vector<int> statuses;
  for (const Json& e : log_of("/v1.0/me")) statuses.push_back(e["status"]);
  EXPECT_EQ(statuses, (std::vector<int>{401, 200}));
  EXPECT_EQ(log_of("/common/oauth2/v2.0/token").size(), 1u);

  accounts.fake().fault({{"method", "POST"}, {"path", "/v1.0/me/sendMail"}, {"status", 429}, {"retryAfter", "7"}});
  auto out = run(outlook_send_run, {{"to", "bo@example.org"}, {"subject", "Hi"}, {"confirm", false}}, nullptr);
  const auto* failed = std::get_if<registry::StepFailed>(&out);
  ASSERT_TRUE(failed);
  EXPECT_TRUE(failed->error.retryable);
  // Retry-After counts seconds and wait_ms milliseconds, so "7" becomes 7000. The step hands the
  // wait to its caller in the error.
  EXPECT_EQ(failed->error.wait_ms, 7000u);
}

TEST_F(OutlookAgainstGraph, RepliesAndMovesReachTheMailbox) {
  // The folder's id differs from its name, so a message that ends up in "receipts-id" shows that
  // the typed name was looked up.
  accounts.fake().control("/folders", Json::array({{{"id", "receipts-id"}, {"displayName", "Receipts"}, {"parent", "inbox"}}}));
  const std::string id = accounts.seed(message("Invoice", kFirst));
  Json record = outlook_email_record(message("Invoice", kFirst), "ann@example.com");
  // message() has no id, so the record's id is empty up to here, and outlook_message_id refuses an
  // empty one.
  record["id"] = id;
  auto replied = run(outlook_reply_run, {{"body", "Thanks"}, {"confirm", false}}, record);
  ASSERT_TRUE(std::holds_alternative<registry::StepOutput>(replied));
  // The reply has to come before the move: the moved message gets a new id, while record still
  // holds the old one.
  auto moved = run(outlook_move_run, {{"folder", "Receipts"}}, record);
  ASSERT_TRUE(std::holds_alternative<registry::StepOutput>(moved));
  EXPECT_EQ(std::get<registry::StepOutput>(moved).value["id"], id + "-moved");
  const Json state = accounts.fake().state();
  ASSERT_EQ(state["sent"].size(), 1u);
  EXPECT_EQ(state["sent"][0]["action"], "reply");
  EXPECT_EQ(state["sent"][0]["body"], (Json{{"comment", "Thanks"}}));
  EXPECT_EQ(state["messages"][0]["folder"], "receipts-id");
}

TEST_F(OutlookAgainstGraph, AttachmentsStreamIntoTheirFileAndATooLargeOneLeavesNone) {
  test::TempDir home("talvick-outlook-home-");
  // Makes "~/Downloads" land in the temporary directory. Declared after home, so it is destroyed
  // first, while the directory still exists.
  test::ScopedEnv env("HOME", home.path().string());
  const std::string id = accounts.seed(message("Files", kFirst));
  // size is what the listing says and length is what gets served. They agree for report.pdf; the
  // second file serves 25 × 1,048,576 bytes plus one.
  accounts.fake().control("/attach", {{"message", id}, {"name", "report.pdf"}, {"size", 3'000'000}, {"length", 3'000'000}});
  // Listed small, served past the 25 MB cap: the transfer stops there.
  accounts.fake().control("/attach", {{"message", id}, {"name", "liar.bin"}, {"size", 10}, {"length", 26'214'401}});
  Json record = outlook_email_record(message("Files", kFirst), "ann@example.com");
  record["id"] = id;
  auto out = run(outlook_attachments_run, {{"folder", "~/Downloads"}}, record);
  const auto* failed = std::get_if<registry::StepFailed>(&out);
  ASSERT_TRUE(failed);
  EXPECT_NE(failed->error.message.find("too large"), std::string::npos) << failed->error.message;
  const auto folder = home.path() / "Downloads";
  // The step fails as a whole, yet the file finished before the failure stays, and the one cut off
  // leaves no partial file behind.
  EXPECT_EQ(std::filesystem::file_size(folder / "report.pdf"), 3'000'000u);
  EXPECT_FALSE(std::filesystem::exists(folder / "liar.bin"));
}

TEST_F(OutlookAgainstGraph, ASendWhoseAnswerNeverComesIsSentOnce) {
  accounts.fake().fault({{"method", "POST"}, {"path", "/v1.0/me/sendMail"}, {"drop", true}});
  auto out = run(outlook_send_run, {{"to", "bo@example.org"}, {"subject", "Hi"}, {"confirm", false}}, nullptr);
  const auto* failed = std::get_if<registry::StepFailed>(&out);
  ASSERT_TRUE(failed);
  EXPECT_TRUE(failed->error.may_have_arrived);  // the engine never tries such a step again
  // The request was logged before its answer was dropped, so a count of one shows that nothing
  // below the step repeated it.
  EXPECT_EQ(log_of("/v1.0/me/sendMail").size(), 1u);
}

}  // namespace
}  // namespace talvick::pipelines::nodes::microsoft
