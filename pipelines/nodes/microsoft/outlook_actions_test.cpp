// The Outlook mail steps on a test host whose account answers as Graph does, approval cards
// answered through the host.
#include "pipelines/nodes/microsoft/outlook_actions.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "pipelines/nodes/microsoft/outlook_mail.h"
#include "pipelines/nodes/microsoft/outlook_test_support.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace talvick::pipelines::nodes::microsoft {
namespace {

using core::Json;
using registry::StepFailed;
using registry::StepOutcome;
using registry::StepOutput;
using testing::GraphHost;

// Each test gets its own fixture, so routes replaced and requests recorded in one test don't reach
// another.
class OutlookActions : public ::testing::Test {
 protected:
  OutlookActions() {
    // The sending routes answer null because Graph returns no content for them. The route keys
    // hold the id in encoded form, so a step that put the raw "AAMk+a=" into its path wouldn't
    // match.
    g.answer("POST /me/sendMail", nullptr);
    g.answer("POST /me/messages/AAMk%2Ba%3D/reply", nullptr);
    g.answer("POST /me/messages/AAMk%2Ba%3D/replyAll", nullptr);
    g.answer("POST /me/messages/AAMk%2Ba%3D/forward", nullptr);
    g.answer("PATCH /me/messages/AAMk%2Ba%3D", {{"id", "AAMk+a="}});
  }
  // Calls the step function directly, without the engine around it, so nothing is retried. The
  // defaults are a real run with an account on the Outlook email below; passing std::nullopt for
  // account tests a step that has none.
  StepOutcome run(StepOutcome (*fn)(const registry::StepContext&, const Json&, const Json&), const Json& settings,
                  const Json& input = incoming(), registry::DryRun dry = registry::DryRun::No,
                  std::optional<std::string> account = std::string("m1")) {
    registry::StepContext context{account, *g.host, "N", 1'800'000'000'000, info, hidden};
    context.testing = dry;
    return fn(context, settings, input);
  }
  // The ItemID in the link is the encoded form of id. The link test depends on the two agreeing,
  // so change them together.
  static Json incoming() {
    return {{"id", "AAMk+a="},         {"service", "outlook"},
            {"from", "Bo <bo@example.org>"}, {"fromAddress", "bo@example.org"},
            {"to", "ann@example.com, carl@example.net"}, {"cc", ""},
            {"account", "ann@example.com"}, {"subject", "Invoice"},
            {"link", "https://outlook.office.com/owa/?ItemID=AAMk%2Ba%3D"}};
  }
  // Searches from the newest request back, since one test may use a route several times. The
  // result points into g.sent, so read it before another run adds requests.
  const engine::ApiRequest* last(const std::string& route) const {
    for (auto it = g.sent.rbegin(); it != g.sent.rend(); ++it) {
      // Recorded paths start with the Graph address; cutting it off leaves the short form the
      // route keys use.
      std::string path = it->path.substr(testing::kGraph.size());
      if (it->method + " " + path == route) return &*it;
    }
    return nullptr;
  }
  // Gives "(no failure)" for a step that succeeded, so a comparison with an expected message fails
  // readably instead of crashing.
  static std::string failure(const StepOutcome& o) {
    const auto* f = std::get_if<StepFailed>(&o);
    return f ? f->error.message : "(no failure)";
  }
  GraphHost g;
  registry::RunInfo info{"r", "P", "Pipe", "N"};
  std::vector<std::string> hidden;
};

TEST_F(OutlookActions, SendBuildsTheGraphMessage) {
  // confirm is false, so the email goes out without a card.
  auto out = run(outlook_send_run, {{"to", "Bo Example <bo@example.org>, carl@example.net"},
                                    {"cc", "   "}, {"bcc", "d@example.com"}, {"subject", "Hi {{fromAddress}}"},
                                    {"body", "Text"}, {"confirm", false}});
  ASSERT_TRUE(std::holds_alternative<StepOutput>(out)) << failure(out);
  const auto* sent = last("POST /me/sendMail");
  ASSERT_TRUE(sent);
  const Json body = std::get<engine::JsonBody>(sent->body).value;
  EXPECT_EQ(body["saveToSentItems"], true);
  EXPECT_EQ(body["message"]["toRecipients"],
            Json::parse(R"([{"emailAddress":{"address":"bo@example.org"}},{"emailAddress":{"address":"carl@example.net"}}])"));
  // The Cc of three spaces must leave the key out altogether, not add an empty list.
  EXPECT_FALSE(body["message"].contains("ccRecipients"));
  EXPECT_EQ(body["message"]["bccRecipients"].size(), 1u);
  EXPECT_EQ(body["message"]["body"], (Json{{"contentType", "Text"}, {"content", "Text"}}));
  EXPECT_EQ(body["message"]["subject"], "Hi bo@example.org");
  // Compares the whole object, which also proves that the Bcc address isn't in the output. The Cc
  // comes back as its three spaces, because only the Graph message drops it.
  EXPECT_EQ(std::get<StepOutput>(out).value,
            (Json{{"sent", true}, {"to", "Bo Example <bo@example.org>, carl@example.net"}, {"cc", "   "}, {"subject", "Hi bo@example.org"}}));

  // 50 recipients go out; 51 stop before anyone is asked.
  std::string fifty;
  for (int i = 0; i < 50; ++i) fifty += (i ? "," : "") + std::string("p") + std::to_string(i) + "@example.com";
  EXPECT_TRUE(std::holds_alternative<StepOutput>(run(outlook_send_run, {{"to", fifty}, {"confirm", false}})));
  const std::size_t before = g.sent.size();
  int asked = 0;
  // Would approve whatever it is asked, so a count that stays at 0 shows the email was refused
  // before the card, not turned down on it.
  g.host->on_notify_approval = [&](registry::ApprovalRequest r) {
    ++asked;
    return registry::ApprovalDecision::approved(r.data);
  };
  // confirm isn't turned off here, so a card would appear if the recipient check came after it.
  auto too_many = run(outlook_send_run, {{"to", fifty + ",q@example.com"}});
  EXPECT_NE(failure(too_many).find("51"), std::string::npos) << failure(too_many);
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(g.sent.size(), before);

  // A test run calls nothing.
  auto dry = run(outlook_send_run, {{"to", "bo@example.org"}}, incoming(), registry::DryRun::Yes);
  ASSERT_TRUE(std::holds_alternative<StepOutput>(dry));
  EXPECT_EQ(std::get<StepOutput>(dry).value["dryRun"], true);
  // The same count as before the refused email: neither that run nor the test run sent a request.
  EXPECT_EQ(g.sent.size(), before);
}

TEST_F(OutlookActions, ASendWithoutAnAnswerIsNeverRepeated) {
  // Replaces the null answer the fixture set for this route with one that fails.
  g.routes["POST /me/sendMail"] = [](const engine::ApiRequest&) -> engine::ApiResult {
    engine::ApiError e = engine::ApiError::plain("The service didn't answer in time.", 0);
    // Marks the request as possibly delivered, the case in which repeating could send the email
    // twice.
    e.may_have_arrived = true;
    return std::unexpected(e);
  };
  auto out = run(outlook_send_run, {{"to", "bo@example.org"}, {"confirm", false}});
  // With no engine here to retry, the test looks at the mark on the error and not at the number of
  // requests.
  const auto* f = std::get_if<StepFailed>(&out);
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->error.may_have_arrived);  // the engine never tries such a step again
}

