#include <memory>

#include "pipelines/nodes/mail/mail.h"

namespace talvick::pipelines::nodes::mail {

std::vector<registry::NodeType> mail_catalog() {
  std::vector<registry::NodeType> types;
  types.push_back(email_trigger_definitions());
  types.push_back(flagged_trigger_definitions());
  for (auto& t : email::email_action_definitions(imap_backend())) types.push_back(std::move(t));
  return types;
}

void add_mail_watchers(engine::TriggerWatchers& watchers) {
  for (auto [type, mode] : {std::pair{"mail.trigger.new_email", TriggerMode::NewEmail},
                            std::pair{"mail.trigger.flagged", TriggerMode::Flagged}}) {
    watchers.add(type, [mode](const engine::TriggerStart& start) -> std::unique_ptr<engine::TriggerState> {
      return std::make_unique<MailTriggerState>(start.settings, mail_cursor_key(start.key, start.account),
                                                start.account, start.host, mode);
    });
  }
}

}  // namespace talvick::pipelines::nodes::mail
