/*
 * Carries out mailbox operations for email steps by handing them on to Fastmail functions, and
 * builds the list of Fastmail action types on top of them. Each operation that takes a step
 * context first checks that it names an account, then passes the pipeline host and that account
 * on, so the real work and its errors come from the called function. An id found by
 * find_incoming_email travels in a FoundEmail to move_email and set_email_mark. The class keeps no
 * state between calls, which lets one shared object serve the whole list.
 */
#include "pipelines/nodes/fastmail/backend.h"

#include "pipelines/engine/invoke.h"
#include "pipelines/nodes/fastmail/fastmail.h"

namespace talvick::pipelines::nodes::fastmail {
namespace {

// Gives the operations below the same error, with the text that no_account_text also returns.
StepError no_account() { return StepError{core::ErrorKind::Other, std::string(kNoAccount), false}; }

}  // namespace

std::string_view FastmailBackend::no_account_text() const { return kNoAccount; }
std::string_view FastmailBackend::no_email_text() const { return kNoEmail; }

// Tests the type before reading: the checks run left to right, so get_ref is reached only when
// jmapId exists and is a string. An item such as {"folder": "INBOX", "uid": 3} gives false, and so
// does an empty jmapId.
bool FastmailBackend::holds_email(const core::Json& input) const {
  return input.is_object() && input.contains("jmapId") && input["jmapId"].is_string() &&
         !input["jmapId"].get_ref<const std::string&>().empty();
}

std::optional<std::string> FastmailBackend::how_it_works(const store::Workflow& pipeline,
                                                         std::string_view node_id) const {
  return fastmail_actions_how_it_works(pipeline, node_id);
}

email::StepResult<email::FoundEmail> FastmailBackend::find_incoming_email(
    const registry::StepContext& context, const core::Json& input) const {
  // The account is a pointer that may be null, so this check has to come before the dereference
  // below.
  if (!context.account) return std::unexpected(no_account());
  auto id = fetch_fastmail_email(engine::pipeline_host(context), *context.account, input);
  // A failed fetch keeps its own error, so the caller sees the real cause.
  if (!id) return std::unexpected(std::move(id.error()));
  email::FoundEmail found;
  // Only the id is filled in here; it is the one field of FoundEmail that the methods below read.
  found.id = std::move(*id);
  return found;
}

email::StepResult<std::string> FastmailBackend::fetch_raw_email(const registry::StepContext& context,
                                                                const core::Json& input) const {
  if (!context.account) return std::unexpected(no_account());
  return incoming_fastmail_email(engine::pipeline_host(context), *context.account, input);
}

email::StepResult<void> FastmailBackend::move_email(const registry::StepContext& context,
                                                    const email::FoundEmail& found,
                                                    const std::string& target) const {
  if (!context.account) return std::unexpected(no_account());
  return move_fastmail_email(engine::pipeline_host(context), *context.account, found.id, target);
}

email::StepResult<void> FastmailBackend::set_email_mark(const registry::StepContext& context,
                                                        const email::FoundEmail& found,
                                                        email::EmailMark mark, bool value) const {
  if (!context.account) return std::unexpected(no_account());
  // Any mark other than Read and Flagged becomes Answered, so a value added to EmailMark needs its
  // own case here.
  const Keyword keyword = mark == email::EmailMark::Read      ? Keyword::Seen
                          : mark == email::EmailMark::Flagged ? Keyword::Flagged
                                                              : Keyword::Answered;
  return set_fastmail_keyword(engine::pipeline_host(context), *context.account, found.id, keyword, value);
}

email::StepResult<core::Json> FastmailBackend::send_email(const registry::StepContext& context,
                                                          const email::OutgoingEmail& outgoing,
                                                          const email::MessageBuilder& builder,
                                                          core::Json extra) const {
  if (!context.account) return std::unexpected(no_account());
  // The step's own time goes along, so the send works with the clock of the run.
  return send_fastmail_email(engine::pipeline_host(context), *context.account, context.now_ms,
                             outgoing, builder, std::move(extra));
}

email::StepResult<void> FastmailBackend::save_draft(const registry::StepContext& context,
                                                    std::string message) const {
  if (!context.account) return std::unexpected(no_account());
  return save_fastmail_draft(engine::pipeline_host(context), *context.account, message);
}

email::StepResult<std::string> FastmailBackend::own_address(const registry::StepContext& context) const {
  if (!context.account) return std::unexpected(no_account());
  return sending_identity(engine::pipeline_host(context), *context.account);
}

std::vector<registry::NodeType> fastmail_action_types() {
  auto types = email::email_action_definitions(std::make_shared<FastmailBackend>());
  for (auto& t : types) {
    // Sending needs the submission scope besides the mail scope. The test goes by the full type
    // id, so a renamed sending action would fall to the branch with the mail scope alone.
    if (t.type_id == "fastmail.action.send" || t.type_id == "fastmail.action.reply" ||
        t.type_id == "fastmail.action.forward")
      t.scopes = {"urn:ietf:params:jmap:mail", "urn:ietf:params:jmap:submission"};
    else
      t.scopes = {"urn:ietf:params:jmap:mail"};
    // Overrides the shared description for this action; the doubled backslashes put a single one
    // in the text, as in \Archive.
    if (t.type_id == "fastmail.action.move")
      t.description = "Moves the email to another folder: one of yours by name, or \\Archive, \\Trash or \\Junk for the account's own.";
  }
  return types;
}

}  // namespace talvick::pipelines::nodes::fastmail
