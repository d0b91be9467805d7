/*
 * Checks emailing a whole list from a pipeline step against an in-memory host, so no mail leaves
 * the process. Each sending case builds a Fixture, adds lists to its host, and calls its send,
 * which passes a fresh context, the settings and a recording sender to the step. The result is
 * then compared with three records: the approvals asked, the emails handed over, and the host's
 * cursors, where the daily cap keeps its history. Those records build up across sends within one
 * Fixture, so later indexes and counts depend on earlier calls. Drafts, the preview and the
 * settings form are checked by calling their functions directly.
 */
#include "pipelines/list_send/list_send.h"

#include <gtest/gtest.h>

#include "pipelines/engine/invoke.h"

namespace talvick::pipelines::list_send {
namespace {

using engine::TestHost;

// Milliseconds; the cap's history stores this value as it is, so it appears again inside the
// expected cursor strings.
constexpr std::int64_t kNow = 1'800'000'000'000;

EmailList make_list(std::string id, std::string name, std::size_t n, bool named = true) {
  EmailList l;
  l.id = std::move(id);
  l.name = std::move(name);
  for (std::size_t i = 0; i < n; ++i)
    l.addresses.push_back({"p" + std::to_string(i) + "@example.org", named ? "P " + std::to_string(i) : ""});
  return l;
}

// The callbacks set up here capture this, so a Fixture has to stay where it was built: copying or
// moving it would leave them pointing at the old one.
struct Fixture {
  TestHost host;
  registry::RunInfo run{"r1", "P", "Pipeline", "N"};
  std::vector<std::string> hidden;
  std::vector<registry::ApprovalRequest> asked;
  std::vector<OutgoingEmail> sent;
  int fail_at = -1;  // the send (0-based) that fails
  registry::StepError failure{core::ErrorKind::Other, "boom", true};
  // Read each time context() runs, so a test moves time by setting it before the next send.
  std::int64_t now = kNow;

