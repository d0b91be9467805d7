// The Gmail triggers' check against our Google fake, through the real accounts service.
#include "pipelines/nodes/google/gmail.h"

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <sstream>

#include "tests/support/google_peer.h"

namespace talvick::pipelines::nodes::google {
namespace {

std::string eml(const std::string& name) {
  std::ifstream in(std::string(TALVICK_SOURCE_DIR) + "/pipelines/email/testdata/eml/" + name);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string message(const std::string& from, const std::string& subject) {
  return "From: " + from + "\r\nTo: ann@example.com\r\nSubject: " + subject +
         "\r\nMessage-ID: <" + subject + "@example.org>\r\n\r\nHello.\r\n";
}

class GmailCheck : public ::testing::Test {
 protected:
  GmailCheck() {
    accounts.connect(*host);
    if (!accounts.fake().ready()) ADD_FAILURE() << "the Google fake didn't start";
  }
  GmailPoller poller(core::Json settings = {{"label", "INBOX"}, {"every", "5"}},
                     GmailMode mode = GmailMode::NewEmail) {
    return GmailPoller(settings, "w1/n1", std::string(test::GoogleAccounts::kAccount), host, mode);
  }
  std::vector<std::string> subjects(const std::vector<core::Json>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r["subject"]);
    return out;
  }
  test::TestCa ca;
  test::GoogleAccounts accounts{ca};
  std::shared_ptr<engine::TestHost> host = std::make_shared<engine::TestHost>();
};

TEST_F(GmailCheck, FirstCheckNotesThePositionAndLabelsDecideWhatCounts) {
  auto& fake = accounts.fake();
  fake.seed(message("old@example.org", "already-there"));
  auto p = poller();
  auto first = p.check();
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->empty());
  EXPECT_EQ(host->cursors().at("gmail/w1/n1/g1"), "1001");

  fake.seed(message("bob@example.org", "inbox"));
  fake.seed(message("ann@example.com", "to-myself"), {"SENT", "INBOX"});
  fake.seed(message("ann@example.com", "sent-only"), {"SENT"});
  fake.seed(message("spam@example.org", "spam"), {"SPAM", "INBOX"});
  fake.seed(eml("alternative.eml"), {"INBOX", "Label_9"});
  fake.forget_log();
  auto second = p.check();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(subjects(*second), (std::vector<std::string>{"inbox", "to-myself", "Gr\u00fc\u00dfe aus Berlin"}));
  const core::Json& last = second->back();
  EXPECT_EQ(last["fromAddress"], "wrong@example.org");  // the first From header counts
  EXPECT_EQ(last["account"], "ann@example.com");
  EXPECT_EQ(last["labels"], (core::Json{"INBOX", "Label_9"}));
  EXPECT_EQ(last["unread"], false);
  EXPECT_EQ(host->cursors().at("gmail/w1/n1/g1"), "1006");

  // The history was asked for the INBOX label; nothing else beyond the labels and one fetch each.
  const core::Json log = fake.log();
  bool asked_inbox = false;
  for (const auto& e : log) {
    if (e["path"] != "/gmail/v1/users/me/history") continue;
    asked_inbox = e["query"].dump().find(R"(["labelId","INBOX"])") != std::string::npos;
  }
  EXPECT_TRUE(asked_inbox) << log.dump();

  // Nothing new: one history request.
  fake.forget_log();
  auto quiet = p.check();
  ASSERT_TRUE(quiet);
  EXPECT_TRUE(quiet->empty());
  EXPECT_EQ(fake.requests(), std::vector<std::string>{"GET /gmail/v1/users/me/history 200"});
}

TEST_F(GmailCheck, ALostPositionStartsOverAndThirtyGiveTheNewest25) {
  auto& fake = accounts.fake();
  auto p = poller(core::Json{{"label", "inbox"}});
  ASSERT_TRUE(p.check());
  fake.seed(message("bob@example.org", "lost"));
  (void)fake.control("/forget-history");
  auto lost = p.check();
  ASSERT_TRUE(lost) << lost.error();
  EXPECT_TRUE(lost->empty());
  EXPECT_FALSE(host->cursors().contains("gmail/w1/n1/g1"));
  ASSERT_TRUE(p.check());  // a first check again
  EXPECT_TRUE(host->cursors().contains("gmail/w1/n1/g1"));

  for (int i = 1; i <= 30; ++i) fake.seed(message("bob@example.org", "m" + std::to_string(i)));
  auto many = p.check();
  ASSERT_TRUE(many) << many.error();
  ASSERT_EQ(many->size(), 25u);
  EXPECT_EQ(many->front()["subject"], "m6");
  EXPECT_EQ(many->back()["subject"], "m30");
}

TEST_F(GmailCheck, FiltersQueryAndMissingLabel) {
  auto& fake = accounts.fake();
  auto p = poller(core::Json{{"label", ""},
                             {"from", "@Example.org"},
                             {"ignore", "noreply*"},
                             {"query", "subject:invoice"}});
  ASSERT_TRUE(p.check());
  fake.seed(message("Bob <bob@mail.example.org>", "invoice-1"));
  fake.seed(message("noreply@example.org", "invoice-2"));
  fake.seed(message("carl@example.net", "invoice-3"));
  fake.seed(message("dora@example.org", "hello"));
  auto found = p.check();
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(subjects(*found), std::vector<std::string>{"invoice-1"});

  auto missing = poller(core::Json{{"label", " Receipts "}});  // the same stored position
  auto refused = missing.check();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "There's no Gmail label called \u201cReceipts\u201d.");
}

