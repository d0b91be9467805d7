/*
 * Tests the triggers against a test mail server that can add mail, throttle and list the requests
 * it got. The fixture joins that server to a TestHost, which also holds the saved cursors, so
 * several trigger objects in one test can share a cursor. The time is an argument of poll, so
 * pauses of a minute or a day are tested without waiting. Each test that uses the server first
 * asserts that it is ready.
 */
#include "pipelines/nodes/fastmail/trigger.h"

#include <gtest/gtest.h>

#include "tests/support/jmap_peer.h"

namespace talvick::pipelines::nodes::fastmail {
namespace {

using engine::TestHost;

// Milliseconds since 1970, here 2027-01-15T08:00:00Z. The trigger compares it with the end of a
// pause and not with receive times, so the dates of the test emails needn't match it.
constexpr std::uint64_t kNow = 1'800'000'000'000;

// The subject also goes into the Message-ID and the body, so finding "Body of new" in an item
// proves that the message itself was downloaded.
std::string message(const std::string& from, const std::string& subject) {
  return "From: " + from + "\r\nTo: ann@example.com\r\nSubject: " + subject +
         "\r\nMessage-ID: <" + subject + "@example.org>\r\n\r\nBody of " + subject + "\r\n";
}

// The size is 50 × 1'048'576 = 52'428'800 bytes, above the limit, so the item must come from the
// header list alone. The draft beside it must vanish, which leaves one item.
TEST(FastmailRecordTest, AnEmailOverFortyMebibytesIsReadFromItsHeadersOnly) {
  TestHost host;
  int calls = 0;
  // Any account call fails and is counted, so a download attempt would show up both as a failed
  // result and in calls.
  host.on_account_call = [&](const std::string&, engine::ApiRequest) -> engine::ApiResult {
    ++calls;
    return std::unexpected(engine::ApiError::plain("no", 0));
  };
  const Json big = {{"id", "M1"}, {"blobId", "B1"}, {"size", 52'428'800}, {"receivedAt", "2027-01-01T00:00:00Z"},
                    {"keywords", Json::object()}, {"mailboxIds", {{"mb", true}}},
                    {"headers", Json::array({{{"name", "From"}, {"value", " bo@example.org"}},
                                             {{"name", "Subject"}, {"value", " Huge"}}})}};
  const Json draft = {{"id", "M2"}, {"keywords", {{"$draft", true}}}, {"headers", Json::array()}};
  auto items = fastmail_email_record(host, "acc", JmapSession{"https://a/", "https://a/{blobId}", "", "u", "ann"},
                                     "Inbox", "ann@example.com", {draft, big}, email::MailFilter{});
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ((*items)[0]["text"], "[This email is too big to read here (50 MB).]");
  EXPECT_EQ((*items)[0]["jmapId"], "M1");
  EXPECT_EQ((*items)[0]["subject"], "Huge");
  EXPECT_EQ(fastmail_trigger_filter(TriggerKind::Flagged, "mb"), (Json{{"hasKeyword", "$flagged"}, {"inMailbox", "mb"}}));
}

class FastmailTriggerTest : public ::testing::Test {
 protected:
  // The body runs after all members are initialised, so host exists here although it is declared
  // further down.
  FastmailTriggerTest() { fastmail.connect(*host); }
  test::TestCa ca;
  // Takes ca in its constructor, so ca has to be declared before it.
  test::FastmailAccounts fastmail{ca};
  std::shared_ptr<TestHost> host = std::make_shared<TestHost>();
  const std::string account = test::FastmailAccounts::kAccount;

