// The Gmail actions against our Google fake, which reads every sent message with Python's
// email package.
#include "pipelines/nodes/google/gmail_actions.h"

#include <gtest/gtest.h>

#include <fstream>

#include "pipelines/nodes/google/gmail.h"
#include "tests/support/google_peer.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace talvick::pipelines::nodes::google {
namespace {

// Each test gets its own fake Google, connected account and host, so mailboxes, labels and request
// logs don't carry over. Tests call run() with a step function and then look at its outcome, at
// the fake's state or at the fake's request log.
class GmailActions : public ::testing::Test {
 protected:
  GmailActions() {
    // ADD_FAILURE is used since gtest's ASSERT macros return from the function, which a
    // constructor can't do.
    accounts.connect(host);
    if (!accounts.fake().ready()) ADD_FAILURE() << "the Google fake didn't start";
  }
  StepOutcome run(StepOutcome (*fn)(const StepContext&, const Json&, const Json&),
                  const Json& settings, const Json& input, registry::DryRun dry = registry::DryRun::No,
                  std::optional<std::string> account = std::string(test::GoogleAccounts::kAccount)) {
    // Passing nullopt as the account stands for a step without one; the default is the account
    // that the fake knows.
    registry::StepContext context{account, host, "N", 1'800'000'000'000, info, hidden};
    context.testing = dry;
    return fn(context, settings, input);
  }
  // The incoming email as the new-email trigger hands it on.
  Json incoming(const std::string& extra_headers = "") {
    // The mailbox's own address appears in To and, in other capitals, in Cc, so a reply to all
    // must drop it in both spellings.
    const std::string id = accounts.fake().seed(
        "From: Bo <bo@example.org>\r\nTo: ann@example.com, carl@example.net\r\nCc: Ann@Example.com\r\n"
        "Subject: Invoice\r\nMessage-ID: <in1@example.org>\r\nReferences: <r0@example.org>\r\n" +
        extra_headers + "\r\nHello\r\n");
    auto record = fetch_gmail_email(host, test::GoogleAccounts::kAccount, id, {}, "ann@example.com");
    // EXPECT, not ASSERT, because this function returns a value; a failed fetch is reported and
    // the test goes on with null.
    EXPECT_TRUE(record) << (record ? "" : record.error().message);
    return record ? *record : Json();
  }
  Json sent() { return accounts.fake().state()["sent"]; }
  // Counts attempts in the request log, so a send that the fake turned down would show here though
  // not in sent(). Forwards go to the upload address and aren't counted.
  int sends() {
    int n = 0;
    for (const auto& r : accounts.fake().requests()) n += r.starts_with("POST /gmail/v1/users/me/messages/send");
    return n;
  }

