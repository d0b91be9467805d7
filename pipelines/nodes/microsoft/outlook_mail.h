// What the Outlook mail trigger and steps share: folder names resolved to Graph folder
// references, the Outlook email a step acts on (its id, its web link, its conversation), Graph
// recipients, the email record of a Graph message and the trigger's filters, and the new-email
// poller, which walks the folder's delta query from its stored link.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "pipelines/auto_reply/auto_reply.h"
#include "pipelines/engine/account_port.h"
#include "pipelines/engine/pipeline_host.h"
#include "pipelines/engine/schedule.h"
#include "pipelines/registry/step.h"

namespace talvick::pipelines::nodes::microsoft {

using engine::ApiError;
using engine::PipelineHost;
using registry::StepError;

inline constexpr std::string_view kNoOutlookEmail =
    "There's no Outlook email here. Connect this after an Outlook \u201cNew email\u201d trigger.";
inline constexpr std::string_view kNoMicrosoftAccount =
    "No Microsoft account is connected to this trigger.";
inline constexpr std::string_view kNoOutlookTriggerAccount =
    "Connect this trigger to a Microsoft account's Outlook.";
inline constexpr std::string_view kNoSendAccount =
    "Choose an account in this step's settings (Send from), or put it after an Outlook trigger.";
inline constexpr std::string_view kNoMatchingEmail =
    "No email in this folder matches these settings yet.";

// The fields Graph is asked for with every message.
inline constexpr std::string_view kMessageSelect =
    "id,conversationId,subject,from,sender,toRecipients,ccRecipients,replyTo,receivedDateTime,"
    "bodyPreview,body,isRead,isDraft,flag,hasAttachments,internetMessageId,webLink,categories,"
    "parentFolderId";
inline constexpr std::string_view kCheckPrefer =
    "odata.maxpagesize=50, outlook.body-content-type=\"text\"";
inline constexpr std::string_view kTextBodyPrefer = "outlook.body-content-type=\"text\"";
inline constexpr std::size_t kMostCheckPages = 5;
inline constexpr std::size_t kMostNewEmails = 25;
inline constexpr std::int64_t kCheckWindowMs = 600'000;
inline constexpr std::size_t kLongestText = 20'000;

// A typed folder name as a Graph folder reference: a well-known name at once, else the id of the
// folder of that display name at the top level, then inside Inbox (at most two requests).
[[nodiscard]] std::expected<std::string, ApiError> resolve_outlook_folder(
    PipelineHost& host, const std::string& account, std::string_view folder);

// The id of the Outlook email in a step's input ("service" exactly "outlook").
[[nodiscard]] std::expected<std::string, StepError> outlook_message_id(const core::Json& input);
// The input's Outlook on the web link when it is on an Outlook host and its ItemID names the
// input's own message; else none.
[[nodiscard]] std::optional<std::string> outlook_message_link(const core::Json& input);
[[nodiscard]] std::string email_thread_id(const core::Json& input);
// "+" to "-" and "/" to "_", so both base64 alphabets compare equal.
[[nodiscard]] std::string url_safe_base64(std::string_view text);
// [{"emailAddress": {"address": …}}, …] of the addresses of the list text, in order.
[[nodiscard]] core::Json graph_recipients(std::string_view addresses);

[[nodiscard]] std::string graph_recipient_text(const core::Json& recipient);
[[nodiscard]] std::string graph_recipients_text(const core::Json& recipients);
// The email record of a Graph message; never fails (missing members read empty).
[[nodiscard]] core::Json outlook_email_record(const core::Json& message, std::string_view own_address);
[[nodiscard]] bool outlook_email_matches(const core::Json& settings, const core::Json& record);
[[nodiscard]] std::expected<std::string, ApiError> outlook_own_address(PipelineHost& host,
                                                                       const std::string& account);

// One new-email trigger between its checks; its memory (a SeenMemory) is stored under
// "outlook/{workflow}/{node}/{account}".
class OutlookPoller final : public engine::TriggerState {
 public:
  OutlookPoller(const core::Json& settings, std::string_view trigger_key,
                std::optional<std::string> account, std::shared_ptr<PipelineHost> host);
  [[nodiscard]] engine::TriggerItems poll(std::uint64_t at_ms) override;
  [[nodiscard]] std::optional<std::uint64_t> retry_at() override { return std::nullopt; }
  [[nodiscard]] const std::string& cursor_key() const { return cursor_key_; }

  // The records of the new emails, oldest first, or the failure's text.
  [[nodiscard]] std::expected<std::vector<core::Json>, std::string> check(std::int64_t at_ms);

 private:
  std::expected<std::vector<core::Json>, ApiError> walk(std::int64_t at_ms);
  std::string start_address(std::int64_t from_ms) const;

  std::string cursor_key_;
  std::optional<std::string> account_;
  core::Json settings_;
  std::shared_ptr<PipelineHost> host_;
  std::optional<std::string> folder_;
  std::optional<std::string> address_;
};

[[nodiscard]] std::unique_ptr<engine::TriggerState> new_outlook_poller(const engine::TriggerStart& start);

// The run of the new-email trigger: the trigger's email passed on, or (with a null input) the
// newest of the folder's 20 newest emails that matches the settings.
[[nodiscard]] registry::StepOutcome outlook_new_email_run(const registry::StepContext& context,
                                                          const core::Json& settings,
                                                          const core::Json& input);

// The Outlook side of the auto-reply trigger: its new-mail watch, its look-up under "Test this
// node" and the link its approval card opens.
[[nodiscard]] auto_reply::AutoReplyMailbox outlook_auto_reply_mailbox();
[[nodiscard]] std::unique_ptr<engine::TriggerState> new_outlook_auto_reply_checker(const engine::TriggerStart& start);
[[nodiscard]] registry::StepOutcome outlook_auto_reply_run(const registry::StepContext& context,
                                                           const core::Json& settings, const core::Json& input);

}  // namespace talvick::pipelines::nodes::microsoft
