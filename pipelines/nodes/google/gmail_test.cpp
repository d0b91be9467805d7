// The Gmail triggers' check against our Google fake, through the real accounts service.
#include "pipelines/nodes/google/gmail.h"

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <sstream>

#include "pipelines/nodes/google/gmail_actions.h"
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

// Starred mode reads the stars added since the stored position: a star on a mailbox email counts,
// also on one the user sent; another label on a starred email, a star in spam or drafts, and an
// email that arrived already starred start nothing.
TEST_F(GmailCheck, StarsAddedAfterTheFirstCheckCountOnceEach) {
  auto& fake = accounts.fake();
  auto star = [&](const std::string& id, std::vector<std::string> add = {"STARRED"},
                  std::vector<std::string> remove = {}) {
    auto done = gmail_modify_labels(*host, test::GoogleAccounts::kAccount, id, add, remove);
    ASSERT_TRUE(done) << done.error().message;
  };
  star(fake.seed(message("old@example.org", "starred-before")));
  // The label setting is not read in starred mode: a label that doesn't exist is no failure.
  auto p = poller(core::Json{{"label", "Receipts"}, {"every", "5"}}, GmailMode::Starred);
  auto first = p.check();
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->empty());

  const std::string inbox = fake.seed(message("bob@example.org", "starred-inbox"));
  star(inbox);
  star(fake.seed(message("ann@example.com", "starred-sent"), {"SENT"}));
  star(fake.seed(message("spam@example.org", "starred-spam"), {"SPAM"}));
  star(fake.seed(message("ann@example.com", "starred-draft"), {"DRAFT"}));
  (void)fake.seed(message("carl@example.org", "arrived-starred"), {"INBOX", "STARRED"});
  (void)fake.seed(message("dora@example.org", "never-starred"));
  star(inbox, {"IMPORTANT"});
  fake.forget_log();
  auto second = p.check();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(subjects(*second), (std::vector<std::string>{"starred-inbox", "starred-sent"}));
  bool asked = false;
  for (const auto& e : fake.log()) {
    if (e["path"] != "/gmail/v1/users/me/history") continue;
    const std::string query = e["query"].dump();
    asked = query.find(R"(["historyTypes","labelAdded"])") != std::string::npos &&
            query.find(R"(["labelId","STARRED"])") != std::string::npos;
  }
  EXPECT_TRUE(asked) << fake.log().dump();

  // Unstarring starts nothing; starring again after a later check starts a new run.
  star(inbox, {}, {"STARRED"});
  auto unstarred = p.check();
  ASSERT_TRUE(unstarred) << unstarred.error();
  EXPECT_TRUE(unstarred->empty());
  star(inbox);
  auto again = p.check();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(subjects(*again), std::vector<std::string>{"starred-inbox"});
}

