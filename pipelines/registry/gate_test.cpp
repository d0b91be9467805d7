/*
 * Exercises the gate through a small sending step, with a scripted host in place of the engine and
 * an outbox that records what was sent. Each test drives confirm_or_practice, mostly by way of
 * send_step, then compares the outcome, the cards raised and the outbox. Where the answer is known
 * beforehand it is scripted and the test stays on one thread. Where the test must look at a
 * waiting card or answer it live, the step runs on a second thread and the host's mutex and
 * condition variable join the two.
 */
#include "pipelines/registry/gate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>

namespace talvick::pipelines::registry {
namespace {

using core::Json;
using namespace std::chrono_literals;

// The engine's side as the gate sees it: cards are recorded; each is answered by the next scripted
// decision, or, with none scripted, waits for `decide` from another thread until the card's own
// wait limit passes.
class ScriptedHost : public ApprovalHost {
 public:
  // The card is recorded before any answer is looked for, so even a card that expires can be
  // inspected afterwards. A scripted decision is used first and returns without waiting.
  ApprovalDecision notify_approval(ApprovalRequest request) override {
    std::unique_lock lock(mutex_);
    // Copied out before the request is moved into the list, since the wait below still needs it.
    auto limit = request.wait_limit;
    cards_.push_back(std::move(request));
    // Wakes wait_for_card. That thread can go on only when this one lets go of the mutex, by
    // returning or by entering the wait below.
    cv_.notify_all();
    if (!script_.empty()) {
      ApprovalDecision d = std::move(script_.front());
      script_.pop_front();
      return d;
    }
    // The predicate is tested before sleeping and after each wake-up, so a decision made before
    // the card went up is still found, and the notification for the card itself does not end the
    // wait. A false result means the limit passed with no decision.
    if (!cv_.wait_for(lock, limit, [&] { return decision_.has_value(); }))
      return ApprovalDecision::expired();
    ApprovalDecision d = std::move(*decision_);
    // Cleared so that one call of decide answers one card; a later card has to wait for its own.
    decision_.reset();
    return d;
  }

  void script(ApprovalDecision d) {
    std::lock_guard lock(mutex_);
    script_.push_back(std::move(d));
  }
  // Holds a single pending answer: a second call before a card takes the first one replaces it.
  // Use script to queue several.
  void decide(ApprovalDecision d) {
    {
      std::lock_guard lock(mutex_);
      decision_ = std::move(d);
    }
    // Both waits share this condition variable with different predicates, so all waiters are woken
    // and each tests its own.
    cv_.notify_all();
  }
  // The first card, once it is up (the test program's own time limit guards a hang).
  ApprovalRequest wait_for_card() {
    // Returns a copy made under the lock, so the caller can read the card while the step's thread
    // is still inside the host.
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return !cards_.empty(); });
    return cards_.front();
  }
  std::size_t cards() {
    std::lock_guard lock(mutex_);
    return cards_.size();
  }
  // An index past the last card throws std::out_of_range, which fails the test.
  ApprovalRequest card(std::size_t i) {
    std::lock_guard lock(mutex_);
    return cards_.at(i);
  }

 private:
  // Guards the cards, the script and the pending decision, which the test's thread and the step's
  // thread both touch.
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<ApprovalRequest> cards_;
  std::deque<ApprovalDecision> script_;
  std::optional<ApprovalDecision> decision_;
};

// What a sending step would send: only data that came through the gate can get here.
struct Outbox {
  std::vector<Json> sent;
  // Taking a Proceed rather than a Json makes the compiler hold the rule: its constructor is
  // private, so a test cannot send data it built itself.
  void send(const Proceed& cleared) { sent.push_back(cleared.data()); }
};

// The shared starting data. Tests compare against it to tell unedited data from edited data, so a
// change here also changes the texts expected below.
const Json kMessage = Json::parse(R"({"to":"+1 202 555 0143","text":"See you at 6"})");

GateAsk message_ask(ConfirmDefault confirm_default = ConfirmDefault::Ask) {
  GateAsk ask;
  ask.confirm_default = confirm_default;
  ask.title = "Send this WhatsApp message?";
  ask.message = "WhatsApp message to +1 202 555 0143: “See you at 6”";
  ask.data = kMessage;
  // The number in kMessage has 15 characters, within the 20 allowed, so the unedited message
  // passes. The titles "To" and "Message" are the names the problem texts use.
  ask.check = schema_check(Json::parse(R"({"type":"object","required":["to","text"],
      "properties":{"to":{"type":"string","title":"To","maxLength":20},
                    "text":{"type":"string","title":"Message","maxLength":100}}})"));
  return ask;
}

