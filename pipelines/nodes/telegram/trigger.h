// The "New message to the bot" trigger: each check takes what the bot's update hub queued for
// it, skips what is at or behind its cursor or already seen, applies the settings and gives one
// item per message, at most 25 a check; the rest wait for the next checks.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/json.h"
#include "pipelines/engine/schedule.h"
#include "pipelines/registry/step.h"

namespace talvick::pipelines::nodes::telegram {

inline constexpr std::size_t kMostItemsPerCheck = 25;
inline constexpr std::size_t kMostSeen = 1000;
inline constexpr std::size_t kMostHeld = 500;
inline constexpr std::uint64_t kTelegramCheckPeriodMs = 20'000;

// "{date}:{update id}", date unsigned (an optional "+"), update id signed; none when unreadable.
[[nodiscard]] std::optional<std::pair<std::uint64_t, std::int64_t>> parse_telegram_cursor(std::string_view text);

class TelegramTriggerState final : public engine::TriggerState {
 public:
  TelegramTriggerState(core::Json settings, const std::string& trigger_key, std::optional<std::string> account,
                       std::shared_ptr<engine::PipelineHost> host);
  // Ends the hub subscription, with what was queued for it.
  ~TelegramTriggerState() override;
  TelegramTriggerState(const TelegramTriggerState&) = delete;
  TelegramTriggerState& operator=(const TelegramTriggerState&) = delete;

  [[nodiscard]] engine::TriggerItems poll(std::uint64_t at_ms) override;
  [[nodiscard]] std::optional<std::uint64_t> retry_at() override { return std::nullopt; }
  [[nodiscard]] const std::string& cursor_key() const { return cursor_key_; }

 private:
  std::string key_;
  std::string cursor_key_;
  std::deque<std::int64_t> seen_;
  std::optional<std::string> account_;
  core::Json settings_;
  std::shared_ptr<engine::PipelineHost> host_;
  // Events taken from the queue but not yet walked (past a check's 25, or held while the phone
  // isn't linked), oldest first.
  std::deque<core::Json> held_;
};

[[nodiscard]] registry::StepOutcome telegram_trigger_run(const registry::StepContext& context,
                                                         const core::Json& settings, const core::Json& input);
void add_telegram_watchers(engine::TriggerWatchers& watchers);

}  // namespace talvick::pipelines::nodes::telegram
