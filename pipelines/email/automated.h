// Whether an email was sent by a machine (a newsletter, a mailing list, a receipt, a bounce, an
// out-of-office reply), told from its headers, with the reason in a few words.
#pragma once

#include <string>

#include "core/json.h"

namespace talvick::pipelines::email {

// The header list is a JSON array of {"name", "value"} objects in message order (the reader's
// header list; Gmail and Outlook hand over the same shape). The answer is one of "sent
// automatically", "bulk mail", "a mailing list", "asks for no automatic replies", "a delivery
// report", "an automatic reply", or the empty text.
[[nodiscard]] std::string automated_mail_reason(const core::Json& headers);

}  // namespace talvick::pipelines::email
