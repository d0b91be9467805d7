// Gmail's auto-reply trigger and the list mode of the send and draft steps against our Google
// fake, which reads every sent message with Python's email package.
#include "pipelines/nodes/google/gmail_links.h"

#include <gtest/gtest.h>

#include "pipelines/nodes/google/catalog.h"
#include "pipelines/nodes/google/gmail.h"
#include "pipelines/store/records.h"
#include "tests/support/google_peer.h"

namespace talvick::pipelines::nodes::google {
namespace {

using core::Json;

std::string mail(const std::string& from, const std::string& to, const std::string& subject,
                 const std::string& extra = "") {
  return "From: " + from + "\r\nTo: " + to + "\r\nSubject: " + subject + "\r\nMessage-ID: <" + subject +
         "@example.org>\r\n" + extra + "\r\nHello.\r\n";
}

// Each test gets a fresh Google fake, test host and cursor store. The workflow id "P" and node id
// "N" show up again in the cursor keys the tests look for, such as "autoreply/P/N".
class GmailLinks : public ::testing::Test {
 protected:
  GmailLinks() {
    accounts.connect(*host);
    if (!accounts.fake().ready()) ADD_FAILURE() << "the Google fake didn't start";
    workflow.id = "P";
    node.id = "N";
  }
  std::unique_ptr<engine::TriggerState> checker(const Json& settings) {
    engine::TriggerStart start{workflow, node, settings, "P/N", std::string(test::GoogleAccounts::kAccount), host};
    return new_gmail_auto_reply_checker(start);
  }
  // Calls a step function directly with a chosen clock, so cooldowns can be tested without
  // waiting. The default time is the same instant as the first poll in the auto-reply test.
  registry::StepOutcome run(registry::StepOutcome (*fn)(const registry::StepContext&, const Json&, const Json&),
                            const Json& settings, const Json& input, std::int64_t now = 1'800'000'000'000) {
    registry::StepContext context{std::string(test::GoogleAccounts::kAccount), *host, "N", now, info, hidden};
    return fn(context, settings, input);
  }
  // Gives an empty text when the step didn't fail, which lets it serve both as an assertion
  // message and as the value compared with an expected error.
  static std::string failure(const registry::StepOutcome& o) {
    auto* f = std::get_if<registry::StepFailed>(&o);
    return f ? f->error.message : std::string();
  }
  Json sent() { return accounts.fake().state()["sent"]; }

