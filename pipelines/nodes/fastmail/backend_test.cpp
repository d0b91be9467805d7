/*
 * Runs the Fastmail actions end to end against a local JMAP server and an SMTP sink, after
 * checking the list of types itself. The fixture connects the server to a test host, and run_step
 * calls an action's run function the way a pipeline step would. Results are then read from two
 * sides: the step's outcome, and what the server or the sink holds afterwards.
 */
#include "pipelines/nodes/fastmail/backend.h"

#include <gtest/gtest.h>

#include "tests/support/jmap_peer.h"
#include "tests/support/mail_peers.h"

namespace talvick::pipelines::nodes::fastmail {
namespace {

using engine::TestHost;

// Returns a reference into the given vector, so the vector must outlive its use. An unknown id
// throws, which fails the test at once instead of checking a wrong type.
const registry::NodeType& type_of(const std::vector<registry::NodeType>& types, std::string_view id) {
  for (const auto& t : types)
    if (t.type_id == id) return t;
  throw std::runtime_error("no such type");
}

TEST(FastmailActionTypesTest, NineTypesWithTheFastmailProviderKeywordAndScopes) {
  const auto types = fastmail_action_types();
  std::vector<std::string_view> ids;
  for (const auto& t : types) ids.push_back(t.type_id);
  // Compares the whole list, so a missing, extra or reordered action fails here.
  EXPECT_EQ(ids, (std::vector<std::string_view>{
                     "fastmail.action.send", "fastmail.action.reply", "fastmail.action.forward",
                     "fastmail.action.draft", "fastmail.action.mark_read", "fastmail.action.flag",
                     "fastmail.action.move", "fastmail.action.archive", "fastmail.action.attachments"}));
  for (const auto& t : types) {
    EXPECT_EQ(t.provider, "fastmail");
    // Exactly one: zero would mean the keyword was not added, two that it was added twice.
    EXPECT_EQ(std::count(t.keywords.begin(), t.keywords.end(), "fastmail"), 1) << t.type_id;
    EXPECT_TRUE(t.name.ends_with("(Fastmail)")) << t.name;
  }
  // Reply stands for the sending actions with two scopes, and draft below for those that need only
  // the mail scope.
  EXPECT_EQ(type_of(types, "fastmail.action.reply").scopes,
            (std::vector<std::string_view>{"urn:ietf:params:jmap:mail", "urn:ietf:params:jmap:submission"}));
  EXPECT_EQ(type_of(types, "fastmail.action.draft").scopes,
            std::vector<std::string_view>{"urn:ietf:params:jmap:mail"});
}

// The generic email action runs with the Fastmail back end, against the JMAP server of ours.
class FastmailActionsTest : public ::testing::Test {
 protected:
  // Runs after the members are built, so both the server and the host exist by the time they are
  // connected.
  FastmailActionsTest() { fastmail.connect(host); }
  test::MailCerts certs;
  // Declaration order matters from here on: the sink needs the certificates, and the accounts
  // below need the authority and the sink's port, so each must be built before what uses it.
  test::SmtpSink sink{certs.leaf()};
  test::TestCa ca;
  test::FastmailAccounts fastmail{ca, {"fm-test-token", "ann@example.com", sink.port()}};
  TestHost host;
  std::vector<registry::NodeType> types = fastmail_action_types();
  registry::RunInfo run{"r", "P", "Pipe", "N"};
  std::vector<std::string> hidden;

