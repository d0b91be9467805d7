// The Accounts page's mail commands ("accounts": the accounts service state): adding or
// reconnecting a mail account after logging in to its servers, and choosing a local bridge's
// certificate file.
#pragma once

#include "app/dispatch.h"

namespace talvick::app {

// "signIn", "password", "certificatePath" (optional), "reconnect" (optional): a task; answers the
// stored account's list record.
[[nodiscard]] core::asio::awaitable<Answer> pipelines_add_mail_account(Invocation& in);
// No arguments: the file dialog for the calling window; null when nothing was chosen, else
// {"fingerprint", "path"}.
[[nodiscard]] Answer pipelines_mail_pick_certificate(Invocation& in);

}  // namespace talvick::app
