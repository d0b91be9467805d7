#include "pipelines/mailbox/mail_settings.h"

#include "core/crypto.h"
#include "core/json.h"

namespace talvick::pipelines::mailbox {

std::string session_key(const MailSettings& settings, std::string_view password) {
  std::string text = core::to_json_text(auth::write_mail_settings(settings));
  text.push_back('\0');
  text.append(password);
  return core::sha256(text);
}

}  // namespace talvick::pipelines::mailbox
