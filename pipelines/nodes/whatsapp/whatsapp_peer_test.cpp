// The two sends through the real accounts service against a Graph API server of ours on loopback
// TLS (the run's CA): the business number added by its token, its phone number id put in the
// address, the bodies as WhatsApp takes them, the card's edits checked again, and the service's
// refusals by status.
#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "core/endpoints.h"
#include "core/http.h"
#include "core/runtime.h"
#include "pipelines/auth/requests.h"
#include "pipelines/auth/token_accounts.h"
#include "pipelines/engine/host.h"
#include "pipelines/nodes/whatsapp/whatsapp.h"
#include "pipelines/store/test_support.h"
#include "platform/fake/memory_secret_store.h"
#include "tests/support/account_road.h"
#include "tests/support/loopback_http.h"
#include "tests/support/test_ca.h"
#include "tests/support/test_endpoints.h"

namespace talvick::pipelines::nodes::whatsapp {
namespace {

// Drives both WhatsApp send functions end to end. The fixture starts a TLS server, points the
// Graph address at it and adds number 555 by its token, after which each test calls run with
// settings and input. Approval cards are answered in process by a hook that can edit the data
// first, so a test can compare the card with what was posted. The server's replies come from
// answer, which hands out queued faults before it accepts and records a message.
constexpr std::uint64_t kNow = 1'767'000'600'000;
constexpr std::string_view kToken = "EAAGwhatsapptoken";

// GoogleTest builds a new fixture for each test, so the counts of cards and sent messages start
// from zero every time.
class WhatsAppSendTest : public ::testing::Test {
 protected:
  // The lambdas capture this, but the server must exist before scoped reads its origin, and both
  // must be in place before the body adds the account, because adding it already makes a request.
  WhatsAppSendTest()
      : server(ca, [this](const test::HttpExchange& x) { return answer(x); }),
        scoped([this](core::Endpoints& e) {
          e.facebook_graph = server.origin();
          e.test.extra_ca_pem = ca.ca_pem();
        }) {
    auto added = road.runtime.block_on(auth::add_token_account(
        road.accounts, auth::PastedToken{"whatsapp", std::string(kToken), "555", {}, {}}, kNow));
    EXPECT_TRUE(added) << (added ? "" : added.error().message);
    if (added) account = added->id;
    // The card is recorded before edit_card runs, so cards holds what the person was shown while
    // the approval carries the edited copy.
    host->on_notify_approval = [this](registry::ApprovalRequest r) {
      cards.push_back(r);
      Json data = r.data;
      if (edit_card) edit_card(data);
      return registry::ApprovalDecision::approved(data);
    };
  }

  // The token is checked first, then the path. The GET describes number 555, and messages are
  // taken only at that number's own address, so a send that used another id would get the 404.
  test::HttpReply answer(const test::HttpExchange& x) {
    std::lock_guard guard(mutex);
    if (x.header("authorization") != "Bearer " + std::string(kToken))
      return {
          401,
          R"({"error":{"message":"Invalid OAuth access token.","type":"OAuthException","code":190}})"};
    if (x.method == "GET" && x.target.starts_with("/v25.0/555?"))
      return {
          200,
          R"({"id":"555","display_phone_number":"+1 555-0100","verified_name":"Acme Support"})"};
    if (x.method != "POST" || x.target != "/v25.0/555/messages")
      return {404, R"({"error":{"message":"Unknown path"}})"};
    // A queued fault is used up by one POST and returned before the body is recorded, so refused
    // sends never show up in sent.
    if (!faults.empty()) {
      auto reply = faults.front();
      faults.pop_front();
      return reply;
    }
    sent.push_back(core::Json::parse(x.body));
    return {200, answer_body};
  }
  // Returns a copy made under the lock, so a test can index it while the server goes on adding to
  // the original.
  std::vector<Json> sends() {
    std::lock_guard guard(mutex);
    return sent;
  }
  // The context is built anew from the fixture's fields on each call, which is why a test can
  // clear account and have the next run see no account.
  registry::StepOutcome run(registry::RunFunction fn, Json settings, const Json& input = nullptr) {
    registry::StepContext c{account, *host,  "n1", static_cast<std::int64_t>(kNow),
                            info,    hidden, 0,    registry::DryRun::No};
    return fn(c, settings, input);
  }
  // A failed step is reported with its message but doesn't stop the test; the caller gets a null
  // value instead.
  static Json output(const registry::StepOutcome& o) {
    if (auto* f = std::get_if<registry::StepFailed>(&o)) ADD_FAILURE() << f->error.message;
    auto* out = std::get_if<registry::StepOutput>(&o);
    return out ? out->value : Json();
  }
  // The pointer reaches into the outcome passed in, so keep that outcome in a variable for as long
  // as the error is read.
  static const registry::StepError* failed(const registry::StepOutcome& o) {
    auto* f = std::get_if<registry::StepFailed>(&o);
    return f ? &f->error : nullptr;
  }

