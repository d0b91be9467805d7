// What Gmail's steps and triggers share: the labels and their lookup, the filters of the Gmail
// triggers, the mailbox address, one message fetched as an email record, and the poller of the
// new-email and starred triggers, which reads the mailbox history since the stored position.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "pipelines/email/record.h"
#include "pipelines/engine/account_port.h"
#include "pipelines/engine/pipeline_host.h"
#include "pipelines/engine/schedule.h"
#include "pipelines/nodes/google/gmail_record.h"

namespace talvick::pipelines::nodes::google {

using engine::ApiError;
using engine::ApiRequest;
using engine::PipelineHost;

inline constexpr std::size_t kMostNewEmails = 25;
inline constexpr int kMostHistoryPages = 5;

inline constexpr std::string_view kNoGoogleAccount =
    "No Google account is connected to this trigger.";

// The full address of a path under the Gmail API's "/gmail/v1/users/me".
[[nodiscard]] std::string gmail_address(std::string_view path);

// An id from data as one path segment; none for ids that a URL parser would read as "." or "..".
[[nodiscard]] std::optional<std::string> id_segment(std::string_view id);

[[nodiscard]] std::expected<LabelTable, ApiError> gmail_labels(PipelineHost& host,
                                                               const std::string& account);
// The id of the label whose name, then id, equals the trimmed text (ASCII case ignored).
[[nodiscard]] std::optional<std::string> find_gmail_label(const LabelTable& labels,
                                                          std::string_view text);

struct GmailFilters {
  std::string label;
  std::string from;     // lower case
  std::string ignore;   // lower case
  std::string subject;  // lower case
  std::string query;
  std::string sent_to;
  bool has_attachment = false;
};
[[nodiscard]] GmailFilters gmail_filters(const core::Json& settings);
[[nodiscard]] bool gmail_filters_match(const GmailFilters& filters, const core::Json& record);
using email::sent_to_matches;

[[nodiscard]] std::expected<std::string, ApiError> gmail_profile_address(PipelineHost& host,
                                                                         const std::string& account);
[[nodiscard]] std::expected<core::Json, ApiError> fetch_gmail_email(PipelineHost& host,
                                                                   const std::string& account,
                                                                   std::string_view message_id,
                                                                   const LabelTable& labels,
                                                                   std::string_view address);

enum class GmailMode : std::uint8_t { NewEmail, Starred };

// One Gmail trigger between its checks. The stored position is Gmail's history id as text under
// "gmail/{workflow}/{node}/{account}".
class GmailPoller final : public engine::TriggerState {
 public:
  GmailPoller(const core::Json& settings, std::string_view trigger_key,
              std::optional<std::string> account, std::shared_ptr<PipelineHost> host,
              GmailMode mode);
  [[nodiscard]] engine::TriggerItems poll(std::uint64_t at_ms) override;
  [[nodiscard]] std::optional<std::uint64_t> retry_at() override { return std::nullopt; }
  [[nodiscard]] const std::string& cursor_key() const { return cursor_key_; }

  // The records of the new emails, oldest first, or the failure's text.
  [[nodiscard]] std::expected<std::vector<core::Json>, std::string> check();

 private:
  std::expected<std::vector<core::Json>, ApiError> check_history(const std::string& position);

  std::string cursor_key_;
  std::optional<std::string> account_;
  std::optional<LabelTable> labels_;
  std::optional<std::string> address_;
  core::Json settings_;
  std::shared_ptr<PipelineHost> host_;
  GmailMode mode_;
};

[[nodiscard]] std::unique_ptr<engine::TriggerState> new_gmail_poller(
    const engine::TriggerStart& start, GmailMode mode);

}  // namespace talvick::pipelines::nodes::google

namespace talvick::pipelines::nodes::google {

// The Gmail search terms of the filters, joined with one space.
[[nodiscard]] std::string gmail_search_terms(const GmailFilters& filters);

// The run of both Gmail triggers: the trigger's email passed on, or (with a null input) the
// newest email that matches the settings.
[[nodiscard]] registry::StepOutcome gmail_find_messages(const registry::StepContext& context,
                                                        const core::Json& settings,
                                                        const core::Json& input, GmailMode mode);

}  // namespace talvick::pipelines::nodes::google
