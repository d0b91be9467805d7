// The two Fastmail triggers: new email in a folder (kind NewEmail) and email flagged in a folder
// (kind Flagged). The trigger object keeps the back-off after Fastmail asks to slow down and the
// session and folder it found (dropped after a failed check); its cursor lives in the trigger
// positions under "fastmail/{trigger key}/{account}".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "pipelines/email/record.h"
#include "pipelines/engine/schedule.h"
#include "pipelines/nodes/fastmail/fastmail.h"

namespace talvick::pipelines::nodes::fastmail {

enum class TriggerKind { NewEmail = 0, Flagged = 1 };

inline constexpr std::uint64_t kNewEmailQueryLimit = 100;
inline constexpr std::uint64_t kFlaggedQueryLimit = 1000;
inline constexpr std::uint64_t kRunQueryLimit = 20;
inline constexpr std::size_t kMostItemsPerCheck = 25;
inline constexpr std::uint64_t kSlowDownDefaultMs = 60'000;

// The eight properties an item is made from.
[[nodiscard]] std::vector<std::string> item_properties();

// {"inMailbox": id}, and for flagged mail also {"hasKeyword": "$flagged"}.
[[nodiscard]] Json fastmail_trigger_filter(TriggerKind kind, const std::string& mailbox_id);

// The items of the JMAP emails, oldest first: drafts left out, the filters applied to the header
// record and again to the whole message (downloaded up to 40 MiB).
[[nodiscard]] std::expected<std::vector<Json>, ApiError> fastmail_email_record(
    PipelineHost& host, const std::string& account_id, const JmapSession& session,
    const std::string& folder_name, const std::string& username, std::vector<Json> emails,
    const email::MailFilter& filter);

class FastmailTrigger final : public engine::TriggerState {
 public:
  FastmailTrigger(const Json& settings, const std::string& trigger_key,
                  std::optional<std::string> account, std::shared_ptr<PipelineHost> host,
                  TriggerKind kind);
  [[nodiscard]] engine::TriggerItems poll(std::uint64_t at_ms) override;
  [[nodiscard]] std::optional<std::uint64_t> retry_at() override { return std::nullopt; }

  [[nodiscard]] const std::string& state_key() const { return state_key_; }

 private:
  std::expected<std::vector<Json>, ApiError> check(std::uint64_t now);
  std::expected<std::vector<Json>, ApiError> check_new(const JmapSession& session,
                                                       const JmapMailbox& folder);
  std::expected<std::vector<Json>, ApiError> check_flagged(const JmapSession& session,
                                                           const JmapMailbox& folder);
  // The stored cursor; none when there is none or it isn't JSON (the next check is a first one).
  std::optional<Json> stored_cursor();
  void save_cursor(const Json& cursor);

  bool waiting_ = false;
  std::uint64_t waiting_until_ = 0;
  std::string waiting_message_;
  std::string state_key_;
  std::optional<std::string> account_;
  Json settings_;
  TriggerKind kind_;
  std::optional<std::pair<JmapSession, JmapMailbox>> cached_;
  std::shared_ptr<PipelineHost> host_;
};

[[nodiscard]] std::unique_ptr<engine::TriggerState> new_fastmail_trigger(
    const engine::TriggerStart& start, TriggerKind kind);

// The run of both triggers: the item a check found, or (by hand, with a null input) the newest
// email of the folder that passes the filters.
[[nodiscard]] registry::StepOutcome run_fastmail_trigger(const registry::StepContext& context,
                                                         const Json& settings, const Json& input,
                                                         TriggerKind kind);

// What the Ask panel says about a Fastmail trigger node; nothing when there is no such node.
[[nodiscard]] std::optional<std::string> fastmail_trigger_how_it_works(
    const store::Workflow& pipeline, std::string_view node_id);

}  // namespace talvick::pipelines::nodes::fastmail