  // Order matters from here down: members are built top to bottom and destroyed in reverse. The
  // certificates, mutex and lists that answer uses therefore exist before the server starts and
  // outlast it.
  test::TestCa ca;
  std::mutex mutex;
  std::vector<Json> sent;
  std::deque<test::HttpReply> faults;
  std::string answer_body =
      R"({"messaging_product":"whatsapp","contacts":[{"input":"+12025550143","wa_id":"12025550143"}],"messages":[{"id":"wamid.HBg1"}]})";
  test::LoopbackTlsServer server;
  test::ScopedEndpoints scoped;
  test::AccountRoad road{kNow};
  std::shared_ptr<engine::TestHost> host = road.host;
  std::string account;
  registry::RunInfo info{"run", "wf", "Alerts", "t"};
  std::vector<std::string> hidden;
  std::vector<registry::ApprovalRequest> cards;
  std::function<void(Json&)> edit_card;
};

TEST_F(WhatsAppSendTest, TemplatesGoWithTheirValuesAndNoComponentsWithoutThem) {
  // The recipient comes from the input field through {{phone}}, and its spaces and dots are
  // removed for the request only. The output still carries phone as it arrived.
  auto out = output(run(
      send_whatsapp_template,
      {{"to", "{{phone}}"}, {"template", " hello_world "}, {"language", "en_US"}, {"values", ""}},
      {{"phone", " +1 202.555.0143 "}}));
  auto got = sends();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0],
            (Json{{"messaging_product", "whatsapp"},
                  {"recipient_type", "individual"},
                  {"to", "+12025550143"},
                  {"type", "template"},
                  {"template", {{"name", "hello_world"}, {"language", {{"code", "en_US"}}}}}}));
  EXPECT_EQ(out["sent"], (Json{{"to", "+12025550143"},
                               {"messageId", "wamid.HBg1"},
                               {"waId", "12025550143"},
                               {"accepted", true}}));
  EXPECT_EQ(out["phone"], " +1 202.555.0143 ");
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0].title, "Send this WhatsApp template message? Meta may charge for it.");
  EXPECT_EQ(cards[0].message, "WhatsApp template \u201chello_world\u201d to +12025550143");

  // Values from the card, named or positional; an answer without ids gives nulls.
  edit_card = [](Json& data) { data["values"] = "Zir\n42"; };
  answer_body = "{}";
  // The setting's single named value is replaced on the card by two plain lines, so the request
  // must hold two positional parameters and no trace of name=Zir.
  out = output(run(send_whatsapp_template, {{"to", "+12025550143"},
                                            {"template", "order_ready"},
                                            {"language", "tr"},
                                            {"values", "name=Zir"}}));
  got = sends();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(
      got[1]["template"]["components"],
      Json::array({{{"type", "body"},
                    {"parameters",
                     {{{"type", "text"}, {"text", "Zir"}}, {{"type", "text"}, {"text", "42"}}}}}}));
  EXPECT_EQ(out["sent"]["messageId"], nullptr);
  EXPECT_EQ(out["sent"]["waId"], nullptr);
}

