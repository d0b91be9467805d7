// Automatic replies to one address of a Gmail or Outlook mailbox: the settings of such a trigger,
// the reply history it keeps, the tests that decide who gets no reply (no sender, the mailbox
// itself, automated mail, no-reply senders, the per-person cooldown, the daily cap), the trigger
// that checks the mailbox for new mail to the address, and the step that sends the reply.
//
// The Gmail and Outlook node families bring the mailbox access: their new-mail watch, the search
// for the newest matching email and Gmail's raw send. Every reply passes the email send gate;
// Outlook's header test and its Graph reply are made here from the host's account calls.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/json.h"
#include "pipelines/email/composer.h"
#include "pipelines/engine/host.h"
#include "pipelines/engine/schedule.h"
#include "pipelines/registry/catalog.h"
#include "pipelines/registry/step.h"

namespace talvick::pipelines::auto_reply {

using core::Json;
using email::OutgoingEmail;
using engine::PipelineHost;
using registry::StepContext;
using registry::StepError;
using registry::StepOutcome;

inline constexpr std::uint64_t kDayMs = 86'400'000;
inline constexpr std::size_t kMostHistoryEntries = 5000;

struct AutoReplySettings {
  std::string address;  // trimmed, lower-cased
  std::uint64_t cooldown_ms = 4 * kDayMs;
  std::uint64_t daily_cap = 50;
};
[[nodiscard]] AutoReplySettings auto_reply_settings(const Json& settings);

// The problems of the settings for the settings form (empty: none).
[[nodiscard]] std::vector<std::string> check_auto_reply_settings(const Json& settings);

// The replies one node sent: (lower-case address, moment in ms), oldest first.
struct ReplyHistory {
  std::string key;  // "autoreply/{trigger key}"
  std::vector<std::pair<std::string, std::uint64_t>> entries;
};
// The history under "autoreply/" + trigger key; anything unreadable reads as empty.
[[nodiscard]] ReplyHistory auto_reply_state(PipelineHost& host, const std::string& trigger_key);
// Adds the reply (one entry per address, entries older than the longer of the cooldown and a day
// dropped, the newest 5000 kept) and stores the history.
void record_auto_reply(ReplyHistory& history, PipelineHost& host, const std::string& sender,
                       std::uint64_t moment, std::uint64_t cooldown_ms);

// The lower-case address a reply to the email goes to (its first Reply-To, else its sender), or
// the empty text.
[[nodiscard]] std::string auto_reply_sender(const Json& email);

// Why the email gets no reply, or nothing when it gets one. `accepted` counts the replies already
// promised in the same check.
[[nodiscard]] std::optional<std::string> auto_reply_skip_reason(
    const Json& email, const AutoReplySettings& settings,
    const std::vector<std::pair<std::string, std::uint64_t>>& history, std::uint64_t now,
    std::uint64_t accepted);

// Outlook's records don't carry "automated": reads the message's internet headers from Graph and
// sets it (the reason, or the empty text). Nothing for Gmail.
[[nodiscard]] std::expected<void, StepError> outlook_message_is_automated(
    bool is_outlook, PipelineHost& host, const std::string& account_id, Json& email);

// The settings of the inner new-mail watch: only mail sent to the address, every label (Gmail) or
// the Inbox (Outlook).
[[nodiscard]] Json auto_reply_watch_settings(bool is_outlook, const Json& settings);

// What the mailbox's node family hands over.
struct AutoReplyMailbox {
  bool is_outlook = false;
  // The new-mail watch over the watch settings (Gmail's "gmail/…" or Outlook's "outlook/…" one).
  std::function<std::unique_ptr<engine::TriggerState>(const Json& watch_settings,
                                                      const engine::TriggerStart& start)>
      new_watch;
  // The newest email the watch settings match: its record, or a finished step output.
  std::function<std::expected<std::variant<Json, StepOutcome>, StepError>(
      const StepContext& context, const Json& watch_settings)>
      find;
  // Gmail: sends the whole message in the thread (empty thread id: a new one).
  std::function<std::expected<void, StepError>(const StepContext& context, const std::string& raw,
                                               const std::string& thread_id)>
      send_raw;
  // Outlook: the address that opens the email, for the approval card.
  std::function<std::optional<std::string>(const Json& email)> approval_link;
};

// The trigger: checks the inner watch, drops what gets no reply, and one email per person.
class AutoReplyTrigger final : public engine::TriggerState {
 public:
  AutoReplyTrigger(AutoReplyMailbox mailbox, Json settings, const engine::TriggerStart& start);
  [[nodiscard]] engine::TriggerItems poll(std::uint64_t at_ms) override;
  [[nodiscard]] std::optional<std::uint64_t> retry_at() override;

 private:
  AutoReplyMailbox mailbox_;
  std::string key_;
  std::optional<std::string> account_;
  Json settings_;
  std::unique_ptr<engine::TriggerState> watch_;
  std::shared_ptr<PipelineHost> host_;
};

[[nodiscard]] std::unique_ptr<engine::TriggerState> make_auto_reply_trigger(
    AutoReplyMailbox mailbox, const Json& settings, const engine::TriggerStart& start);

// The step: checks the email once more, composes the reply, passes the send gate, sends it, records
// it and passes the email on with "autoReply".
[[nodiscard]] StepOutcome auto_reply_run(const AutoReplyMailbox& mailbox,
                                         const StepContext& context, const Json& settings,
                                         const Json& input);

// The node type of "gmail.trigger.auto_reply" (or with `is_outlook` "outlook.trigger.auto_reply"):
// texts, settings with their defaults, output fields and settings check. The family sets the
// scopes, suggestions, poll cost, check period, watcher and run.
[[nodiscard]] registry::NodeType auto_reply_definitions(bool is_outlook);

// The reply to the email as the settings make it.
[[nodiscard]] OutgoingEmail compose_auto_reply(const Json& email, const Json& settings);

}  // namespace talvick::pipelines::auto_reply
