/*
 * Tests folder resolution and the help text on plain values, then runs the operations against a
 * local JMAP server whose submissions end in an SMTP sink. The fixture wires the test host to that
 * server, so calls take the normal path through the host. Tests act through the back end's
 * functions and then read mailboxes, keywords and delivered mail back to see what really changed.
 * Server controls bring about refusals and missing pieces, and one test replaces the host's call
 * handler to lose an answer at a chosen moment.
 */
#include "pipelines/nodes/fastmail/fastmail.h"

#include <gtest/gtest.h>

#include "pipelines/email/text_util.h"
#include "pipelines/engine/invoke.h"
#include "tests/support/jmap_peer.h"
#include "tests/support/mail_peers.h"

namespace talvick::pipelines::nodes::fastmail {
namespace {

using engine::TestHost;

// The set holds deliberate traps: "Inbox Old" has no role, the nested Clients stands before the
// top-level one, and Loop A and Loop B are each other's parents, so building their paths must end
// by itself.
std::vector<JmapMailbox> boxes() {
  return {{"i", "Inbox", "inbox", std::nullopt},   {"n", "Inbox Old", std::nullopt, std::nullopt},
          {"j", "Spam", "junk", std::nullopt},     {"w", "Work", std::nullopt, std::nullopt},
          {"c", "Clients", std::nullopt, "w"},     {"x", "Clients", std::nullopt, std::nullopt},
          {"a", "Loop A", std::nullopt, "b"},      {"b", "Loop B", std::nullopt, "a"}};
}

TEST(MailboxByRoleTest, ResolvesRolesPathsAndNames) {
  const auto all = boxes();
  // "Clients" must give x, although c has that name and comes first, because x's whole path
  // matches. "Loop A" can match only by name, since its path is a long repetition. "\Archive"
  // gives nothing because no mailbox has that role.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"INBOX", "i"},        {"inbox", "i"},         {"  Inbox ", "i"},      {"\\Inbox", "i"},
      {"\\Spam", "j"},       {"\\\\JUNK", "j"},      {"\\Flagged", std::nullopt},
      {"Work/Clients", "c"}, {"work/clients/", "c"}, {"/Work/Clients", "c"}, {"Clients", "x"},
      {"\\Archive", std::nullopt}, {"Loop A", "a"}};
  for (const auto& [text, id] : cases) {
    auto found = mailbox_by_role(all, text);
    EXPECT_EQ(found ? std::optional<std::string>(found->id) : std::nullopt, id) << text;
  }
  // Without a mailbox of the role, a mailbox named Inbox is not taken.
  EXPECT_FALSE(mailbox_by_role({{"n", "Inbox", std::nullopt, std::nullopt}}, "INBOX"));
}

TEST(FastmailHowItWorksTest, SendingStepsAddTheDailyLimitNote) {
  store::Workflow w;
  store::Node reply;
  reply.id = "r";
  reply.type_id = "fastmail.action.reply";
  store::Node move;
  move.id = "m";
  move.type_id = "fastmail.action.move";
  w.nodes = {reply, move};
  // Checks only the end of the text, because the note is appended to the shared hints; the move
  // step below must get those hints unchanged.
  EXPECT_TRUE(fastmail_actions_how_it_works(w, "r")->ends_with("it lifts after a day"));
  EXPECT_EQ(fastmail_actions_how_it_works(w, "m"), std::string(kFastmailHints));
  EXPECT_EQ(fastmail_actions_how_it_works(w, "zz"), std::nullopt);
}

// The back end against the JMAP server of ours, which relays submissions to aiosmtpd.
class FastmailServerTest : public ::testing::Test {
 protected:
  // Members are built before the body runs, so `host` and `fastmail` exist here although they are
  // declared further down.
  FastmailServerTest() { fastmail.connect(host); }
  test::MailCerts certs;
  // Declaration order matters from here on: the sink needs the certificates, and the mail server
  // needs both the CA and the sink's port.
  test::SmtpSink sink{certs.leaf()};
  test::TestCa ca;
  test::FastmailAccounts fastmail{ca, {"fm-test-token", "ann@example.com", sink.port()}};
  TestHost host;
  const std::string account = test::FastmailAccounts::kAccount;