// The context keeps a reference to the host, so the host must outlive it. With no limits given,
// the wait is the default 24 hours.
GateContext context(ScriptedHost& host, DryRun dry_run = DryRun::No, ApprovalLimits limits = {}) {
  return GateContext{host, RunInfo{"run-1", "wf-1", "Evening texts"}, "node-7", dry_run, limits};
}

// A sending step: it asks the gate, sends only what the gate cleared, else returns what the gate
// finished it with.
std::optional<StepOutcome> send_step(const GateContext& ctx, const Json& settings, GateAsk ask,
                                     Outbox& outbox) {
  // The ask is moved in, so from here the data can only be reached through the result.
  GateResult result = confirm_or_practice(ctx, settings, std::move(ask));
  if (auto* cleared = std::get_if<Proceed>(&result)) {
    outbox.send(*cleared);
    return std::nullopt;
  }
  // With two alternatives in the variant, what is not a Proceed is a Finished, so this get does
  // not throw here. The outcome is moved out of it.
  return std::get<Finished>(std::move(result)).outcome;
}

// --- Which road -----------------------------------------------------------------------------

TEST(ConfirmOrPractice, DecisionTable) {
  // Proceed and Card both end with the message sent; the number of cards raised is what tells them
  // apart.
  enum class Road { DryRun, Practice, Proceed, Card };
  struct Case {
    const char* name;
    DryRun dry_run;
    const char* settings;
    ConfirmDefault fallback;
    Road road;
  };
  // Each row isolates one rule of precedence or of reading a setting. The fallback is picked so
  // that a misread shows: for "confirm as a text is absent" the text says "false" while the
  // fallback is Ask, so taking the text at its word would send without a card.
  const Case cases[] = {
      {"dry run wins over practice", DryRun::Yes, R"({"practice":true,"confirm":true})",
       ConfirmDefault::Ask, Road::DryRun},
      {"dry run does not read the settings", DryRun::Yes, "null", ConfirmDefault::Ask,
       Road::DryRun},
      {"practice wins over confirm", DryRun::No, R"({"practice":true,"confirm":true})",
       ConfirmDefault::Ask, Road::Practice},
      {"practice as a text does not count", DryRun::No, R"({"practice":"true","confirm":false})",
       ConfirmDefault::Ask, Road::Proceed},
      {"practice 1 does not count", DryRun::No, R"({"practice":1})", ConfirmDefault::DontAsk,
       Road::Proceed},
      {"confirm false", DryRun::No, R"({"practice":false,"confirm":false})", ConfirmDefault::Ask,
       Road::Proceed},
      {"confirm true over a default of no", DryRun::No, R"({"confirm":true})",
       ConfirmDefault::DontAsk, Road::Card},
      {"no confirm, default no", DryRun::No, "{}", ConfirmDefault::DontAsk, Road::Proceed},
      {"no confirm, default yes", DryRun::No, "{}", ConfirmDefault::Ask, Road::Card},
      {"confirm as a text is absent", DryRun::No, R"({"confirm":"false"})", ConfirmDefault::Ask,
       Road::Card},
      {"settings not an object", DryRun::No, "[true]", ConfirmDefault::DontAsk, Road::Proceed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHost host;
    // Scripted even for rows that expect no card: a wrong turn then shows up as a card count of 1
    // instead of a wait of 24 hours.
    host.script(ApprovalDecision::approved(kMessage));
    Outbox outbox;
    auto outcome = send_step(context(host, c.dry_run), Json::parse(c.settings),
                             message_ask(c.fallback), outbox);
    switch (c.road) {
      case Road::DryRun:
      case Road::Practice: {
        ASSERT_TRUE(outcome);
        auto* output = std::get_if<StepOutput>(&*outcome);
        ASSERT_NE(output, nullptr);
        const char* mark = c.road == Road::DryRun ? "dryRun" : "practice";
        // The outer parentheses keep the commas inside the braces from being read as separate
        // macro arguments.
        EXPECT_EQ(output->value, (Json{{mark, true}, {"wouldDo", kMessage}}));
        EXPECT_EQ(host.cards(), 0u);
        EXPECT_TRUE(outbox.sent.empty());
        break;
      }
      case Road::Proceed:
        EXPECT_FALSE(outcome);
        EXPECT_EQ(host.cards(), 0u);
        EXPECT_EQ(outbox.sent, std::vector<Json>{kMessage});
        break;
      case Road::Card:
        EXPECT_FALSE(outcome);
        EXPECT_EQ(host.cards(), 1u);
        EXPECT_EQ(outbox.sent, std::vector<Json>{kMessage});
        break;
    }
  }
}

// The expected texts have "text" before "to", though kMessage is written the other way round: keys
// are expected in alphabetical order. The mark comes first because "dryRun" and "practice" both
// sort before "wouldDo".
TEST(ConfirmOrPractice, DescriptionsSerialiseWithTheMarkFirst) {
  ScriptedHost host;
  Outbox outbox;
  auto outcome = send_step(context(host), Json{{"practice", true}}, message_ask(), outbox);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(core::to_json_text(std::get<StepOutput>(*outcome).value),
            R"({"practice":true,"wouldDo":{"text":"See you at 6","to":"+1 202 555 0143"}})");
  outcome = send_step(context(host, DryRun::Yes), Json::object(), message_ask(), outbox);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(core::to_json_text(std::get<StepOutput>(*outcome).value),
            R"({"dryRun":true,"wouldDo":{"text":"See you at 6","to":"+1 202 555 0143"}})");
  EXPECT_TRUE(outbox.sent.empty());
  EXPECT_EQ(host.cards(), 0u);
}

// --- The card -------------------------------------------------------------------------------

TEST(ConfirmOrPractice, ConfirmWaitsForTheUserAndActsOnTheEditedData) {
  ScriptedHost host;
  Outbox outbox;
  GateAsk ask = message_ask();
  ask.link = std::make_shared<const std::function<std::string(const Json&)>>(
      [](const Json& data) { return "https://wa.me/" + data.at("to").get<std::string>(); });
  // The gate blocks its caller, so the step gets its own thread and this one plays the user. Host,
  // ask and outbox are captured by reference and must outlive it; the future is declared after
  // them, so its destructor waits for the thread before they go.
  auto step = std::async(std::launch::async, [&] {
    return send_step(context(host), Json{{"confirm", true}}, std::move(ask), outbox);
  });

  ApprovalRequest card = host.wait_for_card();
  EXPECT_EQ(card.title, "Send this WhatsApp message?");
  EXPECT_EQ(card.message, "WhatsApp message to +1 202 555 0143: “See you at 6”");
  EXPECT_EQ(card.data, kMessage);
  EXPECT_EQ(card.run_id, "run-1");
  EXPECT_EQ(card.workflow_id, "wf-1");
  EXPECT_EQ(card.workflow_name, "Evening texts");
  EXPECT_EQ(card.node_id, "node-7");
  // 24 hours in milliseconds: 24 × 60 × 60 × 1000.
  EXPECT_EQ(card.wait_limit, 86'400'000ms);
  EXPECT_EQ(card.notify, DesktopNotice::Show);
  EXPECT_FALSE(card.cloud);
  ASSERT_TRUE(card.link);
  EXPECT_EQ((*card.link)(card.data), "https://wa.me/+1 202 555 0143");
  // The step is still waiting: nothing has been sent.
  EXPECT_TRUE(outbox.sent.empty());

  Json edited = kMessage;
  edited["text"] = "See you at 7 instead";
  host.decide(ApprovalDecision::approved(edited));
  // Returns only when the step's thread is done, so the outbox can then be read without a lock. It
  // must hold the edited text, not the one the step first proposed.
  auto outcome = step.get();
  EXPECT_FALSE(outcome);
  EXPECT_EQ(outbox.sent, std::vector<Json>{edited});
}

TEST(ConfirmOrPractice, ProceedTellsWhetherTheUserApproved) {
  ScriptedHost host;
  host.script(ApprovalDecision::approved(kMessage));
  GateResult asked = confirm_or_practice(context(host), Json::object(), message_ask());
  ASSERT_TRUE(std::holds_alternative<Proceed>(asked));
  EXPECT_TRUE(std::get<Proceed>(asked).approved());
  // The single scripted decision was used up by the call above; with "confirm" false the host is
  // not asked, so none is needed.
  GateResult direct = confirm_or_practice(context(host), Json{{"confirm", false}}, message_ask());
  ASSERT_TRUE(std::holds_alternative<Proceed>(direct));
  EXPECT_FALSE(std::get<Proceed>(direct).approved());
  // take_data can only be called on an rvalue, hence the move.
  EXPECT_EQ(std::get<Proceed>(std::move(direct)).take_data(), kMessage);
}

TEST(ConfirmOrPractice, EditedDataIsCheckedAgainBeforeAnythingIsSent) {
  struct Case {
    const char* name;
    const char* edited;
    const char* error;
  };
  // Text of blanks only counts as missing. In the second row "to" grows to 33 characters, over the
  // limit of 20, and the problem with "text" is listed first, as its key sorts before "to". The
  // array in the third row is stopped by the kind comparison, so the schema adds no problems of
  // its own.
  const Case cases[] = {
      {"required text emptied", R"({"to":"+1 202 555 0143","text":"  "})",
       "The edited data can't be used (Message is required); nothing was done"},
      {"two problems", R"({"to":"+1 202 555 0143 and everyone else","text":5})",
       "The edited data can't be used (Message must be text; To is longer than 20 characters); "
       "nothing was done"},
      {"no longer an object", R"(["+1 202 555 0143"])",
       "The edited data can't be used (it is no longer the same kind of value); nothing was "
       "done"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHost host;
    host.script(ApprovalDecision::approved(Json::parse(c.edited)));
    Outbox outbox;
    auto outcome = send_step(context(host), Json::object(), message_ask(), outbox);
    ASSERT_TRUE(outcome);
    auto* failed = std::get_if<StepFailed>(&*outcome);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->error.message, c.error);
    EXPECT_FALSE(failed->error.retryable);
    EXPECT_TRUE(outbox.sent.empty());
  }
}

TEST(ConfirmOrPractice, WithoutACheckOnlyTheKindOfValueMatters) {
  ScriptedHost host;
  // This object lacks both fields the usual schema requires, so it could not pass if a check still
  // ran.
  host.script(ApprovalDecision::approved(Json{{"anything", 1}}));
  GateAsk ask = message_ask();
  ask.check = nullptr;
  Outbox outbox;
  EXPECT_FALSE(send_step(context(host), Json::object(), std::move(ask), outbox));
  ASSERT_EQ(outbox.sent.size(), 1u);
  EXPECT_EQ(outbox.sent[0], (Json{{"anything", 1}}));
}

TEST(ConfirmOrPractice, RefusalEndsTheStepRejected) {
  ScriptedHost host;
  Outbox outbox;
  auto step = std::async(std::launch::async, [&] {
    return send_step(context(host), Json::object(), message_ask(), outbox);
  });
  // Makes sure the refusal answers a card that is already up.
  host.wait_for_card();
  host.decide(ApprovalDecision::refused());
  auto outcome = step.get();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, StepOutcome(StepRejected{"You said no; nothing was done"}));
  EXPECT_TRUE(outbox.sent.empty());
}

