// The Gmail actions: send and reply (composed by the shared composer, through the send gate,
// handed to Gmail as one base64url text) and the label changes archive, mark read and star.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "pipelines/email/composer.h"
#include "pipelines/engine/pipeline_host.h"
#include "pipelines/registry/step.h"

namespace talvick::pipelines::nodes::google {

using core::Json;
using engine::PipelineHost;
using registry::StepContext;
using registry::StepError;
using registry::StepOutcome;

inline constexpr std::string_view kNoGmailAccount =
    "Choose an account in this step's settings (Send from), or put it after a Gmail trigger.";
inline constexpr std::string_view kNoGmailEmail =
    "There's no email here. Connect this after a Gmail \u201cNew email\u201d trigger.";

// The input's non-empty text `id`, untrimmed.
[[nodiscard]] std::expected<std::string, StepError> gmail_message_id_from_input(const Json& input);

struct GmailReply {
  email::OutgoingEmail email;
  std::string thread_id;
};
[[nodiscard]] std::expected<GmailReply, StepError> build_gmail_reply(const Json& settings,
                                                                     const Json& input);

// POSTs {"raw", "threadId"?} to messages/send. A send that got no answer may have gone out: its
// failure carries the may-have-arrived mark, so the engine never sends it again.
[[nodiscard]] std::expected<Json, StepError> gmail_send_raw(PipelineHost& host,
                                                            const std::string& account,
                                                            std::string_view raw,
                                                            std::string_view thread_id);
[[nodiscard]] Json sent_gmail_output(const Json& answer, const email::OutgoingEmail& sent);

[[nodiscard]] StepOutcome gmail_send_run(const StepContext& context, const Json& settings,
                                         const Json& input);
[[nodiscard]] StepOutcome gmail_reply_run(const StepContext& context, const Json& settings,
                                          const Json& input);

// Gmail's `raw` member, trimmed, as bytes.
[[nodiscard]] std::optional<std::string> decode_raw_message(std::string_view text);
// The incoming email attached whole under the note; sent as a media upload.
[[nodiscard]] StepOutcome gmail_forward_run(const StepContext& context, const Json& settings,
                                            const Json& input);
// A reply (or with "mode" "new" a new email) saved in Drafts; nothing is sent.
[[nodiscard]] StepOutcome gmail_draft_run(const StepContext& context, const Json& settings,
                                          const Json& input);

// The chosen attachments saved into the folder; nothing already there is replaced.
[[nodiscard]] StepOutcome gmail_save_attachments_run(const StepContext& context, const Json& settings,
                                                     const Json& input);

[[nodiscard]] std::expected<void, StepError> gmail_modify_labels(
    PipelineHost& host, const std::string& account, const std::string& message_id,
    const std::vector<std::string>& add, const std::vector<std::string>& remove);
[[nodiscard]] Json with_changed(const Json& input, Json change);

// Names split at commas, trimmed, empty ones and repeats (ASCII case ignored) dropped.
[[nodiscard]] std::vector<std::string> split_label_names(std::string_view text);
[[nodiscard]] StepOutcome gmail_label_run(const StepContext& context, const Json& settings,
                                          const Json& input);
[[nodiscard]] StepOutcome gmail_archive_run(const StepContext& context, const Json& settings,
                                            const Json& input);
[[nodiscard]] StepOutcome gmail_mark_read_run(const StepContext& context, const Json& settings,
                                              const Json& input);
[[nodiscard]] StepOutcome gmail_star_run(const StepContext& context, const Json& settings,
                                         const Json& input);

}  // namespace talvick::pipelines::nodes::google