  // Gives an empty session after a recorded failure, so a helper used inside an expression doesn't
  // have to stop the test.
  JmapSession session() {
    auto s = jmap::jmap_session(host, account);
    EXPECT_TRUE(s);
    return s ? *s : JmapSession{};
  }
  // A failed query gives an empty list, the same as an empty mailbox.
  std::vector<std::string> ids_in(const std::string& mailbox) {
    auto q = jmap::jmap_email_query(host, account, session(), Json{{"inMailbox", mailbox}}, 100);
    return q ? q->ids : std::vector<std::string>{};
  }
  // Returns JSON null when the email can't be read, which then differs from the expected object in
  // the comparisons.
  Json email(const std::string& id, std::vector<std::string> properties) {
    auto got = jmap::jmap_email_get(host, account, session(), {id}, properties);
    return got && !got->empty() ? got->front() : Json();
  }
  static email::Composed plain(const OutgoingEmail& e) { return email::build_plain_email(e); }
};

TEST_F(FastmailServerTest, FindsMovesAndMarksTheIncomingEmail) {
  ASSERT_TRUE(fastmail.server().ready());
  fastmail.server().add_email("Inbox", "From: bo@example.org\r\nMessage-ID: <m1@example.org>\r\nSubject: Hi\r\n\r\nHello\r\n");
  const std::string id = ids_in("mb-inbox").at(0);
  EXPECT_EQ(fetch_fastmail_email(host, account, Json{{"jmapId", id}}), id);
  // The unknown jmapId forces the second route, the search by Message-ID, which must lead to the
  // same email.
  EXPECT_EQ(fetch_fastmail_email(host, account, Json{{"jmapId", "gone"}, {"messageId", "<m1@example.org>"}}), id);
  // The same Message-ID without its angle brackets isn't searched for, so the email counts as gone
  // even though it is in the account.
  auto unsearched = fetch_fastmail_email(host, account, Json{{"jmapId", "gone"}, {"messageId", "m1@example.org"}});
  ASSERT_FALSE(unsearched);
  EXPECT_EQ(unsearched.error().message, kEmailGone);
  EXPECT_FALSE(unsearched.error().retryable);

  ASSERT_TRUE(set_fastmail_keyword(host, account, id, Keyword::Flagged, true));
  EXPECT_EQ(email(id, {"keywords"})["keywords"], (Json{{"$flagged", true}}));
  ASSERT_TRUE(set_fastmail_keyword(host, account, id, Keyword::Flagged, false));
  // An empty object shows that switching off removes the keyword and doesn't store it as false.
  EXPECT_EQ(email(id, {"keywords"})["keywords"], Json::object());

  // The lower-case path must still find Work/Clients.
  ASSERT_TRUE(move_fastmail_email(host, account, id, "work/clients"));
  // Comparing the whole map shows that the email left the Inbox and wasn't merely added to a
  // second folder.
  EXPECT_EQ(email(id, {"mailboxIds"})["mailboxIds"], (Json{{"mb-clients", true}}));
  // After C++ escaping the folder text has two backslashes before "spam", and it must resolve to
  // the junk role.
  ASSERT_TRUE(move_fastmail_email(host, account, id, "\\\\spam"));
  EXPECT_EQ(email(id, {"mailboxIds"})["mailboxIds"], (Json{{"mb-junk", true}}));
  // Flagged is a keyword here and not a folder role, so the text falls through to the name search
  // and finds nothing. The error quotes it with the backslash kept.
  auto nowhere = move_fastmail_email(host, account, id, "\\Flagged");
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().message, "There's no folder “\\Flagged” in this Fastmail account.");
  EXPECT_FALSE(nowhere.error().retryable);

  auto raw = incoming_fastmail_email(host, account, Json{{"jmapId", id}});
  ASSERT_TRUE(raw) << raw.error().message;
  EXPECT_TRUE(raw->starts_with("From: bo@example.org\r\n"));
  // Input in the folder-and-uid form has no jmapId, so it gets the message about connecting a
  // Fastmail trigger.
  EXPECT_EQ(incoming_fastmail_email(host, account, Json{{"folder", "INBOX"}, {"uid", 4}}).error().message, kNoEmail);
}

