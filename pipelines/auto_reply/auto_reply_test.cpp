/*
 * Checks the settings, the skip test, the stored history, the trigger and the sending step against
 * an in-memory host at one fixed moment. A fake watch feeds prepared batches to the trigger, and
 * the fixture's mailbox functions capture raw messages instead of sending them. The tests then
 * compare the results with those captures and with the host's cursors, which show whether a reply
 * was recorded. The trigger key “P/N” and the run's workflow “P” with node “N” lead to the same
 * cursor, “autoreply/P/N”.
 */
#include "pipelines/auto_reply/auto_reply.h"

#include <gtest/gtest.h>

#include <deque>

#include "pipelines/email/reader.h"

namespace talvick::pipelines::auto_reply {
namespace {

using engine::TestHost;

constexpr std::uint64_t kNow = 1'800'000'000'000;

// Builds a Gmail-like record that passes the email tests for an ordinary sender. The extra key
// replaces a default of the same name, such as “id” or “replyTo”, or adds a new member, such as
// “service”.
Json email_from(std::string from, std::string extra_key = "", Json extra = nullptr) {
  Json e = {{"account", "me@example.com"}, {"automated", ""}, {"from", from},
            {"id", "m1"}, {"messageId", "<in@example.org>"}, {"references", ""},
            {"replyTo", ""}, {"subject", "Question"}, {"threadId", "t1"}, {"fromName", "Bo"}};
  if (!extra_key.empty()) e[extra_key] = std::move(extra);
  return e;
}

TEST(AutoReplySettingsTest, ReadsCooldownCapAndAddressWithDefaults) {
  // Covers both ways to miss the default: “7” and “+7” give seven days, while zero, empty, signed,
  // mixed and non-text values all fall back to four.
  const std::vector<std::pair<Json, std::uint64_t>> cooldowns = {
      {"7", 7 * kDayMs}, {"+7", 7 * kDayMs}, {"0", 4 * kDayMs}, {"", 4 * kDayMs},
      {"-3", 4 * kDayMs}, {"+", 4 * kDayMs}, {"7d", 4 * kDayMs}, {7, 4 * kDayMs}};
  for (const auto& [value, ms] : cooldowns)
    EXPECT_EQ(auto_reply_settings(Json{{"cooldown", value}}).cooldown_ms, ms) << value.dump();
  // Shows the clamp and the fallback apart: 501 and 800 come down to 500, but 0, -5, 2.5 and the
  // text “9” give 50.
  const std::vector<std::pair<Json, std::uint64_t>> caps = {
      {0, 50}, {-5, 50}, {500, 500}, {501, 500}, {800, 500}, {2.5, 50}, {"9", 50}, {9, 9}};
  for (const auto& [value, cap] : caps)
    EXPECT_EQ(auto_reply_settings(Json{{"dailyCap", value}}).daily_cap, cap) << value.dump();
  EXPECT_EQ(auto_reply_settings(Json{{"address", "  NoReply@Example.COM \n"}}).address,
            "noreply@example.com");
  EXPECT_EQ(check_auto_reply_settings(Json{{"address", "  "}}),
            std::vector<std::string>{"Fill in the address people write to"});
  EXPECT_EQ(check_auto_reply_settings(Json{{"address", " info "}}),
            std::vector<std::string>{"“info” isn't an email address"});
  EXPECT_TRUE(check_auto_reply_settings(Json{{"address", "info@example.com"}}).empty());
}

TEST(AutoReplySkipTest, TellsWhoGetsNoReply) {
  AutoReplySettings s;
  s.address = "info@example.com";
  s.cooldown_ms = 4 * kDayMs;
  s.daily_cap = 50;
  // With the four-day cooldown set above, the three-day-old reply still blocks its address and the
  // five-day-old one doesn't. Both are too old for the daily count.
  const std::vector<std::pair<std::string, std::uint64_t>> history = {
      {"three@example.org", kNow - 3 * kDayMs}, {"five@example.org", kNow - 5 * kDayMs}};
  struct Case {
    Json email;
    std::optional<std::string> reason;
  };
  const std::vector<Case> cases = {
      {email_from(""), "it has no sender to reply to"},
      {email_from("Info <INFO@example.com>"), "it came from this mailbox"},
      {email_from("me@example.com", "automated", "a mailing list"), "it came from this mailbox"},
      {email_from("bo@example.org", "automated", "a mailing list"), "it's a mailing list"},
      {email_from("bo@example.org", "automated", 5), std::nullopt},
      {email_from("No-Reply@Example.org"), "no-reply@example.org doesn't take replies"},
      {email_from("postmaster"), "postmaster doesn't take replies"},
      {email_from("noreply-billing@example.org"), "noreply-billing@example.org doesn't take replies"},
      {email_from("bounces@example.org"), "bounces@example.org doesn't take replies"},
      {email_from("info-noreply@example.org"), std::nullopt},
      {email_from("three@example.org"), "three@example.org already got one in the last 4 days"},
      {email_from("five@example.org"), std::nullopt},
      {email_from("x@example.org", "replyTo", "Two <two@example.org>, three@example.org"), std::nullopt},
      {email_from("x@example.org", "replyTo", "three@example.org, two@example.org"),
       "three@example.org already got one in the last 4 days"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(auto_reply_skip_reason(c.email, s, history, kNow, 0), c.reason) << c.email.dump();

  // Fills the history to just under the cap: 49 replies a second old, plus one that has left the
  // 24-hour window. An email then passes at 49, and one promised reply brings the count to 50 and
  // stops the next.
  std::vector<std::pair<std::string, std::uint64_t>> busy;
  for (int i = 0; i < 49; ++i) busy.emplace_back("p" + std::to_string(i) + "@example.org", kNow - 1000);
  busy.emplace_back("old@example.org", kNow - kDayMs);  // exactly a day old: not counted
  EXPECT_EQ(auto_reply_skip_reason(email_from("a@example.org"), s, busy, kNow, 0), std::nullopt);
  EXPECT_EQ(auto_reply_skip_reason(email_from("b@example.org"), s, busy, kNow, 1),
            "50 replies went out in the last 24 hours (the daily limit)");
}

TEST(ReplyHistoryTest, ReadsOnlyWellFormedPairsAndKeepsOneEntryPerPerson) {
  TestHost host;
  // Apart from the valid empty list, each text breaks a different rule: not a list, a negative or
  // fractional moment, no JSON at all, and an entry of three parts instead of two.
  for (const char* stored : {"[]", "{}", R"([["a@x.org",-5]])", R"([["a@x.org",1.5]])", "nope",
                             R"([["a@x.org",5,6]])"}) {
    host.save_trigger_position("autoreply/P/N", std::string(stored));
    EXPECT_TRUE(auto_reply_state(host, "P/N").entries.empty()) << stored;
  }
  host.save_trigger_position("autoreply/P/N", R"([["a@x.org",5],["b@x.org",6]])");
  ReplyHistory h = auto_reply_state(host, "P/N");
  ASSERT_EQ(h.entries.size(), 2u);
  h.entries = {{"old@x.org", kNow - 5 * kDayMs}, {"a@x.org", kNow - 1000}, {"b@x.org", kNow - 500}};
  record_auto_reply(h, host, "a@x.org", kNow, 4 * kDayMs);
  EXPECT_EQ(host.cursors().at("autoreply/P/N"), R"([["b@x.org",1799999999500],["a@x.org",1800000000000]])");
}

// A watch that hands out prepared batches.
class FakeWatch final : public engine::TriggerState {
 public:
  explicit FakeWatch(std::deque<std::vector<Json>>* batches) : batches_(batches) {}
  engine::TriggerItems poll(std::uint64_t) override {
    if (batches_->empty()) return std::vector<Json>{};
    auto b = std::move(batches_->front());
    batches_->pop_front();
    return b;
  }
  std::optional<std::uint64_t> retry_at() override { return 77; }

 private:
  std::deque<std::vector<Json>>* batches_;
};

// Holds what the mailbox functions read and write. They capture this, and the fake watch points at
// batches, so a fixture must outlive the mailboxes and triggers made from it and must not be
// moved.
struct Fixture {
  std::shared_ptr<TestHost> host = std::make_shared<TestHost>();
  std::deque<std::vector<Json>> batches;
  Json watch_settings;
  std::vector<std::pair<std::string, std::string>> sent;  // raw message, thread id
  std::expected<std::variant<Json, StepOutcome>, StepError> found =
      std::unexpected(StepError{core::ErrorKind::Other, "No email in this mailbox matches these settings yet.", false});
  registry::RunInfo run{"r1", "P", "Pipeline", "N"};
  std::vector<std::string> hidden;

  AutoReplyMailbox mailbox(bool outlook = false) {
    AutoReplyMailbox m;
    m.is_outlook = outlook;
    m.new_watch = [this](const Json& settings, const engine::TriggerStart&) {
      watch_settings = settings;
      return std::make_unique<FakeWatch>(&batches);
    };
    m.find = [this](const StepContext&, const Json&) { return found; };
    m.send_raw = [this](const StepContext&, const std::string& raw,
                        const std::string& thread) -> std::expected<void, StepError> {
      sent.emplace_back(raw, thread);
      return {};
    };
    return m;
  }
  StepContext context(std::optional<std::string> account = "acc") {
    return StepContext{std::move(account), *host, "N", static_cast<std::int64_t>(kNow), run, hidden};
  }
};

// The spaces and capitals in the address show that sending trims it but keeps its case, while
// comparisons use lower case. A cap of 2 is low enough to be reached within one batch, and with no
// “sendAs” the reply goes out from this address.
const Json kSettings = {{"address", " Info@Example.com "}, {"body", "Hi {{fromName}}, thanks."},
                        {"cooldown", "4"}, {"dailyCap", 2}, {"every", "5"}};

TEST(AutoReplyTriggerTest, AnswersEachPersonOnceAndStopsAtTheCap) {
  Fixture f;
  store::Workflow w;
  store::Node n;
  engine::TriggerStart start{w, n, kSettings, "P/N", "acc", f.host};
  auto trigger = make_auto_reply_trigger(f.mailbox(), kSettings, start);
  EXPECT_EQ(f.watch_settings, (Json{{"every", "5"}, {"from", ""}, {"hasAttachment", false},
                                    {"ignore", ""}, {"label", ""}, {"query", ""},
                                    {"sentTo", "Info@Example.com"}, {"subject", ""}}));
  // Three emails from one person, one of them in other capitals: the sender is lower-cased before
  // the comparison, so the first alone gets through.
  f.batches.push_back({email_from("bo@example.org", "id", "1"), email_from("BO@example.org", "id", "2"),
                       email_from("bo@example.org", "id", "3")});
  // With the cap at 2, a and b are accepted and c finds two promised replies. The no-reply address
  // between them is skipped and takes no place in the count.
  f.batches.push_back({email_from("a@example.org"), email_from("noreply@example.org"),
                       email_from("b@example.org"), email_from("c@example.org")});
  auto first = trigger->poll(kNow);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ((*first)[0]["id"], "1");
  // Polled at the same moment as the first batch. Its accepted email isn't in the history, since
  // no step ran, so this batch starts from zero again and has room for two.
  auto second = trigger->poll(kNow);
  ASSERT_TRUE(second);
  ASSERT_EQ(second->size(), 2u);
  EXPECT_EQ((*second)[0]["from"], "a@example.org");
  EXPECT_EQ((*second)[1]["from"], "b@example.org");
  EXPECT_EQ(trigger->retry_at(), 77u);
  EXPECT_TRUE(f.host->cursors().empty());  // a check writes nothing
}

TEST(AutoReplyRunTest, SendsRecordsAndPassesTheEmailOn) {
  Fixture f;
  auto out = auto_reply_run(f.mailbox(), f.context(), kSettings, email_from("Bo <bo@example.org>"));
  auto* ok = std::get_if<registry::StepOutput>(&out);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->port, std::nullopt);
  EXPECT_EQ(ok->value["autoReply"], (Json{{"from", "Info@Example.com"}, {"sent", true},
                                          {"subject", "Re: Question"}, {"to", "bo@example.org"}}));
  ASSERT_EQ(f.sent.size(), 1u);
  EXPECT_EQ(f.sent[0].second, "t1");
  const std::string& raw = f.sent[0].first;
  EXPECT_NE(raw.find("Auto-Submitted: auto-replied\r\n"), std::string::npos);
  EXPECT_NE(raw.find("X-Auto-Response-Suppress: All\r\n"), std::string::npos);
  EXPECT_NE(raw.find("In-Reply-To: <in@example.org>\r\n"), std::string::npos);
  EXPECT_EQ(f.host->cursors().at("autoreply/P/N"), R"([["bo@example.org",1800000000000]])");

  // Writing again within the cooldown gets none, on the skipped port.
  auto again = auto_reply_run(f.mailbox(), f.context(), kSettings, email_from("bo@example.org"));
  auto* skipped = std::get_if<registry::StepOutput>(&again);
  ASSERT_TRUE(skipped);
  EXPECT_EQ(skipped->port, "skipped");
  EXPECT_EQ(skipped->value["autoReply"],
            (Json{{"sent", false}, {"why", "No reply: bo@example.org already got one in the last 4 days."}}));
  EXPECT_EQ(f.sent.size(), 1u);
}

TEST(AutoReplyRunTest, OurOwnReplyFedBackGetsNone) {
  Fixture f;
  Json settings = kSettings;
  settings["sendAs"] = false;  // so the sender test alone can't be what stops it
  ASSERT_TRUE(std::holds_alternative<registry::StepOutput>(
      auto_reply_run(f.mailbox(), f.context(), settings, email_from("bo@example.org"))));
  ASSERT_EQ(f.sent.size(), 1u);
  EXPECT_EQ(f.sent[0].first.find("From:"), std::string::npos);
  // The reply arrives in a mailbox watched by another auto-reply: it reads as automated.
  std::string raw = "From: other@example.net\r\n" + f.sent[0].first;
  // Reads the captured reply back as incoming mail. The “Auto-Submitted” header that the first run
  // wrote is what marks the record, so the second run, which has its own empty history, can't be
  // skipping it because of a cooldown.
  Json record = email::email_record_from_raw(Json{{"id", "x"}}, raw, "INBOX", "bo@example.org");
  EXPECT_EQ(record["automated"], "sent automatically");
  Fixture other;
  auto out = auto_reply_run(other.mailbox(), other.context(), kSettings, record);
  auto* skipped = std::get_if<registry::StepOutput>(&out);
  ASSERT_TRUE(skipped);
  EXPECT_EQ(skipped->port, "skipped");
  EXPECT_EQ(skipped->value["autoReply"]["why"], "No reply: it's sent automatically.");
  EXPECT_TRUE(other.sent.empty());
}

TEST(AutoReplyRunTest, PracticeRefusalsAndMissingMailRecordNothing) {
  Fixture f;
  Json practising = kSettings;
  practising["practice"] = true;
  auto practice = auto_reply_run(f.mailbox(), f.context(), practising, email_from("bo@example.org"));
  ASSERT_TRUE(std::holds_alternative<registry::StepOutput>(practice));
  const Json would = std::get<registry::StepOutput>(practice).value["autoReply"];
  EXPECT_EQ(would["practice"], true);
  EXPECT_EQ(would["wouldSend"]["subject"], "Re: Question");
  Json asking = kSettings;
  asking["confirm"] = true;
  std::vector<std::string> titles;
  f.host->on_notify_approval = [&](registry::ApprovalRequest r) {
    titles.push_back(r.title);
    return registry::ApprovalDecision::refused();
  };
  auto refused = auto_reply_run(f.mailbox(), f.context(), asking, email_from("bo@example.org"));
  EXPECT_EQ(titles, std::vector<std::string>{"Send this automatic reply?"});
  EXPECT_EQ(std::get<registry::StepRejected>(refused).text, "You chose not to send it");
  EXPECT_TRUE(f.sent.empty());
  EXPECT_TRUE(f.host->cursors().empty());

  // A null input sends the step to the mailbox's find, which still returns the fixture's error.
  // The step answers with its own text, naming the trimmed address.
  auto none = auto_reply_run(f.mailbox(), f.context(), kSettings, nullptr);
  EXPECT_EQ(std::get<registry::StepFailed>(none).error.message,
            "No email sent to Info@Example.com is in this mailbox yet.");
  f.found = std::variant<Json, StepOutcome>{email_from("no-reply@shop.example")};
  auto noreply = auto_reply_run(f.mailbox(), f.context(), kSettings, nullptr);
  EXPECT_EQ(std::get<registry::StepOutput>(noreply).value["autoReply"]["why"],
            "No reply: no-reply@shop.example doesn't take replies.");
  auto no_account = auto_reply_run(f.mailbox(), f.context(std::nullopt), kSettings, nullptr);
  EXPECT_EQ(std::get<registry::StepFailed>(no_account).error.message,
            "Connect this trigger to a Google account's Gmail.");
  Json blank = kSettings;
  // The placeholder names a member the email doesn't have, so just spaces are left after
  // rendering, and the step fails before reaching the gate.
  blank["body"] = " {{nothing}} ";
  auto empty = auto_reply_run(f.mailbox(), f.context(), blank, email_from("bo@example.org"));
  EXPECT_EQ(std::get<registry::StepFailed>(empty).error.message, "The reply text is empty.");
}

TEST(AutoReplyRunTest, OutlookReadsHeadersAndRepliesThroughGraph) {
  Fixture f;
  std::vector<engine::ApiRequest> calls;
  // Captured by reference in the host's answer, so assigning new headers later in the test changes
  // what the next lookup returns.
  Json headers = Json::array({{{"name", "Received"}, {"value", "x"}}});
  f.host->on_account_call = [&](const std::string&, engine::ApiRequest r) -> engine::ApiResult {
    calls.push_back(r);
    engine::ApiResponse a;
    if (r.method == "GET") a.body = Json{{"internetMessageHeaders", headers}};
    return a;
  };
  Json incoming = email_from("bo@example.org", "service", "outlook");
  incoming["id"] = "AA/1";
  auto out = auto_reply_run(f.mailbox(true), f.context(), kSettings, incoming);
  ASSERT_TRUE(std::holds_alternative<registry::StepOutput>(out));
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].query, (engine::Pairs{{"$select", "internetMessageHeaders"}}));
  EXPECT_TRUE(calls[0].path.ends_with("/v1.0/me/messages/AA%2F1"));
  EXPECT_TRUE(calls[1].path.ends_with("/v1.0/me/messages/AA%2F1/reply"));
  // The To wasn't changed, so no “toRecipients” goes along. The “from” member is there because
  // sending as the watched address is on by default.
  EXPECT_EQ(std::get<engine::JsonBody>(calls[1].body).value,
            (Json{{"comment", "Hi Bo, thanks."},
                  {"message", {{"from", {{"emailAddress", {{"address", "Info@Example.com"}}}}}}}}));