// The mailbox search of both triggers, run without an event: the Gmail search it asks for and the
// newest email among the 10 results that passes every filter here.
TEST_F(GmailCheck, TheMailboxSearchAsksGmailAndThenFiltersTheTenNewest) {
  auto& fake = accounts.fake();
  (void)fake.seed(message("carl@example.net", "Invoice March"));
  (void)fake.seed(message("bob@example.org", "starred hello"), {"INBOX", "STARRED"});
  (void)fake.seed(message("alice@example.org", "Invoice April"));
  registry::RunInfo info{"r", "P", "Pipe", "N"};
  std::vector<std::string> hidden;
  auto search = [&](const core::Json& settings, GmailMode mode, const core::Json& input = nullptr,
                    std::optional<std::string> account = std::string(test::GoogleAccounts::kAccount)) {
    registry::StepContext context{account, *host, "N", 1'800'000'000'000, info, hidden};
    return gmail_find_messages(context, settings, input, mode);
  };
  // The query pairs of the search request; none when no search was sent.
  auto asked = [&]() -> std::optional<core::Json> {
    for (const auto& e : fake.log())
      if (e["path"] == "/gmail/v1/users/me/messages") return e["query"];
    return std::nullopt;
  };
  auto pair_of = [](const core::Json& query, std::string_view name) -> std::optional<std::string> {
    for (const auto& pair : query)
      if (pair[0] == name) return pair[1].get<std::string>();
    return std::nullopt;
  };
  struct Case {
    const char* name;
    core::Json settings;
    GmailMode mode;
    std::optional<std::string> q;
    // The subject found, or the failure; none for searches of grouped terms, which the stand-in's
    // search doesn't read.
    std::optional<std::string> outcome;
  } cases[] = {
      {"starred, with a label left in the settings", {{"label", "Receipts"}}, GmailMode::Starred, "is:starred",
       "starred hello"},
      {"starred with a query", {{"query", "hello"}}, GmailMode::Starred, "is:starred hello", "starred hello"},
      {"two plain senders", {{"from", "Alice@example.org; carl@example.net"}}, GmailMode::NewEmail,
       "from:(alice@example.org OR carl@example.net)", std::nullopt},
      {"a wildcard sender is only matched here", {{"from", "*@example.net, alice@example.org"}},
       GmailMode::NewEmail, std::nullopt, "Invoice April"},
      {"subject, attachment and query in order",
       {{"subject", "Invoice"}, {"hasAttachment", true}, {"query", "larger:5M"}}, GmailMode::NewEmail,
       "subject:(invoice) has:attachment larger:5M", std::nullopt},
      {"a sent-to address", {{"sentTo", "ann@example.com"}}, GmailMode::NewEmail,
       "{to:ann@example.com deliveredto:ann@example.com}", "Invoice April"},
      {"a sent-to address with a space", {{"sentTo", "ann example.com"}}, GmailMode::NewEmail, std::nullopt,
       "No email in this mailbox matches these settings yet."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.forget_log();
    auto out = search(c.settings, c.mode);
    const auto query = asked();
    ASSERT_TRUE(query) << fake.log().dump();
    EXPECT_EQ(pair_of(*query, "maxResults"), "10");
    EXPECT_EQ(pair_of(*query, "q"), c.q);
    EXPECT_FALSE(pair_of(*query, "labelIds")) << query->dump();
    if (!c.outcome) continue;
    if (auto* ok = std::get_if<registry::StepOutput>(&out)) {
      EXPECT_EQ(ok->value["subject"], *c.outcome);
    } else {
      const auto& failed = std::get<registry::StepFailed>(out);
      EXPECT_EQ(failed.error.message, *c.outcome);
      EXPECT_FALSE(failed.error.retryable);
    }
  }

  // With the trigger's email as its input the step passes it on and asks nothing.
  fake.forget_log();
  for (const core::Json& input : {core::Json{{"text", "hi"}, {"user", "U1"}}, core::Json("text"), core::Json(3)}) {
    auto out = search(core::Json::object(), GmailMode::Starred, input);
    ASSERT_TRUE(std::holds_alternative<registry::StepOutput>(out));
    EXPECT_EQ(std::get<registry::StepOutput>(out).value, input);
  }
  EXPECT_TRUE(fake.requests().empty());

  // No account, or a label that doesn't exist: nothing is searched.
  auto unconnected = search(core::Json::object(), GmailMode::NewEmail, nullptr, std::nullopt);
  EXPECT_EQ(std::get<registry::StepFailed>(unconnected).error.message,
            "Connect this trigger to a Google account's Gmail.");
  fake.forget_log();
  auto unlabelled = search(core::Json{{"label", "Receipts"}}, GmailMode::NewEmail);
  EXPECT_EQ(std::get<registry::StepFailed>(unlabelled).error.message,
            "There's no Gmail label called \u201cReceipts\u201d.");
  EXPECT_EQ(fake.requests(), std::vector<std::string>{"GET /gmail/v1/users/me/labels 200"});
  // A label that exists, by name in any case, goes to Gmail as its id.
  fake.forget_log();
  auto labelled = search(core::Json{{"label", "starred"}}, GmailMode::NewEmail);
  EXPECT_TRUE(std::holds_alternative<registry::StepOutput>(labelled));
  EXPECT_EQ(pair_of(*asked(), "labelIds"), "STARRED");

  // Only the 10 newest results are read: an older email that would pass is not found.
  for (int i = 0; i < 10; ++i) (void)fake.seed(message("bob@example.org", "newer " + std::to_string(i)));
  auto buried = search(core::Json{{"from", "*@example.net"}}, GmailMode::NewEmail);
  EXPECT_EQ(std::get<registry::StepFailed>(buried).error.message,
            "No email in this mailbox matches these settings yet.");

  // A failed search keeps Gmail's status: a 503 may be tried again.
  fake.fault({{"path", "/gmail/v1/users/me/messages"}, {"status", 503}});
  auto busy = search(core::Json::object(), GmailMode::NewEmail);
  EXPECT_TRUE(std::get<registry::StepFailed>(busy).error.retryable);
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