TEST_F(OutlookActions, RepliesSendOnlyTheCommentUnlessTheCardChangedTheRecipients) {
  std::optional<std::string> card_link;
  Json edit;
  // The handler below reads edit each time it is called, so changing edit between runs changes
  // what the approver does to the card. It starts out null, which changes nothing.
  g.host->on_notify_approval = [&](registry::ApprovalRequest r) {
    // The link is a function of the card's data, so it is called with that data to get the
    // address; no link is kept as nullopt.
    card_link = r.link ? std::optional<std::string>((*r.link)(r.data)) : std::nullopt;
    for (auto& [k, v] : edit.items()) r.data[k] = v;
    return registry::ApprovalDecision::approved(r.data);
  };
  // replyAll is the text "true", not the boolean, so this has to go to /reply and not /replyAll.
  auto out = run(outlook_reply_run, {{"body", "Thanks, {{fromAddress}}"}, {"replyAll", "true"}});
  ASSERT_TRUE(std::holds_alternative<StepOutput>(out)) << failure(out);
  const auto* reply = last("POST /me/messages/AAMk%2Ba%3D/reply");
  ASSERT_TRUE(reply);
  // Equality of the whole body shows that no "message" member with recipients was added.
  EXPECT_EQ(std::get<engine::JsonBody>(reply->body).value, (Json{{"comment", "Thanks, bo@example.org"}}));
  EXPECT_EQ(std::get<StepOutput>(out).value["inReplyTo"], "AAMk+a=");
  EXPECT_EQ(std::get<StepOutput>(out).value["subject"], "Re: Invoice");

  edit = {{"cc", "dora@example.com"}};
  auto edited = run(outlook_reply_run, {{"body", "Hi"}, {"replyAll", true}});
  ASSERT_TRUE(std::holds_alternative<StepOutput>(edited)) << failure(edited);
  const auto* all = last("POST /me/messages/AAMk%2Ba%3D/replyAll");
  ASSERT_TRUE(all);
  const Json body = std::get<engine::JsonBody>(all->body).value;
  EXPECT_EQ(body["message"]["ccRecipients"], Json::parse(R"([{"emailAddress":{"address":"dora@example.com"}}])"));
  // To wasn't touched on the card, yet it must be sent along with the changed Cc.
  EXPECT_TRUE(body["message"].contains("toRecipients"));

  // The link on the card is the email's own; one naming another message is left off.
  EXPECT_TRUE(card_link.has_value());
  // Clears the Cc edit so the next run is a plain approval; the link is then reset, so a value
  // left from earlier runs can't hide a missing one.
  edit = Json::object();
  Json other = incoming();
  // The ItemID names another message than the input's id.
  other["link"] = "https://outlook.office.com/owa/?ItemID=someone-else";
  card_link.reset();
  (void)run(outlook_reply_run, {{"body", "Hi"}}, other);
  EXPECT_FALSE(card_link.has_value());

  const std::size_t before = g.sent.size();
  // The body isn't empty as written, but "{{nothing}}" matches no member of the input and only
  // spaces remain.
  EXPECT_EQ(failure(run(outlook_reply_run, {{"body", "  {{nothing}} "}})),
            "The reply is empty. Put an AI \u201cDraft a reply\u201d step before this, or write the reply here.");
  Json gmail = incoming();
  // The id is unchanged; the service alone makes this the wrong kind of email.
  gmail["service"] = "gmail";
  EXPECT_EQ(failure(run(outlook_forward_run, {{"to", "x@example.com"}}, gmail)), kNoOutlookEmail);
  EXPECT_EQ(failure(run(outlook_reply_run, {{"body", "Hi"}}, incoming(), registry::DryRun::No, std::nullopt)),
            kNoSendAccount);
  // All three refusals came before any request.
  EXPECT_EQ(g.sent.size(), before);
}

