// The Fastmail mail back end over JMAP: the account's folders and the resolving of a folder text
// or special role to one of them, finding the email that started a run, moving it and changing
// its keywords, the sending identity, saving drafts and sending (upload, import into Drafts, and
// one submission that moves the copy to Sent).
//
// Every operation fetches the session again; nothing is kept between operations.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "pipelines/email/composer.h"
#include "pipelines/engine/host.h"
#include "pipelines/jmap/jmap.h"
#include "pipelines/registry/step.h"
#include "pipelines/store/records.h"

namespace talvick::pipelines::nodes::fastmail {

using core::Json;
using email::OutgoingEmail;
using engine::ApiError;
using engine::PipelineHost;
using jmap::JmapSession;
using registry::StepError;

template <class T>
using StepOr = std::expected<T, StepError>;

inline constexpr std::string_view kNoAccount =
    "Choose a Fastmail account in this step's settings (Send from), or put it after a Fastmail trigger.";
inline constexpr std::string_view kNoEmail =
    "There's no Fastmail email here. Connect this after a Fastmail trigger (New email or Email flagged).";
inline constexpr std::string_view kEmailGone =
    "The email isn't in this Fastmail account any more (it was deleted).";

// One folder of the account.
struct JmapMailbox {
  std::string id;  // never empty
  std::string name;
  std::optional<std::string> role;  // lower case
  std::optional<std::string> parent_id;
  friend bool operator==(const JmapMailbox&, const JmapMailbox&) = default;
};

enum class Keyword { Seen = 0, Flagged = 1, Answered = 2 };

[[nodiscard]] std::expected<std::vector<JmapMailbox>, ApiError> jmap_mailboxes(
    PipelineHost& host, const std::string& account_id, const JmapSession& session);
// "INBOX" in any case, a role after a backslash ("\Sent", "\Spam"), a path ("Work/Clients") or a
// name.
[[nodiscard]] std::optional<JmapMailbox> mailbox_by_role(const std::vector<JmapMailbox>& mailboxes,
                                                         std::string_view folder);
// "There's no folder “{}” in this Fastmail account." with status 404.
[[nodiscard]] ApiError no_folder_error(std::string_view folder);

// The email's id in the account: the input's "jmapId" when it is still there, else the newest
// email with the input's Message-ID.
[[nodiscard]] StepOr<std::string> fetch_fastmail_email(PipelineHost& host,
                                                       const std::string& account_id,
                                                       const Json& input);
[[nodiscard]] StepOr<void> move_fastmail_email(PipelineHost& host, const std::string& account_id,
                                               const std::string& email_id, std::string_view folder);
[[nodiscard]] StepOr<void> set_fastmail_keyword(PipelineHost& host, const std::string& account_id,
                                                const std::string& email_id, Keyword keyword,
                                                bool on);
// The raw message of the input's email, at most 25 MiB.
[[nodiscard]] StepOr<std::string> incoming_fastmail_email(PipelineHost& host,
                                                          const std::string& account_id,
                                                          const Json& input);

struct Identity {
  std::string id;
  std::string email;
};
[[nodiscard]] StepOr<Identity> jmap_identities(PipelineHost& host, const std::string& account_id,
                                               const JmapSession& session,
                                               std::string_view wanted);
// The address to send from: the chosen identity's, else the session's user name.
[[nodiscard]] StepOr<std::string> sending_identity(PipelineHost& host,
                                                   const std::string& account_id);

struct DraftsAndSent {
  std::string drafts;
  std::optional<std::string> sent;
};
[[nodiscard]] StepOr<DraftsAndSent> fastmail_drafts_and_sent(PipelineHost& host,
                                                            const std::string& account_id,
                                                            const JmapSession& session);
[[nodiscard]] std::expected<std::string, ApiError> jmap_upload_message(PipelineHost& host,
                                                                       const std::string& account_id,
                                                                       const JmapSession& session,
                                                                       const std::string& raw);
[[nodiscard]] Json email_import_call(const std::string& session_account, const std::string& blob_id,
                                     const std::string& drafts_id);

[[nodiscard]] StepOr<void> save_fastmail_draft(PipelineHost& host, const std::string& account_id,
                                               const std::string& raw);

// Writes the message for the email without Date and Message-ID (the plain builder or a forward's).
using MessageBuilder = std::function<email::Composed(const OutgoingEmail&)>;

// Sends the email: identity, Message-ID, message, upload, import into Drafts and submission in one
// request. A send with Bcc names its recipients in the submission's envelope and imports the
// message without its Bcc line. A sending request that got no answer may have gone out: its
// failure carries the may-have-arrived mark.
[[nodiscard]] StepOr<Json> send_fastmail_email(PipelineHost& host, const std::string& account_id,
                                               std::int64_t now_ms, const OutgoingEmail& email,
                                               const MessageBuilder& builder, Json extra);

// What the Ask panel says about a Fastmail email step's failures (with a note on daily limits
// for the sending steps); nothing when the pipeline has no such node.
[[nodiscard]] std::optional<std::string> fastmail_actions_how_it_works(
    const store::Workflow& pipeline, std::string_view node_id);
inline constexpr std::string_view kFastmailHints =
    "when Fastmail refuses the sign-in, the account says it needs you to sign in again (Pipelines "
    "→ Accounts → Fastmail); “Fastmail didn't allow this … may need more access” means the step "
    "needs a permission the sign-in didn't give: open the step and allow it; “There's no folder … "
    "in this Fastmail account” means the folder was renamed or deleted; “Fastmail didn't send it "
    "(nobody got it)” names what Fastmail refused, such as a recipient; Fastmail's terms say it "
    "isn't for automated or bulk mail, so there's no auto-reply or list send here";

}  // namespace talvick::pipelines::nodes::fastmail