TEST_F(FastmailServerTest, ABccSendReachesEveryoneWithoutItsBccLineAndTheCopyMovesToSent) {
  ASSERT_TRUE(fastmail.server().ready());
  ASSERT_TRUE(sink.ready());
  OutgoingEmail e;
  e.to = "To Person <to@example.org>";
  e.cc = "cc@example.org";
  // The second address repeats the To recipient in capitals, to show that one person isn't listed
  // twice.
  e.bcc = "hidden@example.org, TO@example.org";
  e.subject = "Plans";
  e.body = "See you.";
  // "note" must pass through to the output, while the "sentCopy" given here must lose to the value
  // the send works out itself.
  auto out = send_fastmail_email(host, account, 1'800'000'000'000, e, plain, Json{{"note", "x"}, {"sentCopy", "no"}});
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ((*out)["sent"], true);
  EXPECT_EQ((*out)["sentCopy"], "server");
  EXPECT_EQ((*out)["note"], "x");
  EXPECT_FALSE(out->contains("warning"));
  // The Message-ID takes its domain from the sending address.
  EXPECT_TRUE((*out)["messageId"].get<std::string>().ends_with("@example.com>"));

  const auto [rcpt, data] = test::delivery_of(sink.events());
  // Four addresses were given and three are expected, in To, Cc, Bcc order. The hidden one arrives
  // only through the envelope, since the delivered data checked below mentions neither it nor a
  // Bcc line.
  EXPECT_EQ(rcpt, (std::vector<std::string>{"to@example.org", "cc@example.org", "hidden@example.org"}));
  EXPECT_NE(data.find("Subject: Plans\r\n"), std::string::npos);
  EXPECT_EQ(data.find("Bcc"), std::string::npos);
  EXPECT_EQ(data.find("hidden@"), std::string::npos);

  // One email in Sent and none in Drafts shows that the copy was moved, not duplicated.
  const auto sent = ids_in("mb-sent");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(ids_in("mb-drafts").empty());
  Json copy = email(sent[0], {"keywords", "headers"});
  // $draft has been removed by the patch, and $seen remains from the import.
  EXPECT_EQ(copy["keywords"], (Json{{"$seen", true}}));
  // The stored copy must lack the Bcc header as well as the delivered one, because both come from
  // the same uploaded message.
  for (const auto& h : copy["headers"]) EXPECT_NE(email::ascii_lower(h["name"].get<std::string>()), "bcc");
}

