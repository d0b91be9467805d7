// The four Discord triggers (message, mention, direct message, reaction): each check takes what
// the bot's gateway connection queued for it, filters by the kind and the settings, remembers
// what it delivered and gives one item per event, at most 25 a check; the rest wait for the next
// checks. Nothing is read back from Discord's history.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "pipelines/engine/live_port.h"
#include "pipelines/engine/schedule.h"
#include "pipelines/registry/step.h"

namespace talvick::pipelines::nodes::discord {

enum class DiscordTriggerKind { message, mention, dm, reaction };

inline constexpr std::size_t kMostItemsPerCheck = 25;
inline constexpr std::size_t kMostSeenKeys = 1000;
inline constexpr std::size_t kMostHeldEvents = 500;

[[nodiscard]] registry::StepOutcome discord_trigger_run(DiscordTriggerKind kind,
    const registry::StepContext& context, const core::Json& settings, const core::Json& input);
void add_discord_watchers(engine::TriggerWatchers& watchers);

// The item of a run started without a trigger item (by hand, or a test).
[[nodiscard]] core::Json discord_trigger_sample(DiscordTriggerKind kind, std::uint64_t now_ms);

// Whether the text holds "<@{id}>" or "<@!{id}>"; false for an empty id.
[[nodiscard]] bool mentions_discord_user(std::string_view text, std::string_view id);

class DiscordTriggerState final : public engine::TriggerState {
 public:
  DiscordTriggerState(DiscordTriggerKind kind, core::Json settings, std::string trigger_key,
                      std::optional<std::string> account, std::shared_ptr<engine::PipelineHost> host);
  // Ends the gateway subscription, with what was queued for it.
  ~DiscordTriggerState() override;
  DiscordTriggerState(const DiscordTriggerState&) = delete;
  DiscordTriggerState& operator=(const DiscordTriggerState&) = delete;

  [[nodiscard]] engine::TriggerItems poll(std::uint64_t at_ms) override;
  [[nodiscard]] std::optional<std::uint64_t> retry_at() override { return std::nullopt; }

  // True when the key was new (it is then remembered, the oldest of 1000 forgotten).
  [[nodiscard]] bool remember_discord_key(const std::string& key);

 private:
  // The item of one event, or none when the kind or the settings pass it by.
  std::optional<core::Json> message_item(const core::Json& d, const std::string& bot_id,
                                         const std::string& owner_id);
  std::optional<core::Json> reaction_item(const core::Json& d, const std::string& bot_id,
                                          const std::string& owner_id);

  DiscordTriggerKind kind_;
  core::Json settings_;
  std::string key_;
  std::optional<std::string> account_;
  std::shared_ptr<engine::PipelineHost> host_;
  std::deque<std::string> seen_;
  // Events taken from the queue but not yet walked (past a check's 25), oldest first; each is
  // made whole only once its type is the one this trigger takes.
  std::deque<engine::LiveEvent> held_;
};

}  // namespace talvick::pipelines::nodes::discord
