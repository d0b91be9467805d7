/*
 * Decides what becomes of an email just before sending and returns that as a value; nothing is
 * sent here, and the caller sends only on SendIt. The checks run in a fixed order: test run,
 * practice, confirmation off, then the approval card. The object from sent_email_fields serves
 * both as the preview and as the card's data, and confirm_send reads the same five keys back as
 * the user's edits. The remaining functions add the matching settings and output fields to a step.
 */
#include "pipelines/email/send_gate.h"

#include <memory>

#include "pipelines/engine/invoke.h"

namespace talvick::pipelines::email {
namespace {

// Keeps "not set" apart from false. confirm_send needs this: only a real false skips the card, so
// a missing "confirm" or the string "no" still asks.
std::optional<bool> yes_no(const core::Json& settings, std::string_view key) {
  if (!settings.is_object()) return std::nullopt;
  auto it = settings.find(key);
  if (it == settings.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

}  // namespace

core::Json sent_email_fields(const OutgoingEmail& email) {
  return core::Json{{"to", email.to},
                    {"cc", email.cc},
                    {"bcc", email.bcc},
                    {"subject", email.subject},
                    {"body", email.body}};
}

SendDecision confirm_send(const registry::StepContext& context, const core::Json& settings,
                          std::string_view title, OutgoingEmail email,
                          std::optional<std::string> link) {
  // Comes before the settings so that a test run never sends, even with "confirm" set to false.
  if (context.testing == registry::DryRun::Yes)
    return FinishStep{registry::StepOutput{
        core::Json{{"dryRun", true}, {"wouldSend", sent_email_fields(email)}}, std::nullopt}};
  if (yes_no(settings, "practice") == true)
    return FinishStep{registry::StepOutput{
        core::Json{{"practice", true}, {"wouldSend", sent_email_fields(email)}}, std::nullopt}};
  if (yes_no(settings, "confirm") == false) return SendIt{std::move(email)};

  registry::ApprovalRequest ask;
  ask.run_id = context.run.run_id;
  ask.workflow_id = context.run.workflow_id;
  ask.workflow_name = context.run.workflow_name;
  ask.node_id = context.node_id;
  ask.title = std::string(title);
  ask.message = "To " + email.to + ": " + email.subject;
  ask.data = sent_email_fields(email);
  ask.wait_limit = kSendApprovalLimit;
  if (link) {
    // The closure holds its own copy of the text, because the request may keep the link after this
    // call's parameters are gone.
    auto text = *link;
    ask.link = std::make_shared<const std::function<std::string(const core::Json&)>>(
        [text](const core::Json&) { return text; });
  }
  ask.notify = registry::DesktopNotice::Show;
  auto decision = engine::pipeline_host(context).notify_approval(std::move(ask));
  switch (decision.kind) {
    case registry::ApprovalDecision::Kind::Approved:
      if (decision.data.is_object()) {
        // Only string values replace a field, and an empty string does replace it. Members without
        // an edit call, such as in_reply_to, keep what the caller gave.
        auto edit = [&](std::string_view key, std::string& field) {
          auto it = decision.data.find(key);
          if (it != decision.data.end() && it->is_string()) field = it->get<std::string>();
        };
        edit("to", email.to);
        edit("cc", email.cc);
        edit("bcc", email.bcc);
        edit("subject", email.subject);
        edit("body", email.body);
      }
      return SendIt{std::move(email)};
    case registry::ApprovalDecision::Kind::Refused:
      return FinishStep{registry::StepRejected{std::string(kNotSentRefused)}};
    case registry::ApprovalDecision::Kind::Expired:
      // Leaves the switch for the StepExpired return below.
      break;
  }
  return FinishStep{registry::StepExpired{std::string(kNotSentExpired)}};
}

void send_confirm_settings(core::Json& config_schema, core::Json& default_config) {
  config_schema["properties"]["confirm"] =
      core::Json{{"type", "boolean"}, {"title", "Ask me before sending (recommended)"}};
  config_schema["properties"]["practice"] =
      core::Json{{"type", "boolean"}, {"title", "Practice mode: send nothing"}};
  // "order" is extended only when the schema already has one. Call this once per schema: a second
  // call would list both keys twice.
  if (auto it = config_schema.find("order"); it != config_schema.end() && it->is_array()) {
    it->push_back("confirm");
    it->push_back("practice");
  }
  default_config["confirm"] = true;
  default_config["practice"] = false;
}

std::vector<registry::OutputField> sent_email_output_fields(std::vector<registry::OutputField> extra) {
  using registry::FieldKind;
  std::vector<registry::OutputField> out = {
      {"sent", "It was sent", "true", FieldKind::YesNo, false},
      {"to", "Who it was sent to", "anna@example.com", FieldKind::Text, false},
      {"cc", "Who was copied", "tom@example.com", FieldKind::Text, true},
      {"subject", "The subject line", "Re: Invoice for October", FieldKind::Text, false},
  };
  for (auto& f : extra) out.push_back(std::move(f));
  return out;
}

}  // namespace talvick::pipelines::email