TEST_F(GmailCheck, AnExpiredTokenIsRenewedOnceAndA429SaysHowLongToWait) {
  auto& fake = accounts.fake();
  auto p = poller();
  ASSERT_TRUE(p.check());
  fake.seed(message("bob@example.org", "after-renewal"));
  fake.fault({{"path", "/gmail/v1/users/me/history"}, {"expireToken", true}});
  fake.forget_log();
  auto renewed = p.check();
  ASSERT_TRUE(renewed) << renewed.error();
  EXPECT_EQ(subjects(*renewed), std::vector<std::string>{"after-renewal"});
  auto reqs = fake.requests();
  ASSERT_GE(reqs.size(), 4u);
  EXPECT_EQ(reqs[0], "GET /gmail/v1/users/me/labels 200");
  EXPECT_EQ(reqs[1], "GET /gmail/v1/users/me/history 401");
  EXPECT_EQ(reqs[2], "POST /token 200");
  EXPECT_EQ(reqs[3], "GET /gmail/v1/users/me/history 200");
  EXPECT_NE(accounts.access_token(), "at-initial");

  // Expired again right after renewing: one renewal only, then the refusal is the answer.
  fake.fault(core::Json::array({{{"path", "/gmail/v1/users/me/labels"}, {"expireToken", true}},
                                {{"path", "/gmail/v1/users/me/labels"}, {"expireToken", true}}}));
  fake.forget_log();
  auto twice = gmail_labels(*host, test::GoogleAccounts::kAccount);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().status, 401);
  int renewals = 0;
  for (const auto& r : fake.requests()) renewals += r.starts_with("POST /token");
  EXPECT_EQ(renewals, 1);

  fake.fault({{"path", "/gmail/v1/users/me/labels"}, {"status", 429}, {"retryAfter", "7"}});
  auto slow = gmail_labels(*host, test::GoogleAccounts::kAccount);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().status, 429);
  EXPECT_EQ(slow.error().kind, engine::ApiErrorKind::Wait);
  EXPECT_EQ(slow.error().wait_ms, 7000u);

  // Retry-After may also be a date: the wait runs until then (from the accounts service's now).
  char date[64];
  const std::time_t in_a_minute = static_cast<std::time_t>(test::GoogleAccounts::kNow / 1000 + 60);
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", std::gmtime(&in_a_minute));
  fake.fault({{"path", "/gmail/v1/users/me/labels"}, {"status", 429}, {"retryAfter", date}});
  auto dated = gmail_labels(*host, test::GoogleAccounts::kAccount);
  ASSERT_FALSE(dated);
  EXPECT_EQ(dated.error().kind, engine::ApiErrorKind::Wait);
  EXPECT_GT(dated.error().wait_ms, 50'000u);
  EXPECT_LE(dated.error().wait_ms, 61'000u);

  // A failed check keeps the position: the same history is read again.
  const std::string before = host->cursors().at("gmail/w1/n1/g1");
  fake.seed(message("bob@example.org", "kept"));
  fake.fault({{"path", "/gmail/v1/users/me/messages/"}, {"status", 503}});
  ASSERT_FALSE(p.check());
  EXPECT_EQ(host->cursors().at("gmail/w1/n1/g1"), before);
  auto again = p.check();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(subjects(*again), std::vector<std::string>{"kept"});
}

TEST(GmailIds, DotSegmentsAreRefused) {
  EXPECT_EQ(id_segment("18c2a"), "18c2a");
  EXPECT_EQ(id_segment("a/b"), "a%2Fb");
  for (const char* bad : {"", ".", "..", "%2e", "%2E%2e", ".%2e"}) EXPECT_FALSE(id_segment(bad)) << bad;
  EXPECT_TRUE(id_segment("..."));
}

TEST(GmailLabels, LookupByNameThenId) {
  const LabelTable labels{{"INBOX", "INBOX"}, {"Label_1", "Work"}, {"Label_2", "label_1"}};
  EXPECT_EQ(find_gmail_label(labels, " inbox "), "INBOX");
  EXPECT_EQ(find_gmail_label(labels, "WORK"), "Label_1");
  EXPECT_EQ(find_gmail_label(labels, "label_1"), "Label_1");  // Label_1's id before Label_2's name
  EXPECT_FALSE(find_gmail_label(labels, "Receipts"));
  EXPECT_FALSE(find_gmail_label({}, "INBOX"));
}

}  // namespace
}  // namespace talvick::pipelines::nodes::google
