// What a sender hands its transport besides the message: the envelope's recipients, and the
// message as transmitted, without its Bcc field (the Bcc recipients are in the envelope only, so
// neither the other recipients nor the Sent copy learn them).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pipelines/email/composer.h"

namespace talvick::pipelines::email {

// The message with the Bcc field of its header block (and the field's folded lines) left out;
// every other byte stays.
[[nodiscard]] std::string without_bcc(std::string_view message);
// Every address of To, Cc and Bcc once (compared without ASCII case), in that order.
[[nodiscard]] std::vector<std::string> envelope_recipients(const OutgoingEmail& email);

}  // namespace talvick::pipelines::email