  Fixture() {
    // The default answer approves with the request's own data, unchanged. A test that replaces
    // this handler also stops the recording in asked.
    host.on_notify_approval = [this](registry::ApprovalRequest r) {
      asked.push_back(r);
      return registry::ApprovalDecision::approved(r.data);
    };
  }
  // std::move is only a cast here: l.id is still whole when it serves as the key, and the list is
  // moved by the assignment after that.
  void add(EmailList l) { host.email_lists[l.id] = std::move(l); }
  StepContext context(registry::DryRun dry = registry::DryRun::No) {
    StepContext c{"acc", host, "N", now, run, hidden};
    c.testing = dry;
    return c;
  }
  ListSender sender() {
    return ListSender{[this](const OutgoingEmail& e) -> std::expected<void, StepError> {
                        // A failed send isn't recorded, so sent.size() is the index of the current
                        // attempt. With fail_at = 2 two emails go out and the third fails, as
                        // would any attempt after it; -1 matches no size.
                        if (static_cast<int>(sent.size()) == fail_at) return std::unexpected(failure);
                        sent.push_back(e);
                        return {};
                      },
                      std::chrono::milliseconds(2100)};
  }
  StepOutcome send(const Json& settings, const Json& input = Json::object(),
                   registry::DryRun dry = registry::DryRun::No) {
    return send_to_email_list(context(dry), settings, input, sender());
  }
};

// The list is given by id, not by its shown name. The subject draws on the step's input and the
// body on the recipient, so a test can tell the two kinds of placeholder apart.
Json settings_for(std::string list, std::string mode = "bcc") {
  return Json{{"list", list}, {"listMode", mode}, {"subject", "News for {{name}}"},
              {"body", "Hello {{recipient.name}} ({{recipient.email}})"}, {"sendTo", "list"}};
}

TEST(ListSendTest, AsksWithThePeopleAndTheModeThenSendsEachOrOneInBcc) {
  Fixture f;
  f.add(make_list("solo", "Solo", 1));
  f.add(make_list("forty", "Forty", 40));
  auto one = f.send(settings_for("solo"), Json{{"name", "May"}});
  ASSERT_TRUE(std::holds_alternative<registry::StepOutput>(one));
  EXPECT_EQ(f.asked.at(0).title, "Send this email to the list “Solo”?");
  EXPECT_EQ(f.asked.at(0).message, "To 1 person on “Solo”: one email with everyone in Bcc.");
  EXPECT_EQ(f.asked.at(0).wait_limit, std::chrono::hours(24));
  ASSERT_EQ(f.sent.size(), 1u);
  EXPECT_EQ(f.sent[0].to, "");
  EXPECT_EQ(f.sent[0].bcc, "p0@example.org");
  EXPECT_EQ(f.sent[0].subject, "News for May");
  // In the Bcc mode the person placeholders fill as nothing, and nobody is named in To.
  EXPECT_EQ(f.sent[0].body, "Hello  ()\n\n--\nYou get this email because you're on the “Solo” list.");
  // An empty To must still give a valid header, so the message is built as the mail code would
  // build it and its To line is looked for.
  auto headers = email::build_email_headers(f.sent[0], email::kListEmailRecipients);
  ASSERT_TRUE(headers);
  EXPECT_NE(headers->find("To: undisclosed-recipients:;\r\n"), std::string::npos);

  // Same Fixture: this is the second approval, and its 40 emails follow the earlier one, making
  // 41. No input is passed, so {{name}} fills as nothing and the subject ends in "News for ".
  auto each = f.send(settings_for("forty", "each"));
  EXPECT_EQ(f.asked.at(1).message, "To 40 people on “Forty”: 40 separate emails.");
  ASSERT_EQ(f.sent.size(), 41u);
  EXPECT_EQ(f.sent[1].to, "p0@example.org");
  EXPECT_TRUE(f.sent[1].body.starts_with("Hello P 0 (p0@example.org)"));
  EXPECT_EQ(std::get<registry::StepOutput>(each).value,
            (Json{{"count", 40}, {"list", "Forty"}, {"mode", "each"}, {"sent", true}, {"subject", "News for "}}));
  // A pause before every send but the first.
  EXPECT_EQ(f.host.sleeps().size(), 39u);
  EXPECT_EQ(f.host.sleeps().at(0), std::chrono::milliseconds(2100));
}

TEST(ListSendTest, ThePreviewShowsFiveAndCountsTheRest) {
  EmailList l = make_list("s", "Seven", 7);
  // Without a name, the preview gives the bare address, with no angle brackets.
  l.addresses[1].name = "";
  Json p = list_send_preview(l, false, "S", "B");
  EXPECT_EQ(p["list"]["shown"], Json::array({"P 0 <p0@example.org>", "p1@example.org", "P 2 <p2@example.org>",
                                             "P 3 <p3@example.org>", "P 4 <p4@example.org>"}));
  EXPECT_EQ(p["list"]["more"], 2);
  EXPECT_EQ(p["list"]["count"], 7);
  // A name of only spaces counts as missing, and the part of the address before the @ stands in
  // for it.
  EXPECT_EQ(fill_recipient_fields("{{recipient.name}}/{{recipient.email}}", {"zir@example.org", " "}),
            "zir/zir@example.org");
}

TEST(ListSendTest, TheDailyCapCountsPeopleOverTheLastDay) {
  Fixture f;
  f.add(make_list("ten", "Ten", 10));
  Json s = settings_for("ten");
  s["dailyCap"] = 0;  // three times the list: 30
  for (int run = 0; run < 3; ++run) {
    f.now = kNow + run * 1000;
    ASSERT_TRUE(std::holds_alternative<registry::StepOutput>(f.send(s))) << run;
  }
  // Each entry is a time and a number of people: one Bcc email to ten people counts ten, not one.
  EXPECT_EQ(f.host.cursors().at("emailcap/P/N"),
            "[[1800000000000,10],[1800000001000,10],[1800000002000,10]]");
  // All three runs are still within the day, so 30 + 10 = 40 passes the cap of 30.
  f.now = kNow + 5000;
  auto fourth = f.send(s);
  EXPECT_EQ(std::get<registry::StepFailed>(fourth).error.message,
            "Not sent: this step already sent to 30 people in the last 24 hours, and the 10 on “Ten” "
            "would pass its daily cap of 30. Raise “Most people a day” in its settings if that's expected.");
  EXPECT_EQ(f.asked.size(), 3u);  // refused before asking
  // A day after the first, its people no longer count.
  f.now = kNow + 86'400'000;
  // The first entry is now exactly 24 hours old and drops out, leaving 20. With these 10 the total
  // is 30, which is allowed: the cap refuses only what goes above it.
  EXPECT_TRUE(std::holds_alternative<registry::StepOutput>(f.send(s)));

  // In the "each" mode every email counts one.
  Fixture g;
  g.add(make_list("two", "Two", 2));
  ASSERT_TRUE(std::holds_alternative<registry::StepOutput>(g.send(settings_for("two", "each"))));
  // Both entries carry the same time because the test's clock stands still during a send; equal
  // times must not be merged, or a person would go uncounted.
  EXPECT_EQ(g.host.cursors().at("emailcap/P/N"), "[[1800000000000,1],[1800000000000,1]]");
}

TEST(ListSendTest, DryRunsAndPracticeOnlyDescribeButTheComposerStillChecks) {
  Fixture f;
  f.add(make_list("l", "L", 3));
  f.add(make_list("big", "Big", 501));
  auto dry = f.send(settings_for("l"), Json::object(), registry::DryRun::Yes);
  EXPECT_TRUE(std::get<registry::StepOutput>(dry).value["dryRun"].get<bool>());
  EXPECT_EQ(std::get<registry::StepOutput>(dry).value["wouldSend"]["list"]["count"], 3);
  Json practice = settings_for("l");
  // Practice is switched on in the settings, while a dry run comes from the context; both must end
  // before the approval, the sending and the cap's history.
  practice["practice"] = true;
  EXPECT_TRUE(std::get<registry::StepOutput>(f.send(practice)).value["practice"].get<bool>());
  EXPECT_TRUE(f.asked.empty());
  EXPECT_TRUE(f.sent.empty());
  EXPECT_TRUE(f.host.cursors().empty());
  // One address over the limit of 500 fails even in a dry run, so the problem shows before a real
  // send.
  auto big = f.send(settings_for("big"), Json::object(), registry::DryRun::Yes);
  EXPECT_EQ(std::get<registry::StepFailed>(big).error.message,
            "The email has 501 recipients; Talvick sends to at most 500.");
}

TEST(ListSendTest, TheCardsEditsAreSentAndRefusalsSendNothing) {
  Fixture f;
  f.add(make_list("l", "L", 2));
  // Stands for a person editing the card: what gets sent comes from the data returned with the
  // approval, not from the text first rendered.
  f.host.on_notify_approval = [](registry::ApprovalRequest r) {
    r.data["subject"] = "Edited";
    return registry::ApprovalDecision::approved(r.data);
  };
  auto out = f.send(settings_for("l"));
  EXPECT_EQ(std::get<registry::StepOutput>(out).value["subject"], "Edited");
  EXPECT_EQ(f.sent.at(0).subject, "Edited");
  f.host.on_notify_approval = [](registry::ApprovalRequest) { return registry::ApprovalDecision::refused(); };
  EXPECT_EQ(std::get<registry::StepRejected>(f.send(settings_for("l"))).text, "You chose not to send it");
  f.host.on_notify_approval = [](registry::ApprovalRequest) { return registry::ApprovalDecision::expired(); };
  EXPECT_EQ(std::get<registry::StepExpired>(f.send(settings_for("l"))).text, "No answer within 24 hours; not sent");
  // Still only the edited email: neither the refusal nor the expiry added one.
  EXPECT_EQ(f.sent.size(), 1u);
}

TEST(ListSendTest, AFailureAfterTheFirstEmailStopsWithoutARetry) {
  Fixture f;
  f.add(make_list("five", "Five", 5));
  // Puts a value that isn't a list of pairs under the cap's key. The step must go on as if there
  // were no history and write a proper one over it.
  f.host.save_trigger_position("emailcap/P/N", "{\"not\": \"pairs\"}");
  f.fail_at = 2;
  auto out = f.send(settings_for("five", "each"));
  const auto error = std::get<registry::StepFailed>(out).error;
  EXPECT_EQ(error.message,
            "Sent to 2 of 5 on “Five”, then stopped: boom. Not retried, so nobody gets it twice.");
  EXPECT_FALSE(error.retryable);
  // Only the two emails that went out are counted, not the five planned.
  EXPECT_EQ(f.host.cursors().at("emailcap/P/N"), "[[1800000000000,1],[1800000000000,1]]");

  // The first email's failure is the sender's own; one that got no answer carries the mark.
  Fixture g;
  g.add(make_list("five", "Five", 5));
  g.fail_at = 0;
  g.failure = engine::send_error_from_api(engine::ApiError::plain("Couldn't reach Gmail: the request timed out", 0));
  const auto first = std::get<registry::StepFailed>(g.send(settings_for("five"))).error;
  EXPECT_EQ(first.message, "Couldn't reach Gmail: the request timed out");
  EXPECT_TRUE(first.retryable);
  EXPECT_TRUE(first.may_have_arrived);
  // Nothing went out, so nothing is counted and a retry has the whole cap left.
  EXPECT_TRUE(g.host.cursors().empty());
}

TEST(ListSendTest, ListsThatCantBeUsedAreNamed) {
  Fixture f;
  f.add(make_list("empty", "Nobody", 0));
  EXPECT_EQ(std::get<registry::StepFailed>(f.send(Json{{"list", " "}})).error.message,
            "Choose an email list in this step's settings.");
  // The id no longer finds a list, so the name kept in the settings is what the message can show;
  // the next check leaves that name out.
  EXPECT_EQ(std::get<registry::StepFailed>(f.send(Json{{"list", "gone"}, {"listName", "Old"}})).error.message,
            "The email list “Old” was deleted. Choose another in this step's settings.");
  EXPECT_EQ(std::get<registry::StepFailed>(f.send(Json{{"list", "gone"}})).error.message,
            "The email list was deleted. Choose another in this step's settings.");
  EXPECT_EQ(std::get<registry::StepFailed>(f.send(Json{{"list", "empty"}})).error.message,
            "The email list “Nobody” has no addresses.");
  // The id "x" is never looked up, since the rendering is called directly and given the list's
  // name.
  Json no_footer = settings_for("x");
  no_footer["footer"] = false;
  EXPECT_EQ(render_list_email(no_footer, Json::object(), "X", false).second, "Hello  ()");
}

TEST(ListSendTest, DraftsForAListAreSavedWithoutAskingOrCounting) {
  Fixture f;
  f.add(make_list("three", "Three", 3));
  // Counts across both calls below: the "each" mode takes d1 to d3, one draft per person, and the
  // Bcc mode then makes a single draft that still reports 3 people.
  int n = 0;
  ListDrafter drafter{[&](const OutgoingEmail&) -> std::expected<Json, StepError> {
    return Json{{"id", "d" + std::to_string(++n)}};
  }};
  auto each = save_list_drafts(f.context(), settings_for("three", "each"), Json::object(), drafter);
  EXPECT_EQ(std::get<registry::StepOutput>(each).value,
            (Json{{"count", 3}, {"draftIds", Json::array({"d1", "d2", "d3"})}, {"drafts", 3},
                  {"list", "Three"}, {"subject", "News for "}}));
  auto bcc = save_list_drafts(f.context(), settings_for("three"), Json::object(), drafter);
  EXPECT_EQ(std::get<registry::StepOutput>(bcc).value["drafts"], 1);
  EXPECT_EQ(std::get<registry::StepOutput>(bcc).value["count"], 3);
  EXPECT_TRUE(f.asked.empty());
  EXPECT_TRUE(f.host.cursors().empty());
}

TEST(ListSendDefinitionsTest, AddsTheListSettingsInTheFormsOrder) {
  Json schema = {{"properties", {{"to", {{"type", "string"}}}, {"cc", {{"type", "string"}}},
                                 {"body", {{"type", "string"}}}, {"confirm", {{"type", "boolean"}}}}},
                 {"order", Json::array({"subject", "to", "cc", "body", "confirm"})}};
  Json defaults = Json::object();
  list_send_definitions(schema, defaults, {"to", "cc"}, false);
  // The list settings go in before the first address field, the footer right after the body, and
  // the cap before confirm.
  EXPECT_EQ(schema["order"], Json::array({"subject", "sendTo", "list", "listName", "listMode", "to", "cc",
                                          "body", "footer", "dailyCap", "confirm"}));
  EXPECT_EQ(schema["properties"]["to"]["x-showIf"], (Json{{"sendTo", "addresses"}}));
  EXPECT_EQ(schema["properties"]["confirm"]["x-showIf"], (Json{{"sendTo", "addresses"}}));
  EXPECT_EQ(schema["properties"]["listMode"]["x-showIf"], (Json{{"sendTo", "list"}}));
  EXPECT_EQ(defaults, (Json{{"dailyCap", 0}, {"footer", true}, {"list", nullptr}, {"listMode", "bcc"},
                            {"listName", nullptr}, {"sendTo", "addresses"}}));
  Json drafts = {{"properties", {{"to", Json::object()}}}, {"order", Json::array({"mode", "to"})}};
  Json draft_defaults = Json::object();
  // With the last argument true there is no daily cap, and as this order has no body, the footer
  // goes to the end.
  list_send_definitions(drafts, draft_defaults, {"to"}, true);
  EXPECT_FALSE(drafts["properties"].contains("dailyCap"));
  EXPECT_EQ(drafts["order"], Json::array({"mode", "sendTo", "list", "listName", "listMode", "to", "footer"}));
}

}  // namespace
}  // namespace talvick::pipelines::list_send
