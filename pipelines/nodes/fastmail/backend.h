// The Fastmail back end of the email action set: every operation goes over JMAP to the step's
// Fastmail account, with the texts of the Fastmail actions.
#pragma once

#include <memory>
#include <vector>

#include "pipelines/email/actions.h"
#include "pipelines/nodes/fastmail/fastmail.h"
#include "pipelines/registry/catalog.h"

namespace talvick::pipelines::nodes::fastmail {

// Implements the mail back end without any fields: what an operation needs arrives in its
// arguments, and the account and host come from the step context. That is why the methods are
// const and one instance can be shared by several action types.
class FastmailBackend final : public email::MailBackend {
 public:
  // Action ids start with this word, as in fastmail.action.send, and fastmail_action_types
  // compares such full ids when it sets the scopes.
  [[nodiscard]] std::string_view type_prefix() const override { return "fastmail"; }
  // Shows up in brackets at the end of an action's name, as "(Fastmail)".
  [[nodiscard]] std::string_view name_suffix() const override { return "Fastmail"; }
  // Must end up exactly once among an action's keywords.
  [[nodiscard]] std::string_view backend_keyword() const override { return "fastmail"; }
  [[nodiscard]] std::string_view provider() const override { return "fastmail"; }
  [[nodiscard]] std::string_view no_account_text() const override;
  [[nodiscard]] std::string_view no_email_text() const override;
  // Looks only at the shape of the item and sends no request, so true does not mean the email
  // still exists.
  [[nodiscard]] bool holds_email(const core::Json& input) const override;
  [[nodiscard]] std::optional<std::string> how_it_works(const store::Workflow& pipeline,
                                                        std::string_view node_id) const override;
  // The result carries the JMAP id that move_email and set_email_mark expect.
  [[nodiscard]] email::StepResult<email::FoundEmail> find_incoming_email(
      const registry::StepContext& context, const core::Json& input) const override;
  [[nodiscard]] email::StepResult<std::string> fetch_raw_email(const registry::StepContext& context,
                                                               const core::Json& input) const override;
  [[nodiscard]] email::StepResult<void> move_email(const registry::StepContext& context,
                                                   const email::FoundEmail& found,
                                                   const std::string& target) const override;
  // The value false is passed on like true, so one method both sets and clears a mark.
  [[nodiscard]] email::StepResult<void> set_email_mark(const registry::StepContext& context,
                                                       const email::FoundEmail& found,
                                                       email::EmailMark mark, bool value) const override;
  // Takes extra by value and moves it onward, so the caller keeps its own copy unless it moves it
  // in.
  [[nodiscard]] email::StepResult<core::Json> send_email(const registry::StepContext& context,
                                                         const email::OutgoingEmail& outgoing,
                                                         const email::MessageBuilder& builder,
                                                         core::Json extra) const override;
  [[nodiscard]] email::StepResult<void> save_draft(const registry::StepContext& context,
                                                   std::string message) const override;
  // Yields the sending identity of the step's account, or an error when the step has none.
  [[nodiscard]] email::StepResult<std::string> own_address(const registry::StepContext& context) const override;
};

// The nine Fastmail email actions, with their JMAP scopes.
[[nodiscard]] std::vector<registry::NodeType> fastmail_action_types();

}  // namespace talvick::pipelines::nodes::fastmail