  // A To changed in the card is sent along; a list-mail header means no reply at all.
  f.host->on_notify_approval = [](registry::ApprovalRequest r) {
    r.data["to"] = "carol@example.org";
    return registry::ApprovalDecision::approved(r.data);
  };
  Json asking = kSettings;
  asking["confirm"] = true;
  incoming["from"] = "dan@example.org";
  ASSERT_TRUE(std::holds_alternative<registry::StepOutput>(auto_reply_run(f.mailbox(true), f.context(), asking, incoming)));
  EXPECT_EQ(std::get<engine::JsonBody>(calls.back().body).value["message"]["toRecipients"],
            Json::array({{{"emailAddress", {{"address", "carol@example.org"}}}}}));
  // The new header list reaches the step through the same Graph lookup. The mailing-list reason
  // comes back as a skipped result, so no reply request follows.
  headers = Json::array({{{"name", "List-Post"}, {"value", "<mailto:l@example.org>"}}});
  incoming["from"] = "erin@example.org";
  auto list = auto_reply_run(f.mailbox(true), f.context(), Json{{"address", "info@example.com"}, {"body", "x"}}, incoming);
  EXPECT_EQ(std::get<registry::StepOutput>(list).value["autoReply"]["why"], "No reply: it's a mailing list.");
}

}  // namespace
}  // namespace talvick::pipelines::auto_reply