  // Members are built in the order they are declared, and accounts takes ca, so ca must stay above
  // it.
  test::TestCa ca;
  test::GoogleAccounts accounts{ca};
  engine::TestHost host;
  registry::RunInfo info{"r", "P", "Pipe", "N"};
  std::vector<std::string> hidden;
};

TEST_F(GmailActions, AReplyStaysInItsConversationAsPythonReadsIt) {
  const Json in = incoming();
  auto out = run(gmail_reply_run, Json{{"body", "Thanks, {{fromName}}."}, {"replyAll", true}, {"confirm", false}}, in);
  auto* ok = std::get_if<registry::StepOutput>(&out);
  ASSERT_TRUE(ok) << (std::holds_alternative<registry::StepFailed>(out)
                          ? std::get<registry::StepFailed>(out).error.message : "");
  const Json s = sent();
  ASSERT_EQ(s.size(), 1u);
  const Json& h = s[0]["headers"];
  // What Python's parser complained about; an empty list means that it read the message without a
  // defect.
  EXPECT_EQ(s[0]["defects"], Json::array());
  EXPECT_EQ(h["in-reply-to"], Json{"<in1@example.org>"});
  // The original's own References come first, then its Message-ID: <r0...> followed by <in1...>.
  EXPECT_EQ(h["references"], Json{"<r0@example.org> <in1@example.org>"});
  EXPECT_EQ(h["subject"], Json{"Re: Invoice"});
  // Bo, the sender, becomes To. Of ann, carl and Ann only carl is left for Cc.
  EXPECT_EQ(h["to"], Json{"bo@example.org"});
  EXPECT_EQ(h["cc"], Json{"carl@example.net"});  // not the mailbox's own address
  EXPECT_EQ(s[0]["threadId"], in["threadId"]);
  EXPECT_EQ(ok->value["threadId"], in["threadId"]);
  EXPECT_EQ(ok->value["sent"], true);
  EXPECT_EQ(ok->value["subject"], "Re: Invoice");
  EXPECT_FALSE(ok->value.contains("bcc"));
}

TEST_F(GmailActions, ALineBreakInAnIdFromDataSendsNothing) {
  Json in = incoming();
  // Written into a header as it stands, this id would end In-Reply-To and begin a Bcc line, adding
  // a recipient nobody approved.
  in["messageId"] = "<in1@example.org>\r\nBcc: someone@example.net";
  auto out = run(gmail_reply_run, Json{{"body", "Hi"}, {"confirm", false}}, in);
  auto* failed = std::get_if<registry::StepFailed>(&out);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->error.message, "In-Reply-To can't contain line breaks.");
  // The first id is put right again, so this second failure can only come from "references", here
  // with a bare line feed.
  in["messageId"] = "<in1@example.org>";
  in["references"] = "<r0@example.org>\nBcc: someone@example.net";
  EXPECT_TRUE(std::holds_alternative<registry::StepFailed>(
      run(gmail_reply_run, Json{{"body", "Hi"}, {"confirm", false}}, in)));
  // The same by another way: the line break reaches the subject through a template and not through
  // the reply headers.
  auto send = run(gmail_send_run,
                  Json{{"to", "x@example.org"}, {"subject", "{{subject}}"}, {"body", "b"}, {"confirm", false}},
                  Json{{"subject", "Hi\r\nBcc: someone@example.net"}});
  EXPECT_TRUE(std::holds_alternative<registry::StepFailed>(send));
  // Both are checked: no request went out, and the fake holds no sent message.
  EXPECT_EQ(sends(), 0);
  EXPECT_EQ(sent(), Json::array());
}

TEST_F(GmailActions, SendKeepsBccInTheSentCopyOnlyAndA429WaitsAsAsked) {
  auto out = run(gmail_send_run,
                 Json{{"to", ""}, {"bcc", "hidden@example.org"}, {"subject", "S"}, {"body", "B"}, {"confirm", false}},
                 Json::object());
  ASSERT_TRUE(std::holds_alternative<registry::StepOutput>(out));
  const Json s = sent();
  ASSERT_EQ(s.size(), 1u);
  // With To left empty the composer writes this empty group instead. Bcc has to be in the message
  // handed over, as Gmail takes the recipients from its headers.
  EXPECT_EQ(s[0]["headers"]["to"], Json{"undisclosed-recipients:;"});
  EXPECT_EQ(s[0]["headers"]["bcc"], Json{"hidden@example.org"});

  // A 429 is worth another try, after the wait Gmail asked for.
  accounts.fake().fault({{"path", "/gmail/v1/users/me/messages/send"}, {"status", 429}, {"retryAfter", "3"}});
  auto slow = run(gmail_send_run, Json{{"to", "a@example.org"}, {"subject", "S"}, {"body", "B"}, {"confirm", false}},
                  Json::object());
  auto* failed = std::get_if<registry::StepFailed>(&slow);
  ASSERT_TRUE(failed);
  EXPECT_TRUE(failed->error.retryable);
  // The header's 3 counts seconds, the step's wait milliseconds: 3 x 1000 = 3000.
  EXPECT_EQ(failed->error.wait_ms, 3000u);
}

