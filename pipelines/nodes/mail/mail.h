// The email-account node family: the triggers "mail.trigger.new_email" and "mail.trigger.flagged"
// on one IMAP folder, and the email actions on an IMAP/SMTP back end. Every step reaches the mail
// servers only through the host's mail jobs for the step's account.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "pipelines/email/actions.h"
#include "pipelines/email/envelope.h"
#include "pipelines/engine/host.h"
#include "pipelines/engine/schedule.h"
#include "pipelines/registry/catalog.h"
#include "pipelines/store/records.h"

namespace talvick::pipelines::nodes::mail {

using core::Json;

// The family's palette entries: the provider and the account ("mail.provider", "mail.account"),
// the two triggers, then the nine email actions.
[[nodiscard]] std::vector<registry::NodeType> mail_catalog();
// "mail.provider" and "mail.account" alone.
[[nodiscard]] std::vector<registry::NodeType> mail_link_types();
// The poll states of the two triggers.
void add_mail_watchers(engine::TriggerWatchers& watchers);

// The trigger types (the catalog's own entries; the Fastmail triggers are made from them).
[[nodiscard]] registry::NodeType email_trigger_definitions();
[[nodiscard]] registry::NodeType flagged_trigger_definitions();
// The check period of "every": "2", "5", "10", "15", "30" or "60" minutes; none otherwise.
[[nodiscard]] std::optional<std::uint64_t> email_check_interval_ms(const Json& settings);

enum class TriggerMode { NewEmail, Flagged };

// What one scheduled trigger keeps between checks.
class MailTriggerState final : public engine::TriggerState {
 public:
  MailTriggerState(Json settings, std::string cursor_key, std::optional<std::string> account,
                   std::shared_ptr<engine::PipelineHost> host, TriggerMode mode);
  [[nodiscard]] engine::TriggerItems poll(std::uint64_t at_ms) override;
  [[nodiscard]] std::optional<std::uint64_t> retry_at() override;

 private:
  [[nodiscard]] std::expected<std::vector<Json>, engine::ApiError> check_new();
  [[nodiscard]] std::expected<std::vector<Json>, engine::ApiError> check_flagged();
  [[nodiscard]] std::expected<std::string, engine::ApiError> own_address();

  Json settings_;
  std::string cursor_key_;
  std::optional<std::string> account_;
  std::shared_ptr<engine::PipelineHost> host_;
  TriggerMode mode_;
  std::optional<std::string> own_address_;
  bool postponed_ = false;
  std::uint64_t postponed_until_ = 0;
  std::string postponement_;
};

// "mail/{trigger key}/{account id}".
[[nodiscard]] std::string mail_cursor_key(std::string_view trigger_key,
                                          const std::optional<std::string>& account);
[[nodiscard]] std::optional<std::string> mail_trigger_how_it_works(const store::Workflow& pipeline,
                                                                   std::string_view node_id);

// The back end of the email-account action set.
[[nodiscard]] std::shared_ptr<const email::MailBackend> imap_backend();
[[nodiscard]] std::optional<std::string> mail_actions_how_it_works(const store::Workflow& pipeline,
                                                                   std::string_view node_id);

// Sends over SMTP without the Bcc line, then makes sure Sent holds a copy (the server's, or one
// appended with \Seen and the Bcc line); the step's output.
[[nodiscard]] email::StepResult<Json> send_via_smtp_and_keep_copy(
    const registry::StepContext& context, const std::string& account_id,
    const email::OutgoingEmail& email, const email::MessageBuilder& builder, Json extra);
// The message as submitted (without its Bcc field) and the envelope: shared with every sender.
using email::envelope_recipients;
using email::without_bcc;

}  // namespace talvick::pipelines::nodes::mail