TEST_F(WhatsAppSendTest, TextsAreCheckedBeforeTheCardAndAgainAfterIt) {
  const std::string longest(4096, 't');
  // 4,096 characters is the longest text accepted. The preview setting is the text "yes" rather
  // than true, and it counts as off.
  auto out = output(run(send_whatsapp_text,
                        {{"to", "+12025550143"}, {"text", longest}, {"preview", "yes"}}, "hi"));
  auto got = sends();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["text"], (Json{{"body", longest}, {"preview_url", false}}));
  EXPECT_EQ(out["input"], "hi");
  EXPECT_EQ(cards.back().message,
            "WhatsApp message to +12025550143: \u201c" + std::string(200, 't') + "\u2026\u201d");

  struct Case {
    Json settings;
    std::function<void(Json&)> edit;
    std::string error;
    std::size_t cards_after;  // cards asked by then
  };
  // Card counts are running totals that start at 1 from the send above. Texts refused before the
  // card leave the total alone; those spoiled by an edit add one, giving 2 and then 3. An unknown
  // field is filled in as nothing, so its error quotes an empty number.
  const std::vector<Case> cases = {
      {{{"to", "+12025550143"}, {"text", std::string(4097, 't')}},
       nullptr,
       "WhatsApp takes at most 4,096 characters in one message.",
       1},
      {{{"to", "+12025550143"}, {"text", "ok"}},
       [](Json& d) { d["text"] = std::string(4097, 'e'); },
       "WhatsApp takes at most 4,096 characters in one message.",
       2},
      {{{"to", "+12025550143"}, {"text", "ok"}},
       [](Json& d) { d["to"] = "12025550143"; },
       "Write \u201c12025550143\u201d with + and the country code, such as +90 532 123 45 67.",
       3},
      {{{"to", "+12025550143"}, {"text", " \n "}},
       nullptr,
       "There's nothing to send: the message is empty.",
       3},
      {{{"to", "{{missing}}"}, {"text", "ok"}},
       nullptr,
       "Write \u201c\u201d with + and the country code, such as +90 532 123 45 67.",
       3},
  };
  for (const auto& c : cases) {
    edit_card = c.edit;
    auto o = run(send_whatsapp_text, c.settings);
    ASSERT_TRUE(failed(o)) << c.error;
    EXPECT_EQ(failed(o)->message, c.error);
    EXPECT_FALSE(failed(o)->retryable);
    EXPECT_EQ(cards.size(), c.cards_after) << c.error;
  }
  EXPECT_EQ(sends().size(), 1u);
}

TEST_F(WhatsAppSendTest, RefusalsByStatusPracticeAndNoAccount) {
  {
    // The lock is dropped at the end of this block because answer takes the same mutex; holding it
    // during run would leave the send waiting for a reply.
    std::lock_guard guard(mutex);
    faults.push_back(
        {500, R"({"error":{"message":"An unexpected error has occurred.","code":1}})"});
    faults.push_back(
        {400,
         R"({"error":{"message":"(#131030) Recipient phone number not in allowed list","code":131030}})"});
  }
  const Json text = {{"to", "+12025550143"}, {"text", "ok"}};
  // Each run takes one fault from the queue. The step marks the 500 as retryable but doesn't
  // repeat the request itself, or the 400 would be gone before the second run.
  auto retry = run(send_whatsapp_text, text);
  ASSERT_TRUE(failed(retry));
  EXPECT_TRUE(failed(retry)->retryable);
  auto refused = run(send_whatsapp_text, text);
  ASSERT_TRUE(failed(refused));
  EXPECT_FALSE(failed(refused)->retryable);
  EXPECT_EQ(failed(refused)->message.find(kToken), std::string::npos);

  Json practice = text;
  practice["practice"] = true;
  EXPECT_FALSE(failed(run(send_whatsapp_text, practice)));
  // Counted after the practice run, so the later comparison shows only that a missing account is
  // refused before any card is asked.
  const std::size_t cards_before = cards.size();
  account.clear();
  auto no_number =
      run(send_whatsapp_template,
          {{"to", "+12025550143"}, {"template", "hello_world"}, {"language", "en_US"}});
  ASSERT_TRUE(failed(no_number));
  EXPECT_EQ(
      failed(no_number)->message,
      "Choose a WhatsApp business number in this step's settings, or link one with Sends as.");
  EXPECT_EQ(cards.size(), cards_before);
  EXPECT_TRUE(sends().empty());
}

}  // namespace
}  // namespace talvick::pipelines::nodes::whatsapp