  // The key and account are fixed, so every trigger made here uses the cursor "fastmail/P/N/fm1"
  // of the shared host.
  std::unique_ptr<engine::TriggerState> trigger(TriggerKind kind, Json settings = Json::object()) {
    return std::make_unique<FastmailTrigger>(settings, "P/N", account, host, kind);
  }
  // A failed poll gives an empty list, just like a poll without items.
  std::vector<std::string> subjects(const engine::TriggerItems& items) {
    std::vector<std::string> out;
    if (items)
      for (const auto& i : *items) out.push_back(i["subject"]);
    return out;
  }
  // Counts requests that contain the text; one that holds it twice still counts once.
  int requests_named(std::string_view text) {
    int n = 0;
    for (const auto& r : fastmail.server().requests()) n += r.find(text) != std::string::npos;
    return n;
  }
};

// The first poll must store the existing email as the starting point and pass nothing on; the
// later ones may return only what came after it.
TEST_F(FastmailTriggerTest, NewMailAfterTheFirstCheckStartsRunsOldMailNever) {
  ASSERT_TRUE(fastmail.server().ready());
  fastmail.server().add_email("Inbox", message("bo@example.org", "old"), Json::object(), "2027-01-10T10:00:00Z");
  auto t = trigger(TriggerKind::NewEmail);
  auto first = t->poll(kNow);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(first->empty());
  const Json cursor = core::parse_json(host->cursors().at("fastmail/P/N/fm1")).value();
  EXPECT_EQ(cursor["ids"].size(), 1u);
  EXPECT_EQ(cursor["t"], 1'799'575'200'000);  // 2027-01-10T10:00:00Z

  // Of these four only "new" may run: "late" was received before the stored time, the draft is
  // dropped when records are made, and "elsewhere" isn't in the queried folder.
  fastmail.server().add_email("Inbox", message("cy@example.org", "new"), Json::object(), "2027-01-10T11:00:00Z");
  fastmail.server().add_email("Inbox", message("dy@example.org", "late"), Json::object(), "2027-01-09T11:00:00Z");
  fastmail.server().add_email("Inbox", message("ann@example.com", "draft"), Json{{"$draft", true}}, "2027-01-10T12:00:00Z");
  fastmail.server().add_email("Archive", message("ed@example.org", "elsewhere"), Json::object(), "2027-01-10T12:00:00Z");
  auto second = t->poll(kNow + 60'000);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(subjects(second), std::vector<std::string>{"new"});
  const Json& item = (*second)[0];
  EXPECT_EQ(item["folder"], "Inbox");
  EXPECT_EQ(item["account"], "ann@example.com");
  EXPECT_FALSE(item["jmapId"].get<std::string>().empty());
  EXPECT_FALSE(item.contains("uid"));
  EXPECT_NE(item["text"].get<std::string>().find("Body of new"), std::string::npos);
  // The ids of all emails in the folder were saved by the second poll, so nothing is unseen now.
  EXPECT_TRUE(subjects(t->poll(kNow + 120'000)).empty());

  // A new trigger object with the same key goes on from the stored cursor.
  auto again = trigger(TriggerKind::NewEmail);
  fastmail.server().add_email("Inbox", message("fy@example.org", "later"), Json::object(), "2027-01-11T11:00:00Z");
  EXPECT_EQ(subjects(again->poll(kNow + 180'000)), std::vector<std::string>{"later"});
}

// The folder setting has spaces around it and lower case, and must still find the Inbox. With the
// folder empty at first, the cursor holds t = 0 and no ids, so all 30 emails count as new.
TEST_F(FastmailTriggerTest, ThirtyAtOncePassOnTheNewestTwentyFive) {
  ASSERT_TRUE(fastmail.server().ready());
  auto t = trigger(TriggerKind::NewEmail, Json{{"folder", " inbox "}});
  ASSERT_TRUE(t->poll(kNow));
  EXPECT_EQ(host->cursors().at("fastmail/P/N/fm1"), R"({"ids":[],"t":0})");
  // Adding 10 keeps the seconds at two digits, from 10 to 39, which makes n100 the oldest and n129
  // the newest. The cut removes n100 to n104, so the items start with n105.
  for (int i = 0; i < 30; ++i)
    fastmail.server().add_email("Inbox", message("bo@example.org", "n" + std::to_string(100 + i)),
                                Json::object(), "2027-01-10T10:00:" + std::to_string(10 + i) + "Z");
  testing::internal::CaptureStderr();
  auto items = t->poll(kNow + 60'000);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(items) << items.error().message;
  ASSERT_EQ(items->size(), 25u);
  EXPECT_EQ((*items)[0]["subject"], "n105");
  EXPECT_EQ((*items)[24]["subject"], "n129");
  EXPECT_NE(err.find("pipelines: 30 new Fastmail emails at once; passing on the newest 25"), std::string::npos);
}

// "before" is flagged already at the first poll and mustn't run; "later" is flagged between two
// polls and must run once, although it was received earlier.
TEST_F(FastmailTriggerTest, FlaggedMailStartsOneRunAndAnUnchangedQueryAsksNoMore) {
  ASSERT_TRUE(fastmail.server().ready());
  fastmail.server().add_email("Inbox", message("bo@example.org", "before"), Json{{"$flagged", true}},
                              "2027-01-01T00:00:00Z");
  fastmail.server().add_email("Inbox", message("bo@example.org", "later"), Json::object(),
                              "2027-01-02T00:00:00Z");
  auto t = trigger(TriggerKind::Flagged);
  ASSERT_TRUE(subjects(t->poll(kNow)).empty());
  auto session = jmap::jmap_session(*host, account);
  auto q = jmap::jmap_email_query(*host, account, *session, Json{{"inMailbox", "mb-inbox"}}, 10);
  ASSERT_TRUE(q);
  // The newest first: "later".
  ASSERT_TRUE(jmap::jmap_email_set(*host, account, q->ids[0], Json{{"keywords/$flagged", true}}));
  EXPECT_EQ(subjects(t->poll(kNow + 1)), std::vector<std::string>{"later"});
  // Clears the list so that the counts below cover the last poll alone. Its query state is the
  // stored one, so it must stop after one query and fetch no email.
  fastmail.server().forget_requests();
  EXPECT_TRUE(subjects(t->poll(kNow + 2)).empty());
  EXPECT_EQ(requests_named("Email/get"), 0);
  EXPECT_EQ(requests_named("Email/query"), 1);
}

// Checks both lengths of the pause: one asked for by the server and cut to a day, and the default.
TEST_F(FastmailTriggerTest, SlowDownAnswersPauseTheChecks) {
  ASSERT_TRUE(fastmail.server().ready());
  auto t = trigger(TriggerKind::NewEmail);
  // The wait asked for is longer than the longest allowed, so the pause ends after 86'400'000 ms.
  fastmail.server().control(Json{{"throttle", 1}, {"retryAfter", 259'200}});
  auto slowed = t->poll(kNow);
  ASSERT_FALSE(slowed);
  EXPECT_TRUE(slowed.error().message.starts_with("Fastmail asked Talvick to slow down: ")) << slowed.error().message;
  fastmail.server().forget_requests();
  // One second before the end the poll must repeat the same message and send no request. At
  // exactly 86'400'000 ms the next one goes through, because the pause holds only while the time
  // is below its end.
  auto still = t->poll(kNow + 86'399'000);
  ASSERT_FALSE(still);
  EXPECT_EQ(still.error().message, slowed.error().message);
  EXPECT_TRUE(fastmail.server().requests().empty());
  EXPECT_TRUE(t->poll(kNow + 86'400'000));

  // The pause belongs to the trigger object, so a new one starts without it. No wait is given this
  // time, so the default of 60'000 ms applies, tested one millisecond before its end and at it.
  auto u = trigger(TriggerKind::NewEmail);
  fastmail.server().control(Json{{"throttle", 1}});
  EXPECT_FALSE(u->poll(kNow));
  EXPECT_FALSE(u->poll(kNow + 59'999));
  EXPECT_TRUE(u->poll(kNow + 60'000));
}

// Covers the error texts of a poll and the run by hand, including its pass-through of a given
// input.
TEST_F(FastmailTriggerTest, FailuresNameTheFolderAndTheRunShowsTheNewest) {
  ASSERT_TRUE(fastmail.server().ready());
  auto missing = trigger(TriggerKind::NewEmail, Json{{"folder", "Receipts"}})->poll(kNow);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "There's no folder “Receipts” in this Fastmail account.");
  auto no_account = FastmailTrigger(Json::object(), "P/N", std::nullopt, host, TriggerKind::NewEmail).poll(kNow);
  EXPECT_EQ(no_account.error().message, "No Fastmail account is connected to this trigger.");

  registry::RunInfo run{"r", "P", "Pipe", "N"};
  std::vector<std::string> hidden;
  registry::StepContext context{account, *host, "N", 0, run, hidden};
  const Json settings = {{"subject", "Invoice"}};
  auto none = run_fastmail_trigger(context, settings, nullptr, TriggerKind::NewEmail);
  EXPECT_EQ(std::get<registry::StepFailed>(none).error.message, "No email in this folder matches these settings yet.");
  fastmail.server().add_email("Inbox", message("bo@example.org", "Your INVOICE for May"), Json::object(), "2027-01-01T00:00:00Z");
  // "Lunch" is newer but fails the subject filter, so the run must return the invoice. The filter
  // "Invoice" also has to match "INVOICE" in other case.
  fastmail.server().add_email("Inbox", message("bo@example.org", "Lunch"), Json::object(), "2027-01-02T00:00:00Z");
  auto found = run_fastmail_trigger(context, settings, nullptr, TriggerKind::NewEmail);
  EXPECT_EQ(std::get<registry::StepOutput>(found).value["subject"], "Your INVOICE for May");
  auto passed = run_fastmail_trigger(context, settings, Json{{"x", 1}}, TriggerKind::NewEmail);
  EXPECT_EQ(std::get<registry::StepOutput>(passed).value, (Json{{"x", 1}}));
  // The input must be null here, since any other would be passed through before the account is
  // tested.
  registry::StepContext alone{std::nullopt, *host, "N", 0, run, hidden};
  EXPECT_EQ(std::get<registry::StepFailed>(run_fastmail_trigger(alone, settings, nullptr, TriggerKind::Flagged)).error.message,
            "Connect this trigger to a Fastmail account.");
}

}  // namespace
}  // namespace talvick::pipelines::nodes::fastmail