TEST_F(GmailActions, GateAndInputChecksComeFirst) {
  const Json in = incoming();
  // incoming() has already fetched the email, and the last check of this test needs an empty log.
  accounts.fake().forget_log();
  // In turn: no account, an id that isn't text, an empty id, a body that renders to blanks, and an
  // id that passes the first check but can't be a path segment. None of them may reach the fake.
  const std::pair<StepOutcome, std::string> cases[] = {
      {run(gmail_reply_run, Json{{"body", "x"}}, in, registry::DryRun::No, std::nullopt), std::string(kNoGmailAccount)},
      {run(gmail_reply_run, Json{{"body", "x"}}, Json{{"id", 5}}), std::string(kNoGmailEmail)},
      {run(gmail_archive_run, Json::object(), Json{{"id", ""}}), std::string(kNoGmailEmail)},
      {run(gmail_reply_run, Json{{"body", " {{nothing}} "}}, in),
       "The reply is empty. Put an AI \u201cDraft a reply\u201d step before this, or write the reply here."},
      {run(gmail_archive_run, Json::object(), Json{{"id", ".."}}), std::string(kNoGmailEmail)},
  };
  for (const auto& [outcome, message] : cases) {
    auto* failed = std::get_if<registry::StepFailed>(&outcome);
    ASSERT_TRUE(failed) << message;
    EXPECT_EQ(failed->error.message, message);
  }
  // Practice is decided in the send gate, past all the input checks, and still sends no request.
  auto practice = run(gmail_reply_run, Json{{"body", "x"}, {"practice", true}}, in);
  auto* would = std::get_if<registry::StepOutput>(&practice);
  ASSERT_TRUE(would);
  EXPECT_EQ(would->value["practice"], true);
  EXPECT_EQ(accounts.fake().requests(), std::vector<std::string>{});
}

TEST_F(GmailActions, ArchiveReadAndStarChangeOnlyTheirLabels) {
  const Json in = incoming();
  const std::string id = in["id"];
  // Asks the fake anew at each call, so every check sees the labels of that moment.
  auto labels = [&] { return accounts.fake().state()["messages"][id]["labelIds"]; };
  auto dry = run(gmail_archive_run, Json::object(), in, registry::DryRun::Yes);
  EXPECT_EQ(std::get<registry::StepOutput>(dry).value["changed"],
            (Json{{"dryRun", true}, {"wouldChange", {{"archived", true}}}}));
  // The dry run left both labels that a freshly seeded email has.
  EXPECT_EQ(labels(), (Json{"INBOX", "UNREAD"}));

  auto archived = run(gmail_archive_run, Json::object(), in);
  EXPECT_EQ(std::get<registry::StepOutput>(archived).value["changed"], (Json{{"archived", true}}));
  // The email's own fields are still there beside "changed", so a later step can work on them.
  EXPECT_EQ(std::get<registry::StepOutput>(archived).value["subject"], "Invoice");
  EXPECT_EQ(labels(), Json{"UNREAD"});
  (void)run(gmail_mark_read_run, Json{{"as", "read"}}, in);
  (void)run(gmail_star_run, Json{{"star", "add"}}, in);
  // After archiving only UNREAD was left; marking read takes it off and the star is added. The two
  // calls that follow undo exactly this.
  EXPECT_EQ(labels(), Json{"STARRED"});
  (void)run(gmail_mark_read_run, Json{{"as", "unread"}}, in);
  (void)run(gmail_star_run, Json{{"star", "remove"}}, in);
  EXPECT_EQ(labels(), Json{"UNREAD"});
}

