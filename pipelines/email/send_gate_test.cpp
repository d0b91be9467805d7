/*
 * Runs confirm_send against a test host whose approval hook answers at once, so no card is shown
 * and nothing waits. The Gate fixture counts the requests and keeps the last one, which lets the
 * tests tell an email sent without asking from one that was approved. The last test covers the
 * settings and output fields added to a step.
 */
#include "pipelines/email/send_gate.h"

#include <gtest/gtest.h>

#include "pipelines/engine/host.h"

namespace talvick::pipelines::email {
namespace {

using core::Json;

struct Gate {
  engine::TestHost host;
  registry::RunInfo run{"r", "w", "W", "t"};
  std::vector<std::string> hidden;
  int asked = 0;
  registry::ApprovalRequest last;
  SendDecision ask(const Json& settings, registry::DryRun testing = registry::DryRun::No,
                   OutgoingEmail email = {.to = "Tom <tom@example.org>", .subject = "Hi", .body = "b"}) {
    // Set again on each call and bound to this Gate; it looks up "answer" when it runs, so a test
    // can swap the answer between calls.
    host.on_notify_approval = [this](registry::ApprovalRequest r) {
      ++asked;
      last = r;
      return answer(r);
    };
    registry::StepContext c{std::string("a"), host, "n", 0, run, hidden, 0, testing};
    return confirm_send(c, settings, "Send this email?", std::move(email));
  }
  // By default approves with the request's own data, so the edits write back the same values and
  // the email stays as it was.
  std::function<registry::ApprovalDecision(const registry::ApprovalRequest&)> answer =
      [](const registry::ApprovalRequest& r) { return registry::ApprovalDecision::approved(r.data); };
};

// Gives null JSON for SendIt and for an outcome that isn't a StepOutput, so comparing with an
// expected object fails in both cases.
Json finished_output(const SendDecision& d) {
  auto* f = std::get_if<FinishStep>(&d);
  if (!f) return nullptr;
  auto* o = std::get_if<registry::StepOutput>(&f->outcome);
  return o ? o->value : Json();
}

TEST(SendGate, OrderOfChecks) {
  Gate g;
  const Json preview{{"to", "Tom <tom@example.org>"}, {"cc", ""}, {"bcc", ""}, {"subject", "Hi"}, {"body", "b"}};
  EXPECT_EQ(finished_output(g.ask(Json{{"practice", true}, {"confirm", false}})),
            (Json{{"practice", true}, {"wouldSend", preview}}));
  EXPECT_EQ(finished_output(g.ask(Json{{"confirm", false}}, registry::DryRun::Yes)),
            (Json{{"dryRun", true}, {"wouldSend", preview}}));
  EXPECT_EQ(g.asked, 0);
  // "practice" as a string isn't a boolean and so doesn't count; "confirm" is a real false, so the
  // email goes out unasked.
  EXPECT_TRUE(std::holds_alternative<SendIt>(g.ask(Json{{"confirm", false}, {"practice", "true"}})));
  EXPECT_EQ(g.asked, 0);
  EXPECT_TRUE(std::holds_alternative<SendIt>(g.ask(Json{{"confirm", "no"}})));
  EXPECT_TRUE(std::holds_alternative<SendIt>(g.ask(Json::array())));
  // The two calls above each asked: "no" isn't a boolean false, and settings that aren't an object
  // hold no answer at all.
  EXPECT_EQ(g.asked, 2);
  EXPECT_EQ(g.last.message, "To Tom <tom@example.org>: Hi");
  EXPECT_EQ(g.last.data, preview);
  // Without a subject the message still ends in the colon and space.
  g.ask(Json::object(), registry::DryRun::No, {.to = "a@example.org"});
  EXPECT_EQ(g.last.message, "To a@example.org: ");
}

TEST(SendGate, EditsOnTheCard) {
  Gate g;
  g.answer = [](const registry::ApprovalRequest&) {
    // Only the subject is a usable edit: "cc" is a number and "x" isn't a known field, so both are
    // passed over.
    return registry::ApprovalDecision::approved(Json{{"subject", "Hello again"}, {"cc", 5}, {"x", "y"}});
  };
  auto d = g.ask(Json::object(), registry::DryRun::No,
                 {.to = "a@example.org", .cc = "c@example.org", .subject = "Hi", .in_reply_to = "<m>"});
  auto& e = std::get<SendIt>(d).email;
  EXPECT_EQ(e.subject, "Hello again");
  EXPECT_EQ(e.cc, "c@example.org");
  EXPECT_EQ(e.in_reply_to, "<m>");
  // Approval with data that isn't an object means approved without edits.
  g.answer = [](const registry::ApprovalRequest&) { return registry::ApprovalDecision::approved(Json::array()); };
  EXPECT_EQ(std::get<SendIt>(g.ask(Json::object())).email.subject, "Hi");
  g.answer = [](const registry::ApprovalRequest&) { return registry::ApprovalDecision::expired(); };
  auto expired = std::get<FinishStep>(g.ask(Json::object())).outcome;
  EXPECT_EQ(std::get<registry::StepExpired>(expired).text, "No answer within 24 hours; not sent");
}

TEST(SendGate, SettingsAndOutputFields) {
  Json schema{{"type", "object"}, {"properties", Json::object()}};
  Json defaults = Json::object();
  send_confirm_settings(schema, defaults);
  EXPECT_FALSE(schema.contains("order"));
  EXPECT_EQ(schema["properties"]["confirm"], (Json{{"type", "boolean"}, {"title", "Ask me before sending (recommended)"}}));
  EXPECT_EQ(defaults, (Json{{"confirm", true}, {"practice", false}}));
  // Now that the schema has an order, the second call must append both keys after the existing
  // ones.
  schema["order"] = Json::array({"to", "subject"});
  send_confirm_settings(schema, defaults);
  EXPECT_EQ(schema["order"], Json::array({"to", "subject", "confirm", "practice"}));
  auto fields = sent_email_output_fields();
  ASSERT_EQ(fields.size(), 4u);
  for (const auto& f : fields) EXPECT_EQ(f.may_be_empty, f.name == "cc") << f.name;
}

}  // namespace
}  // namespace talvick::pipelines::email