  // Builds a new context for each call with the same fixed time, so results don't depend on the
  // clock. The run record and the hidden list are fixture members and outlive the call.
  registry::StepOutcome run_step(std::string_view type, const Json& settings, const Json& input,
                                 registry::DryRun dry = registry::DryRun::No) {
    registry::StepContext context{test::FastmailAccounts::kAccount, host, "N", 1'800'000'000'000, run, hidden};
    context.testing = dry;
    return type_of(types, type).run_fn(context, settings, input);
  }
  // Puts one email in the Inbox and returns an item like the one a trigger would pass on. The id
  // is asked of the server, because the actions find the email by jmapId.
  Json incoming() {
    fastmail.server().add_email("Inbox",
                                "From: Bo <bo@example.org>\r\nTo: ann@example.com\r\nSubject: Hi\r\n"
                                "Message-ID: <in1@example.org>\r\n\r\nHello\r\n");
    auto s = jmap::jmap_session(host, test::FastmailAccounts::kAccount);
    auto q = jmap::jmap_email_query(host, test::FastmailAccounts::kAccount, *s, Json{{"inMailbox", "mb-inbox"}}, 1);
    // The new server of each test holds only this email in its Inbox, so the first id is the right
    // one; at() throws if the query came back empty.
    return Json{{"jmapId", q->ids.at(0)}, {"messageId", "<in1@example.org>"}, {"from", "Bo <bo@example.org>"},
                {"fromAddress", "bo@example.org"}, {"subject", "Hi"}, {"references", ""}, {"replyTo", ""}};
  }
  // Reads the email back from the server, so checks rest on its real state and not on what a step
  // reported. A failed or empty answer gives a null value, which then fails the comparison.
  Json keywords(const std::string& id) {
    auto s = jmap::jmap_session(host, test::FastmailAccounts::kAccount);
    auto got = jmap::jmap_email_get(host, test::FastmailAccounts::kAccount, *s, {id}, {"keywords", "mailboxIds"});
    return got && !got->empty() ? got->front() : Json();
  }
};

TEST_F(FastmailActionsTest, SendWithBccGoesToEveryoneWithoutTheBccLine) {
  ASSERT_TRUE(fastmail.server().ready());
  ASSERT_TRUE(sink.ready());
  auto out = run_step("fastmail.action.send",
                      Json{{"to", "to@example.org"}, {"cc", "cc@example.org"}, {"bcc", "secret@example.org"},
                           {"subject", "Hello"}, {"body", "Body"}, {"confirm", false}},
                      Json::object());
  auto* ok = std::get_if<registry::StepOutput>(&out);
  // The error text is read only if the check fails, and only if the outcome really holds a
  // failure.
  ASSERT_TRUE(ok) << (std::holds_alternative<registry::StepFailed>(out) ? std::get<registry::StepFailed>(out).error.message : "");
  EXPECT_EQ(ok->value["sentCopy"], "server");
  const auto [rcpt, data] = test::delivery_of(sink.events());
  // The Bcc address must be among the envelope recipients to get its copy, while the next check
  // makes sure it appears nowhere in the message that the others can read.
  EXPECT_EQ(rcpt, (std::vector<std::string>{"to@example.org", "cc@example.org", "secret@example.org"}));
  EXPECT_EQ(data.find("secret@"), std::string::npos);
  // The sender isn't in the settings; it comes from the account.
  EXPECT_NE(data.find("From: ann@example.com\r\n"), std::string::npos);
}

TEST_F(FastmailActionsTest, ReplyMarksAnsweredAndMailboxActionsChangeTheEmail) {
  ASSERT_TRUE(fastmail.server().ready());
  Json in = incoming();
  const std::string id = in["jmapId"];
  auto replied = run_step("fastmail.action.reply", Json{{"body", "Thanks"}, {"confirm", false}}, in);
  ASSERT_TRUE(std::holds_alternative<registry::StepOutput>(replied))
      << std::get<registry::StepFailed>(replied).error.message;
  EXPECT_EQ(std::get<registry::StepOutput>(replied).value["inReplyTo"], "<in1@example.org>");
  // Replying changes the original email too, and the later keyword check counts on this mark.
  EXPECT_EQ(keywords(id)["keywords"]["$answered"], true);

  ASSERT_TRUE(std::holds_alternative<registry::StepOutput>(run_step("fastmail.action.flag", Json{{"flagged", true}}, in)));
  ASSERT_TRUE(std::holds_alternative<registry::StepOutput>(run_step("fastmail.action.mark_read", Json{{"read", true}}, in)));
  // The whole set is compared: the mark from the reply must survive the two later changes, which
  // shows that setting one keyword leaves the others alone.
  EXPECT_EQ(keywords(id)["keywords"], (Json{{"$answered", true}, {"$flagged", true}, {"$seen", true}}));
  auto moved = run_step("fastmail.action.move", Json{{"folder", "Work/Clients"}}, in);
  ASSERT_TRUE(std::holds_alternative<registry::StepOutput>(moved));
  // Exact equality shows a move and not a copy: mb-inbox must be gone once mb-clients is set.
  EXPECT_EQ(keywords(id)["mailboxIds"], (Json{{"mb-clients", true}}));
  ASSERT_TRUE(std::holds_alternative<registry::StepOutput>(run_step("fastmail.action.archive", Json::object(), in)));
  // The archive step starts from the folder the move left, so mb-clients must be gone as well.
  EXPECT_EQ(keywords(id)["mailboxIds"], (Json{{"mb-archive", true}}));

  // An email-account item is not a Fastmail email.
  auto imap_item = run_step("fastmail.action.flag", Json::object(), Json{{"folder", "INBOX"}, {"uid", 3}});
  // The item has no jmapId, so holds_email turns it down.
  EXPECT_EQ(std::get<registry::StepFailed>(imap_item).error.message, kNoEmail);
  // A dry run of a move whose email is gone says so and moves nothing.
  auto dry = run_step("fastmail.action.move", Json{{"folder", "Inbox"}}, Json{{"jmapId", "gone"}}, registry::DryRun::Yes);
  ASSERT_TRUE(std::holds_alternative<registry::StepOutput>(dry));
  // The missing email is reported inside a successful outcome, so a dry run does not fail on it.
  EXPECT_EQ(std::get<registry::StepOutput>(dry).value["notLookedUp"], std::string(kEmailGone));
}

}  // namespace
}  // namespace talvick::pipelines::nodes::fastmail
