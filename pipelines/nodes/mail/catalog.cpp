/*
 * Assembles the palette entries of the email-account family and connects its two trigger types to
 * their polling state. The catalog puts the link entries first, then the triggers, then the
 * actions built on the IMAP back end. The watchers are registered under the same type ids that the
 * link entries suggest as next steps.
 */
#include <memory>

#include "pipelines/nodes/mail/mail.h"
#include "pipelines/registry/schema.h"

namespace talvick::pipelines::nodes::mail {

std::vector<registry::NodeType> mail_link_types() {
  using registry::LinkEntry;
  return {
      registry::provider_entry(
          LinkEntry{"mail.provider", "Email account",
                    "Groups your email accounts (Gmail, iCloud, Proton Mail, Zoho, Fastmail, GMX and "
                    "others, through an app password). Add an account after it.",
                    "mail", "mail",
                    {"email", "mail", "imap", "smtp", "icloud", "proton", "zoho", "fastmail", "gmx", "yandex"},
                    {"mail.account"}},
          "mail"),
      registry::account_entry(
          LinkEntry{"mail.account", "Mailbox",
                    "One mailbox, through an app password you paste in Accounts. Add a trigger after it.",
                    "mail", "mail",
                    {"login", "password", "mailbox", "email", "imap"},
                    {"mail.trigger.new_email", "mail.trigger.flagged", "mail.action.send"}},
          registry::Port{"account", "Mailbox", registry::DataKind::Account}),
  };
}

std::vector<registry::NodeType> mail_catalog() {
  std::vector<registry::NodeType> types = mail_link_types();
  types.push_back(email_trigger_definitions());
  types.push_back(flagged_trigger_definitions());
  for (auto& t : email::email_action_definitions(imap_backend())) types.push_back(std::move(t));
  return types;
}

void add_mail_watchers(engine::TriggerWatchers& watchers) {
  for (auto [type, mode] : {std::pair{"mail.trigger.new_email", TriggerMode::NewEmail},
                            std::pair{"mail.trigger.flagged", TriggerMode::Flagged}}) {
    // The mode is captured by value because the loop variable is gone by the time a trigger
    // starts. The cursor key includes the account, so a trigger switched to another mailbox
    // doesn't go on from the first one's UIDs.
    watchers.add(type, [mode](const engine::TriggerStart& start) -> std::unique_ptr<engine::TriggerState> {
      return std::make_unique<MailTriggerState>(start.settings, mail_cursor_key(start.key, start.account),
                                                start.account, start.host, mode);
    });
  }
}

}  // namespace talvick::pipelines::nodes::mail