TEST_F(OutlookActions, ForwardSendsTheCommentAndRecipients) {
  auto out = run(outlook_forward_run, {{"to", "Dora <dora@example.com>"}, {"body", "FYI"}, {"confirm", false}});
  ASSERT_TRUE(std::holds_alternative<StepOutput>(out)) << failure(out);
  const auto* fwd = last("POST /me/messages/AAMk%2Ba%3D/forward");
  ASSERT_TRUE(fwd);
  // The name "Dora" is dropped, and Graph gets the bare address.
  EXPECT_EQ(std::get<engine::JsonBody>(fwd->body).value,
            Json::parse(R"({"comment":"FYI","toRecipients":[{"emailAddress":{"address":"dora@example.com"}}]})"));
  EXPECT_EQ(std::get<StepOutput>(out).value["forwarded"], "AAMk+a=");
  // The subject comes from the input email, not from the settings, which have none.
  EXPECT_EQ(std::get<StepOutput>(out).value["subject"], "Fwd: Invoice");
}

TEST_F(OutlookActions, DraftsAreSavedNotSent) {
  g.answer("POST /me/messages/AAMk%2Ba%3D/createReply", {{"id", "r-1"}, {"webLink", "https://outlook.office.com/mail/drafts/r-1"}});
  g.answer("POST /me/messages/AAMk%2Ba%3D/createReplyAll", {{"id", "r-2"}});
  // Without a webLink, as in the createReplyAll answer, to cover a link missing from Graph's
  // answer.
  g.answer("POST /me/messages", {{"id", "r-3"}});
  struct Case {
    Json settings;
    std::string route;   // the request it makes, empty for none
    Json out;            // members of the output that must hold
    std::string failure;
  };
  // The rows cover a reply, a reply to all with an empty body, a new email, a new email without a
  // recipient, and a practice run. An empty failure means the step must succeed; an empty route
  // means it must do so without a request.
  const Case cases[] = {
      {{{"mode", "reply"}, {"body", "Thanks"}}, "POST /me/messages/AAMk%2Ba%3D/createReply",
       {{"draftId", "r-1"}, {"to", "bo@example.org"}, {"subject", "Re: Invoice"}, {"link", "https://outlook.office.com/mail/drafts/r-1"}}, ""},
      {{{"mode", "reply"}, {"body", ""}, {"replyAll", true}}, "POST /me/messages/AAMk%2Ba%3D/createReplyAll",
       {{"draftId", "r-2"}, {"link", nullptr}}, ""},
      {{{"mode", "new"}, {"to", "dora@example.com"}, {"subject", "Hi"}, {"body", "B"}}, "POST /me/messages",
       {{"draftId", "r-3"}, {"to", "dora@example.com"}}, ""},
      {{{"mode", "new"}, {"to", ""}, {"body", "B"}}, "", nullptr, "The email has no recipient. Fill in To."},
      {{{"mode", "reply"}, {"body", "x"}, {"practice", true}}, "",
       {{"dryRun", false}, {"practice", true}}, ""},
  };
  for (const auto& c : cases) {
    const std::size_t before = g.sent.size();
    auto out = run(outlook_draft_run, c.settings);
    if (!c.failure.empty()) {
      EXPECT_NE(failure(out).find(c.failure), std::string::npos) << failure(out);
      // The email without a recipient has to be refused before Graph is called.
      EXPECT_EQ(g.sent.size(), before);
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<StepOutput>(out)) << c.settings.dump() << ": " << failure(out);
    // Only the members listed in the row are compared, so other output doesn't matter. The link of
    // null in the second row shows that a missing webLink doesn't fail the step.
    for (auto& [k, v] : c.out.items()) EXPECT_EQ(std::get<StepOutput>(out).value[k], v) << c.settings.dump() << " " << k;
    if (c.route.empty()) {
      EXPECT_EQ(g.sent.size(), before);
    } else {
      // Exactly one more request, so a draft is never followed by a send.
      ASSERT_EQ(g.sent.size(), before + 1);
      EXPECT_EQ(g.requests().back(), c.route);
    }
  }
  // Two rows reply to the sender alone, but the practice row makes no request, so this is the body
  // from the first row.
  EXPECT_EQ(std::get<engine::JsonBody>(last("POST /me/messages/AAMk%2Ba%3D/createReply")->body).value, (Json{{"comment", "Thanks"}}));
  auto dry = run(outlook_draft_run, {{"mode", "new"}, {"to", "x@example.com"}}, incoming(), registry::DryRun::Yes);
  EXPECT_EQ(std::get<StepOutput>(dry).value["dryRun"], true);
  EXPECT_EQ(check_draft_recipients({{"mode", "new"}, {"sendTo", "list"}, {"list", ""}}), std::vector<std::string>{"Choose an email list"});
  // The same empty list is no problem for a reply, which doesn't use sendTo.
  EXPECT_TRUE(check_draft_recipients({{"mode", "reply"}, {"sendTo", "list"}, {"list", ""}}).empty());
}