// The wait limit comes from the engine's settings; here it runs out in a moment.
TEST(ConfirmOrPractice, NoAnswerWithinTheLimitEndsTheStepExpired) {
  ScriptedHost host;
  Outbox outbox;
  // Nothing is scripted or decided, so the host's wait really runs out and no second thread is
  // needed. The expected text still says 24 hours because it is a fixed constant, not built from
  // the limit.
  auto outcome = send_step(context(host, DryRun::No, ApprovalLimits{20ms}), Json::object(),
                           message_ask(), outbox);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, StepOutcome(StepExpired{"No answer within 24 hours; nothing was done"}));
  EXPECT_EQ(host.card(0).wait_limit, 20ms);
  EXPECT_TRUE(outbox.sent.empty());
}

TEST(ConfirmOrPractice, TheLinkMakerIsReleasedWhenNoCardIsShown) {
  ScriptedHost host;
  auto link = std::make_shared<const std::function<std::string(const Json&)>>(
      [](const Json&) { return std::string("https://example.com/"); });
  for (const char* settings : {R"({"confirm":false})", R"({"practice":true})"}) {
    GateAsk ask = message_ask();
    ask.link = link;
    GateResult r = confirm_or_practice(context(host), Json::parse(settings), std::move(ask));
    // A count of 1 means only the local pointer is left. The result is still alive at this point,
    // so this also shows that neither a Proceed nor a Finished holds on to the link maker.
    EXPECT_EQ(link.use_count(), 1) << settings;
  }
}

}  // namespace
}  // namespace talvick::pipelines::registry
