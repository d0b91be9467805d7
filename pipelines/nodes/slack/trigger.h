// The five Slack triggers (message in a channel, mention, direct message, reaction, slash
// command): one state per trigger node that takes the events the account's live connection
// queued for it, catches up on the watched channel's history after every (re)connection, and
// remembers what it has given so that nothing starts two runs.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "core/json.h"
#include "pipelines/engine/schedule.h"
#include "pipelines/nodes/slack/api.h"
#include "pipelines/nodes/slack/filter.h"
#include "pipelines/registry/node_ops.h"
#include "pipelines/registry/step.h"

namespace talvick::pipelines::nodes::slack {

inline constexpr std::size_t kMostItemsPerCheck = 25;
inline constexpr std::size_t kMostWaiting = 500;
inline constexpr std::size_t kMostSeenKeys = 1000;
inline constexpr int kMostHistoryPages = 10;
inline constexpr std::uint64_t kSlackCheckPeriodMs = 20'000;

class SlackTriggerState final : public engine::TriggerState {
 public:
  SlackTriggerState(Json settings, const std::string& trigger_key, std::optional<std::string> account,
                    std::shared_ptr<engine::PipelineHost> host, SlackTriggerKind kind);
  // Ends the live subscription, with the events still queued for it.
  ~SlackTriggerState() override;
  SlackTriggerState(const SlackTriggerState&) = delete;
  SlackTriggerState& operator=(const SlackTriggerState&) = delete;

  [[nodiscard]] engine::TriggerItems poll(std::uint64_t at_ms) override;
  [[nodiscard]] std::optional<std::uint64_t> retry_at() override { return std::nullopt; }

  [[nodiscard]] const std::string& cursor_key() const { return cursor_key_; }
  [[nodiscard]] std::size_t waiting() const { return waiting_.size(); }

 private:
  struct CatchUp {
    std::optional<std::string> failure;
  };
  CatchUp catch_up(const std::string& channel, const std::string& channel_name, std::uint64_t generation,
                   std::uint64_t now_ms, const Json& identity, std::vector<Json>& items);
  void live_message(const Json& event, const Json& identity, std::vector<Json>& items);
  void reaction(const Json& event, const Json& identity, std::vector<Json>& items);
  void slash(const Json& payload, const Json& identity, std::uint64_t now_ms, std::vector<Json>& items);
  void advance_cursor(const std::string& ts);

  std::optional<std::uint64_t> caught_up_;
  std::string key_;
  std::string cursor_key_;
  registry::SeenKeys seen_{kMostSeenKeys};
  std::optional<std::string> account_;
  SlackLookupCache cache_;
  Json settings_;
  std::shared_ptr<engine::PipelineHost> host_;
  SlackTriggerKind kind_;
  // Items found past one check's share, oldest first: already remembered as seen, so they are
  // given by the next checks rather than lost.
  std::deque<Json> waiting_;
};

// The change word of a kind's items ("message", "mention", "dm", "reaction", "command").
[[nodiscard]] std::string_view slack_change_word(SlackTriggerKind kind);
// "::" splits off a skin tone; a name the table lacks comes back as ":name:".
[[nodiscard]] std::string reaction_emoji(std::string_view name);

// What a test run of the trigger shows when no event started it.
[[nodiscard]] registry::StepOutcome slack_trigger_sample(const registry::StepContext& context,
                                                         const Json& settings, SlackTriggerKind kind);
[[nodiscard]] registry::StepOutcome slack_trigger_run(const registry::StepContext& context, const Json& settings,
                                                      const Json& input, SlackTriggerKind kind);
void add_slack_watchers(engine::TriggerWatchers& watchers);

}  // namespace talvick::pipelines::nodes::slack