  // Declared before the accounts, which are built from it; members are constructed in this order.
  test::TestCa ca;
  test::GoogleAccounts accounts{ca};
  std::shared_ptr<engine::TestHost> host = std::make_shared<engine::TestHost>();
  store::Workflow workflow;
  store::Node node;
  registry::RunInfo info{"r", "P", "Pipe", "N"};
  std::vector<std::string> hidden;
};

// Follows one trigger through its life: a first check that only marks the starting point, a check
// that filters new mail, a reply, a run held back by the cooldown, and runs without an input
// email.
TEST_F(GmailLinks, AutoReplyAnswersPeopleOnceAndNeverMachines) {
  auto& fake = accounts.fake();
  const Json settings{{"address", " NoReply@Example.com "}, {"body", "Hi {{fromName}}, nobody reads {{subject}}."},
                      {"sendAs", true}, {"cooldown", "4"}, {"every", "5"}, {"confirm", false}};
  auto trigger = checker(settings);
  fake.seed(mail("Bo <bo@example.org>", "noreply@example.com", "before"));
  auto first = trigger->poll(1'800'000'000'000);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(first->empty());  // mail already there is never answered
  EXPECT_TRUE(host->cursors().contains("gmail/P/N/g1"));

  fake.seed(mail("Bo <bo@example.org>", "noreply@example.com", "question"));
  fake.seed(mail("Bo <bo@example.org>", "noreply@example.com", "again"));  // one per person a check
  // This sender is passed over for its no-reply address, the next one for its Auto-Submitted
  // header.
  fake.seed(mail("no-reply@shop.example", "noreply@example.com", "receipt"));
  fake.seed(mail("news@example.net", "noreply@example.com", "news", "Auto-Submitted: auto-generated\r\n"));
  fake.seed(mail("carl@example.net", "ann@example.com", "not-to-that-address"));
  auto found = trigger->poll(1'800'000'100'000);
  ASSERT_TRUE(found) << found.error().message;
  // Of the five new emails only "question" is left: "again" is from the same person, "receipt" and
  // "news" come from machines, and the last went to another address.
  ASSERT_EQ(found->size(), 1u);
  const Json email = (*found)[0];
  EXPECT_EQ(email["subject"], "question");

  auto out = run(gmail_auto_reply_run, settings, email);
  auto* ok = std::get_if<registry::StepOutput>(&out);
  ASSERT_TRUE(ok) << failure(out);
  EXPECT_EQ(ok->value["autoReply"]["sent"], true);
  EXPECT_EQ(ok->value["autoReply"]["to"], "bo@example.org");
  const Json s = sent();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0]["defects"], Json::array());
  // These headers tie the reply to the question, and the thread id checked below keeps both in one
  // Gmail conversation.
  EXPECT_EQ(s[0]["headers"]["in-reply-to"][0], "<question@example.org>");
  EXPECT_EQ(s[0]["headers"]["subject"][0], "Re: question");
  EXPECT_EQ(s[0]["headers"]["from"][0], "NoReply@Example.com");
  // Marks the reply itself as automatic, so that other automatic responders can recognise it and
  // not answer back.
  EXPECT_EQ(s[0]["headers"]["auto-submitted"][0], "auto-replied");
  EXPECT_EQ(s[0]["threadId"], email["threadId"]);
  EXPECT_EQ(s[0]["text"], "Hi Bo, nobody reads question.");
  // The reply was recorded under the node's own key; the next run relies on that record.
  EXPECT_TRUE(host->cursors().contains("autoreply/P/N"));

  // The same person a day later: the cooldown holds, nothing is sent.
  auto later = run(gmail_auto_reply_run, settings, email, 1'800'086'400'000);
  auto* skipped = std::get_if<registry::StepOutput>(&later);
  ASSERT_TRUE(skipped) << failure(later);
  // The clock moved by 86'400'000 ms, which is one day and so less than the four set as cooldown.
  // A skipped reply is still an output with a reason, not a failure.
  EXPECT_EQ(skipped->value["autoReply"]["why"], "No reply: bo@example.org already got one in the last 4 days.");
  EXPECT_EQ(sent().size(), 1u);

  // Run by itself, the newest email to the address is found through Gmail's search.
  auto alone = run(gmail_auto_reply_run, settings, nullptr, 1'800'900'000'000);
  ASSERT_TRUE(std::holds_alternative<registry::StepOutput>(alone)) << failure(alone);
  EXPECT_EQ(std::get<registry::StepOutput>(alone).value["subject"], "news");
  auto nothing = run(gmail_auto_reply_run, Json{{"address", "sales@example.com"}, {"body", "x"}}, nullptr);
  EXPECT_EQ(failure(nothing), "No email sent to sales@example.com is in this mailbox yet.");

  // Without an account the step must stop with a message for the user before anything tries to
  // send.
  registry::StepContext none{std::nullopt, *host, "N", 0, info, hidden};
  EXPECT_EQ(failure(gmail_auto_reply_run(none, settings, email)), "Connect this trigger to a Google account's Gmail.");
}