TEST_F(FastmailServerTest, RefusedAndHalfDoneSendsSayWhatHappened) {
  ASSERT_TRUE(fastmail.server().ready());
  OutgoingEmail e;
  e.to = "to@example.org";
  e.subject = "S";
  e.body = "B";
  // The import succeeds and only the submission is refused, which is the case that leaves a copy
  // to delete.
  fastmail.server().control(Json{{"refuseSubmission", {{"type", "invalidRecipients"},
                                                       {"invalidRecipients", Json::array({"x", "y"})}}}});
  fastmail.server().forget_requests();
  auto refused = send_fastmail_email(host, account, 1, e, plain, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Fastmail didn't send it (nobody got it): invalidRecipients: x, y");
  EXPECT_FALSE(refused.error().retryable);
  // The last request is the cleanup that destroys the imported copy; the log was emptied before
  // the send so that only this run counts.
  EXPECT_EQ(fastmail.server().requests().back(), "POST api Email/set");
  EXPECT_TRUE(ids_in("mb-drafts").empty());  // the imported copy was destroyed

  fastmail.server().control(Json{{"refuseImport", {{"type", "invalidEmail"}, {"description", "Bad message"}}}});
  // Here the import itself fails, so the message says that Fastmail didn't take the message, not
  // that it didn't send it.
  auto not_taken = send_fastmail_email(host, account, 1, e, plain, nullptr);
  EXPECT_EQ(not_taken.error().message, "Fastmail didn't take the message: Bad message (invalidEmail)");

  fastmail.server().control(Json{{"noSent", true}});
  // The send succeeds without a Sent folder, and only the warning tells that the copy stayed
  // behind.
  auto no_sent = send_fastmail_email(host, account, 1, e, plain, nullptr);
  ASSERT_TRUE(no_sent);
  EXPECT_EQ((*no_sent)["sentCopy"], "drafts");
  EXPECT_EQ((*no_sent)["warning"], "Sent, but this account has no Sent folder: the copy is in Drafts.");

  // Leaves out the implicit Email/set, so the sender can't confirm the move and must report Drafts
  // although a Sent folder exists.
  fastmail.server().control(Json{{"dropImplicitSet", true}});
  auto unmoved = send_fastmail_email(host, account, 1, e, plain, nullptr);
  ASSERT_TRUE(unmoved);
  EXPECT_EQ((*unmoved)["warning"], "Sent, but Fastmail didn't move the copy to Sent: it's in Drafts.");

  // The first identity doesn't match the user name and the second matches except for case, so
  // picking the second needs the comparison that ignores case.
  fastmail.server().control(Json{{"identities", Json::array({{{"id", "I7"}, {"email", "other@example.com"}},
                                                              {{"id", "I8"}, {"email", "ANN@example.com"}}})}});
  fastmail.server().forget_requests();
  auto second_identity = send_fastmail_email(host, account, 1, e, plain, nullptr);
  ASSERT_TRUE(second_identity);
  EXPECT_TRUE((*second_identity)["messageId"].get<std::string>().ends_with("@example.com>"));
  fastmail.server().control(Json{{"identities", Json::array()}});
  // sending_identity hides the empty list by falling back to the user name; the send's own lookup
  // then reports it.
  auto none = send_fastmail_email(host, account, 1, e, plain, nullptr);
  EXPECT_EQ(none.error().message, "This Fastmail account has no sending identity.");
  EXPECT_EQ(sending_identity(host, account), "ann@example.com");  // falls back to the user name
}

TEST_F(FastmailServerTest, ASendingRequestWithoutAnAnswerIsNeverRepeated) {
  ASSERT_TRUE(fastmail.server().ready());
  // The working handler is kept so that all requests but the intercepted one still reach the
  // server.
  auto real = host.on_account_call;
  host.on_account_call = [&](const std::string& id, engine::ApiRequest r) -> engine::ApiResult {
    // Recognises the sending request by its method name in the JSON body. The session, identity,
    // folder and upload calls pass, so the failure falls exactly where the outcome is unknown.
    if (auto* body = std::get_if<engine::JsonBody>(&r.body);
        body && body->value.dump().find("EmailSubmission/set") != std::string::npos)
      return std::unexpected(engine::ApiError::plain("Couldn't reach Fastmail: the request timed out", 0));
    return real(id, std::move(r));
  };
  OutgoingEmail e;
  e.to = "to@example.org";
  e.body = "B";
  auto out = send_fastmail_email(host, account, 1, e, plain, nullptr);
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().retryable);
  // This mark is what separates the failure from one that may simply be tried again; the error is
  // retryable in both halves of the test.
  EXPECT_TRUE(out.error().may_have_arrived);
  // A failure before the sending request may be tried again.
  host.on_account_call = [](const std::string&, engine::ApiRequest) -> engine::ApiResult {
    return std::unexpected(engine::ApiError::plain("Couldn't reach Fastmail: the request timed out", 0));
  };
  // The handler now fails each call with the same timeout, so the send stops at its first request.
  // The lack of the mark comes from where the failure happened, not from the kind of error.
  auto early = send_fastmail_email(host, account, 1, e, plain, nullptr);
  EXPECT_TRUE(early.error().retryable);
  EXPECT_FALSE(early.error().may_have_arrived);
}

TEST_F(FastmailServerTest, DraftsAreSavedInDrafts) {
  ASSERT_TRUE(fastmail.server().ready());
  // The message is passed in finished, since saving a draft uploads it as given, without a builder
  // or a Message-ID step.
  ASSERT_TRUE(save_fastmail_draft(host, account, "From: ann@example.com\r\nSubject: D\r\n\r\nx\r\n"));
  const auto drafts = ids_in("mb-drafts");
  ASSERT_EQ(drafts.size(), 1u);
  // Nothing is submitted, so no patch removes $draft and both keywords from the import remain.
  EXPECT_EQ(email(drafts[0], {"keywords"})["keywords"], (Json{{"$draft", true}, {"$seen", true}}));
}

}  // namespace
}  // namespace talvick::pipelines::nodes::fastmail