TEST_F(OutlookActions, AttachmentsAreSavedBesideWhatIsThere) {
  test::TempDir home("talvick-outlook-home-");
  // "~" in the folder setting now leads into the temporary folder, so the test never touches the
  // real home.
  test::ScopedEnv env("HOME", home.path().string());
  const auto downloads = home.path() / "Downloads";
  std::filesystem::create_directories(downloads);
  // Takes the name invoice.pdf, so the first download has to be saved as "invoice 2.pdf".
  std::ofstream(downloads / "invoice.pdf") << "older";
  auto file = [](const std::string& id, const std::string& name, std::uint64_t size, bool inline_ = false) {
    return Json{{"@odata.type", "#microsoft.graph.fileAttachment"}, {"id", id}, {"name", name}, {"size", size}, {"isInline", inline_}};
  };
  // Of these six, a3 doesn't fit the pattern, a4 is inline, and a5 fits "*.pdf" but isn't a file
  // attachment. That leaves a1, a2 and a6, and a6 is one byte over the limit.
  g.answer("GET /me/messages/AAMk%2Ba%3D/attachments",
           {{"value", {file("a1", "invoice.pdf", 5), file("a2", "../../invoice-2.png", 3), file("a3", "notes.txt", 4),
                       file("a4", "logo.png", 2, true),
                       {{"@odata.type", "#microsoft.graph.itemAttachment"}, {"id", "a5"}, {"name", "fwd.pdf"}},
                       file("a6", "invoice-big.pdf", kLargestAttachment + 1)}}});
  auto bytes = [](std::string text) {
    // text is captured by value because the route runs long after bytes has returned.
    return [text](const engine::ApiRequest& r) -> engine::ApiResult {
      // The accounts road writes a download into the step's open file.
      EXPECT_EQ(r.size_cap, kLargestAttachment);
      EXPECT_GE(r.sink, 0);
      // Writes to the descriptor the step passed in, so the checks further down see what really
      // reached the file.
      EXPECT_EQ(::write(r.sink, text.data(), text.size()), static_cast<ssize_t>(text.size()));
      engine::ApiResponse a;
      a.status = 200;
      return a;
    };
  };
  // Only a1 and a2 have contents to fetch; a6 must be refused on its listed size before it is
  // requested.
  g.routes["GET /me/messages/AAMk%2Ba%3D/attachments/a1/$value"] = bytes("%PDF-1");
  g.routes["GET /me/messages/AAMk%2Ba%3D/attachments/a2/$value"] = bytes("PNG");
  // Two patterns split by a semicolon; fitting either one is enough. invoice-2.png passes only
  // through the second.
  const Json settings{{"folder", "~/Downloads"}, {"pattern", "*.pdf; *invoice*"}};
  auto dry = run(outlook_attachments_run, settings, incoming(), registry::DryRun::Yes);
  ASSERT_TRUE(std::holds_alternative<StepOutput>(dry)) << failure(dry);
  EXPECT_EQ(std::get<StepOutput>(dry).value["count"], 3);  // the big one is only refused when fetched
  // The one request is the listing, so the test run downloaded nothing.
  EXPECT_EQ(g.requests().size(), 1u);

  auto out = run(outlook_attachments_run, settings);
  // a6 comes last, so the step fails after a1 and a2 are saved. The checks below show that those
  // two stay.
  EXPECT_EQ(failure(out), "invoice-big.pdf is over 25 MB; Talvick doesn't save attachments that big.");
  std::ifstream saved(downloads / "invoice 2.pdf");
  std::string text((std::istreambuf_iterator<char>(saved)), {});
  // The new bytes are in the new file, so the download didn't go into the older invoice.pdf.
  EXPECT_EQ(text, "%PDF-1");
  EXPECT_TRUE(std::filesystem::exists(downloads / "invoice-2.png"));  // its last part only
  EXPECT_FALSE(std::filesystem::exists(downloads / "notes.txt"));
  EXPECT_FALSE(std::filesystem::exists(home.path() / "invoice-2.png"));

  g.answer("GET /me/messages/AAMk%2Ba%3D/attachments", {{"value", {file("a1", "invoice.pdf", 5), file("a4", "logo.png", 2, true)}}});
  auto one = run(outlook_attachments_run, settings);
  ASSERT_TRUE(std::holds_alternative<StepOutput>(one)) << failure(one);
  EXPECT_EQ(std::get<StepOutput>(one).value["count"], 1);
  // invoice.pdf and "invoice 2.pdf" are both taken by now, so the next free number is 3. The
  // output gives the name on disk, not the one in the email.
  EXPECT_EQ(std::get<StepOutput>(one).value["files"][0]["name"], "invoice 3.pdf");
  EXPECT_EQ(failure(run(outlook_attachments_run, {{"folder", "~/.ssh"}})).find("hidden folders") != std::string::npos, true);

  // A body past the cap (the size Graph listed was wrong) stops the transfer; no file is left.
  g.answer("GET /me/messages/AAMk%2Ba%3D/attachments", {{"value", {file("a7", "huge.pdf", 10)}}});
  g.routes["GET /me/messages/AAMk%2Ba%3D/attachments/a7/$value"] = [](const engine::ApiRequest& r) -> engine::ApiResult {
    EXPECT_GT(::write(r.sink, "part", 4), 0);  // some bytes came before the cap stopped it
    return std::unexpected(engine::ApiError::plain("Microsoft's answer was too large", 413));
  };
  auto huge = run(outlook_attachments_run, settings);
  EXPECT_EQ(failure(huge), "Microsoft's answer was too large");
  // The four bytes already written have to be gone along with the file.
  EXPECT_FALSE(std::filesystem::exists(downloads / "huge.pdf"));
}