// Takes the send and draft steps from the catalog, as the app would, and runs the same two-person
// list three ways: one Bcc message, one message per person, and drafts. The sent counts build on
// each other, so the order of the runs matters.
TEST_F(GmailLinks, SendingToAListInBccAndOnePerPerson) {
  // Eve has no name, which covers the greeting's fallback further down.
  host->email_lists["L1"] = engine::EmailList{"L1", "Team", {{"dora@example.org", "Dora"}, {"eve@example.net", ""}}};
  const auto catalog = google_catalog();
  const registry::NodeType* send = nullptr;
  const registry::NodeType* draft = nullptr;
  for (const auto& t : catalog) {
    if (t.type_id == "gmail.action.send") send = &t;
    if (t.type_id == "gmail.action.draft") draft = &t;
  }
  ASSERT_TRUE(send && draft);
  // The form shows the address field or the list field depending on "sendTo"; for drafts the list
  // also needs the mode "new". The daily cap belongs to sending only, so the draft step must not
  // offer it.
  EXPECT_EQ(send->config_schema["properties"]["to"]["x-showIf"], (Json{{"sendTo", "addresses"}}));
  EXPECT_EQ(draft->config_schema["properties"]["list"]["x-showIf"], (Json{{"mode", "new"}, {"sendTo", "list"}}));
  EXPECT_FALSE(draft->config_schema["properties"].contains("dailyCap"));
  EXPECT_TRUE(send->check_fn(Json{{"sendTo", "list"}, {"list", "L1"}}).empty());

  registry::StepContext context{std::string(test::GoogleAccounts::kAccount), *host, "N", 1'800'000'000'000, info, hidden};
  const Json bcc{{"sendTo", "list"}, {"list", "L1"}, {"listMode", "bcc"}, {"subject", "News for {{who}}"},
                 {"body", "Hello."}, {"footer", false}};
  auto out = send->run_fn(context, bcc, Json{{"who", "all"}});
  ASSERT_TRUE(std::holds_alternative<registry::StepOutput>(out)) << failure(out);
  // Counts people, not messages: two recipients, yet the fake holds a single sent message.
  EXPECT_EQ(std::get<registry::StepOutput>(out).value["count"], 2);
  Json s = sent();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0]["defects"], Json::array());
  EXPECT_EQ(s[0]["headers"]["to"][0], "undisclosed-recipients:;");
  EXPECT_EQ(s[0]["headers"]["subject"][0], "News for all");
  // Bcc reaches Gmail in the message it sends from; Gmail keeps it only in the sender's copy.
  EXPECT_NE(s[0]["headers"]["bcc"][0].get<std::string>().find("eve@example.net"), std::string::npos);

  Json each = bcc;
  each["listMode"] = "each";
  each["body"] = "Hi {{recipient.name}}.";
  auto per = send->run_fn(context, each, Json::object());
  ASSERT_TRUE(std::holds_alternative<registry::StepOutput>(per)) << failure(per);
  s = sent();
  // One Bcc message from before plus one for each of the two people.
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[1]["headers"]["to"][0], "dora@example.org");
  EXPECT_EQ(s[1]["text"], "Hi Dora.");
  EXPECT_EQ(s[2]["text"], "Hi eve.");
  // One sleep in total: the Bcc run had a single message to send, and the second run waits only
  // between its two.
  EXPECT_EQ(host->sleeps(), (std::vector<std::chrono::nanoseconds>{std::chrono::seconds(1)}));
  // Each entry is a time and the number of people reached, so the Bcc message counts as 2 and each
  // single message as 1, four in all. The times are equal because both runs share one context.
  EXPECT_EQ(host->cursors().at("emailcap/P/N"), "[[1800000000000,2],[1800000000000,1],[1800000000000,1]]");

  // A reply draft ignores the list settings; a new one saves one draft per the list mode.
  Json new_drafts = each;
  new_drafts["mode"] = "new";
  auto drafts = draft->run_fn(context, new_drafts, Json::object());
  ASSERT_TRUE(std::holds_alternative<registry::StepOutput>(drafts)) << failure(drafts);
  EXPECT_EQ(std::get<registry::StepOutput>(drafts).value["drafts"], 2);
  EXPECT_EQ(accounts.fake().state()["drafts"].size(), 2u);
  // Still three: saving drafts must not send anything.
  EXPECT_EQ(sent().size(), 3u);
}

}  // namespace
}  // namespace talvick::pipelines::nodes::google