TEST_F(GmailActions, AForwardCarriesTheOriginalBytesAndADraftStaysInTheConversation) {
  const std::string original =
      "From: Bo <bo@example.org>\r\nTo: ann@example.com\r\nSubject: Report\r\nMessage-ID: <rep@example.org>\r\n"
      "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nThe numbers: 1, 2, 3.\r\n";
  const std::string id = accounts.fake().seed(original);
  auto in = fetch_gmail_email(host, test::GoogleAccounts::kAccount, id, {}, "ann@example.com");
  ASSERT_TRUE(in);
  auto out = run(gmail_forward_run, Json{{"to", "carl@example.net"}, {"note", "FYI"}, {"confirm", false}}, *in);
  auto* ok = std::get_if<registry::StepOutput>(&out);
  ASSERT_TRUE(ok) << std::get<registry::StepFailed>(out).error.message;
  const Json s = sent();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0]["defects"], Json::array());
  EXPECT_EQ(s[0]["headers"]["subject"], Json{"Fwd: Report"});
  // A forward isn't a reply, so it carries no threading header and, as checked below, gets a
  // conversation of its own.
  EXPECT_FALSE(s[0]["headers"].contains("in-reply-to"));
  // The forwarded message is the original, byte for byte, as a message/rfc822 part.
  const std::string raw = s[0]["raw"];
  EXPECT_NE(raw.find("Content-Type: message/rfc822"), std::string::npos);
  // The search for the whole original works only because it is embedded as it is; base64 or
  // changed line ends would make it fail.
  EXPECT_NE(raw.find(original), std::string::npos);
  EXPECT_NE(ok->value["threadId"], in->at("threadId"));

  // No "mode" is given, so the draft is a reply and keeps the thread id and In-Reply-To of the
  // original.
  auto draft = run(gmail_draft_run, Json{{"body", "Draft reply"}}, *in);
  auto* saved = std::get_if<registry::StepOutput>(&draft);
  ASSERT_TRUE(saved) << std::get<registry::StepFailed>(draft).error.message;
  const Json drafts = accounts.fake().state()["drafts"];
  ASSERT_EQ(drafts.size(), 1u);
  EXPECT_EQ(drafts[0]["threadId"], in->at("threadId"));
  EXPECT_EQ(drafts[0]["headers"]["in-reply-to"], Json{"<rep@example.org>"});
  EXPECT_EQ(saved->value["subject"], "Re: Report");
  EXPECT_TRUE(saved->value["draftId"].is_string());
  // A new email needs no input, hence the null. Being practice it must not be saved, so the count
  // below stays at 1.
  auto practice = run(gmail_draft_run, Json{{"mode", "new"}, {"to", "x@example.org"}, {"practice", true}}, Json());
  EXPECT_EQ(std::get<registry::StepOutput>(practice).value["practice"], true);
  EXPECT_EQ(accounts.fake().state()["drafts"].size(), 1u);
}

TEST_F(GmailActions, AttachmentsAreSavedUnderSafeNamesBesideWhatIsThere) {
  test::TempDir home("talvick-gmail-home-");
  // "~" in the folder setting must lead into the temporary folder, not into the home of whoever
  // runs the tests.
  test::ScopedEnv env("HOME", home.path().string());
  std::filesystem::create_directories(home.path() / "Downloads");
  // Takes the name of the first attachment, to show that saving goes around an existing file.
  std::ofstream(home.path() / "Downloads" / "report.pdf") << "kept";
  const std::string raw =
      "From: Bo <bo@example.org>\r\nTo: ann@example.com\r\nSubject: Files\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nSee.\r\n"
      "--b\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment; filename=\"report.pdf\"\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\nUERGIQ==\r\n"
      "--b\r\nContent-Type: text/plain\r\nContent-Disposition: attachment; filename=\"../../.bashrc\"\r\n\r\nevil\r\n"
      "--b\r\nContent-Type: text/plain\r\nContent-Disposition: attachment; filename=\"..\"\r\n\r\ndots\r\n"
      "--b--\r\n";
  const std::string id = accounts.fake().seed(raw);
  auto in = fetch_gmail_email(host, test::GoogleAccounts::kAccount, id, {}, "ann@example.com");
  ASSERT_TRUE(in);
  // The plain text part without a Content-Disposition is the email's body and isn't listed.
  ASSERT_EQ(in->at("attachments").size(), 3u);

  auto dry = run(gmail_save_attachments_run, Json{{"folder", "~/Downloads"}}, *in, registry::DryRun::Yes);
  EXPECT_EQ(std::get<registry::StepOutput>(dry).value["dryRun"], true);
  EXPECT_FALSE(std::filesystem::exists(home.path() / "Downloads" / "report 2.pdf"));

  auto out = run(gmail_save_attachments_run, Json{{"folder", "~/Downloads"}}, *in);
  auto* ok = std::get_if<registry::StepOutput>(&out);
  ASSERT_TRUE(ok) << std::get<registry::StepFailed>(out).error.message;
  EXPECT_EQ(ok->value["count"], 3);
  std::vector<std::string> names;
  for (const auto& f : ok->value["files"]) names.push_back(f["name"]);
  // "report.pdf" is taken, so a 2 goes before the extension. "../../.bashrc" loses its folders and
  // its leading dot. Nothing usable is left of "..", so it gets the fallback name.
  EXPECT_EQ(names, (std::vector<std::string>{"report 2.pdf", "bashrc", "attachment"}));
  std::ifstream kept(home.path() / "Downloads" / "report.pdf");
  std::string first;
  kept >> first;
  EXPECT_EQ(first, "kept");
  std::ifstream saved(home.path() / "Downloads" / "report 2.pdf");
  std::string pdf;
  saved >> pdf;
  // The file holds the decoded content, not the base64 text that the message carried.
  EXPECT_EQ(pdf, "PDF!");
  EXPECT_FALSE(std::filesystem::exists(home.path() / ".bashrc"));

  // A hidden folder is refused before any download, and it isn't created either.
  auto hidden_folder = run(gmail_save_attachments_run, Json{{"folder", "~/.ssh"}}, *in);
  EXPECT_TRUE(std::holds_alternative<registry::StepFailed>(hidden_folder));
  EXPECT_FALSE(std::filesystem::exists(home.path() / ".ssh"));
}

