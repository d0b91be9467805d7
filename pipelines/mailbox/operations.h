// One mail job on a locked account slot: the cached IMAP session reused, replaced or opened,
// then the job's commands; a send goes over SMTP and leaves the session alone.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/time.h"
#include "pipelines/mailbox/imap_session.h"

namespace talvick::pipelines::mailbox {

using engine::MailJob;
using engine::MailReply;

// What a slot holds between jobs of its account.
struct SlotState {
  std::unique_ptr<ImapSession> session;
  std::optional<core::Millis> last_used;      // monotonic ms, when the last job ended
  std::string session_key = std::string(32, '\0');  // the settings and password of `session`
};

struct MailAccount {
  MailSettings settings;
  std::string password;
};

// What every job needs beside its account.
struct MailContext {
  MailLimits limits;
  TrustSettings trust;
  core::Clock* clock = &core::system_clock();
};

[[nodiscard]] asio::awaitable<MailOutcome<MailReply>> run_mail_operation(
    MailJob job, SlotState& slot, const MailAccount& account, std::optional<std::string> pinned,
    const MailContext& context);

// The UID set of a command ("3:5,9"): zeros dropped, sorted, repeats dropped, at most 200.
[[nodiscard]] MailOutcome<std::string> uid_set_text(std::vector<std::uint32_t> uids);
// The flags joined by spaces: system flags in any case, keywords of letters, digits, "$-._".
[[nodiscard]] MailOutcome<std::string> flag_list_text(const std::vector<std::string>& flags);

}  // namespace talvick::pipelines::mailbox