TEST_F(OutlookActions, MoveMarkAndFlag) {
  // The answer to the folder search, from which the step takes the id to move to.
  g.answer("GET /me/mailFolders", {{"value", {{{"id", "receipts-id"}}}}});
  g.answer("POST /me/messages/AAMk%2Ba%3D/move", {{"id", "new-id"}, {"parentFolderId", "receipts-id"}});
  auto moved = run(outlook_move_run, {{"folder", "Receipts"}});
  ASSERT_TRUE(std::holds_alternative<StepOutput>(moved)) << failure(moved);
  const Json& m = std::get<StepOutput>(moved).value;
  // The id from the move answer replaces the one in the input.
  EXPECT_EQ(m["id"], "new-id");
  EXPECT_EQ(m["folder"], "Receipts");
  EXPECT_EQ(m["folderId"], "receipts-id");
  // The move answer has no subject, so this one comes from the input email and shows that its
  // other members are kept.
  EXPECT_EQ(m["subject"], "Invoice");
  EXPECT_EQ(std::get<engine::JsonBody>(last("POST /me/messages/AAMk%2Ba%3D/move")->body).value,
            (Json{{"destinationId", "receipts-id"}}));

  // A folder that isn't there fails before any move, also in a test run.
  g.answer("GET /me/mailFolders", {{"value", Json::array()}});
  g.answer("GET /me/mailFolders/inbox/childFolders", {{"value", Json::array()}});
  for (auto dry : {registry::DryRun::No, registry::DryRun::Yes}) {
    auto missing = run(outlook_move_run, {{"folder", "Nope"}}, incoming(), dry);
    const auto* f = std::get_if<StepFailed>(&missing);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->error.message, "There's no Outlook folder called \u201cNope\u201d.");
    // Trying again can't make the folder appear, so the error must not ask for a retry.
    EXPECT_FALSE(f->error.retryable);
  }
  // Both listings are still empty, so "Archive" is accepted without being found in either of them.
  auto dry = run(outlook_move_run, {{"folder", "Archive"}}, incoming(), registry::DryRun::Yes);
  EXPECT_EQ(std::get<StepOutput>(dry).value, (Json{{"dryRun", true}, {"wouldMoveTo", "Archive"}}));

  struct Mark {
    StepOutcome (*fn)(const registry::StepContext&, const Json&, const Json&);
    Json settings;
    Json change;
    Json added;
  };
  // The first row has the text "false", which counts as on; only the boolean in the second row
  // turns it off. The last row has no setting at all and still flags.
  const Mark marks[] = {
      {outlook_mark_read_run, {{"read", "false"}}, {{"isRead", true}}, {{"unread", false}}},
      {outlook_mark_read_run, {{"read", false}}, {{"isRead", false}}, {{"unread", true}}},
      {outlook_flag_run, {{"flagged", false}}, {{"flag", {{"flagStatus", "notFlagged"}}}}, {{"flagged", false}, {"starred", false}}},
      {outlook_flag_run, Json::object(), {{"flag", {{"flagStatus", "flagged"}}}}, {{"flagged", true}, {"starred", true}}},
  };
  for (const auto& c : marks) {
    auto out = run(c.fn, c.settings);
    ASSERT_TRUE(std::holds_alternative<StepOutput>(out)) << failure(out);
    // last returns the newest PATCH, so each row is compared with its own request although they
    // share a route.
    EXPECT_EQ(std::get<engine::JsonBody>(last("PATCH /me/messages/AAMk%2Ba%3D")->body).value, c.change);
    for (auto& [k, v] : c.added.items()) EXPECT_EQ(std::get<StepOutput>(out).value[k], v) << k;
    auto test_run = run(c.fn, c.settings, incoming(), registry::DryRun::Yes);
    // A test run reports exactly the change that the real run sent, and nothing from the input
    // email.
    EXPECT_EQ(std::get<StepOutput>(test_run).value, (Json{{"dryRun", true}, {"wouldChange", c.change}}));
  }
  Json dots = incoming();
  // The percent-encoded form of "..", in mixed case. Used as a path segment it would point to the
  // level above the messages, so the id must be refused.
  dots["id"] = "%2E%2e";
  EXPECT_EQ(failure(run(outlook_flag_run, Json::object(), dots)), kNoOutlookEmail);
}

}  // namespace
}  // namespace talvick::pipelines::nodes::microsoft