TEST_F(GmailActions, LabelsAreFoundByNameOrIdAndMadeOnceWhenMissing) {
  (void)accounts.fake().control("/labels", core::Json::array({{{"id", "Label_50"}, {"name", "Clients"}, {"type", "user"}}}));
  const Json in = incoming();
  const std::string id = in["id"];
  // "add" splits into five pieces: clients, Invoice from the subject, Invoice again, an empty one
  // and starred, of which three remain. A semicolon doesn't separate, so "inbox; x" is one unknown
  // name and INBOX must stay on the email.
  auto out = run(gmail_label_run,
                 Json{{"add", "clients, {{subject}}, Invoice ,, starred"}, {"remove", "inbox; x, UNREAD"}}, in);
  auto* ok = std::get_if<registry::StepOutput>(&out);
  ASSERT_TRUE(ok) << std::get<registry::StepFailed>(out).error.message;
  EXPECT_EQ(ok->value["changed"], (Json{{"added", {"clients", "Invoice", "starred"}}, {"removed", {"inbox; x", "UNREAD"}}}));
  const Json state = accounts.fake().state();
  int made = 0;
  std::string invoice_id;
  for (const auto& l : state["labels"]) {
    if (l["name"] == "Invoice") {
      ++made;
      invoice_id = l["id"];
    }
  }
  EXPECT_EQ(made, 1);  // "{{subject}}" and "Invoice" are one label
  // "clients" found Label_50 despite its small c, "starred" found Gmail's own label, and only
  // UNREAD was taken off.
  EXPECT_EQ(state["messages"][id]["labelIds"], (Json{"INBOX", "Label_50", invoice_id, "STARRED"}));

  // With "create" false a missing label is a failure, where the run above made one.
  auto refused = run(gmail_label_run, Json{{"add", "Nowhere"}, {"create", false}}, in);
  EXPECT_EQ(std::get<registry::StepFailed>(refused).error.message, "There's no Gmail label called \u201cNowhere\u201d.");
  // Only blanks around a comma: both pieces are dropped, which leaves nothing to add or remove.
  auto nothing = run(gmail_label_run, Json{{"add", " , "}}, in);
  EXPECT_EQ(std::get<registry::StepFailed>(nothing).error.message, "Name a label to add or remove.");
  // Input that isn't an object has no place for "changed" and comes back untouched.
  EXPECT_EQ(with_changed(Json("text"), Json{{"a", 1}}), Json("text"));
}

}  // namespace
}  // namespace talvick::pipelines::nodes::google
