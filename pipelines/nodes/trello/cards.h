// Trello's card steps: boards and lists found by name or address, the one card item every Trello
// step hands on, the three card actions (create, comment, move), and the three card triggers,
// whose polls read the board's action history from the last position they saved.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "pipelines/engine/schedule.h"
#include "pipelines/nodes/trello/trello.h"
#include "pipelines/registry/catalog.h"
#include "pipelines/trackers/followup.h"

namespace talvick::pipelines::nodes::trello {

// ---------------------------------------------------------------------------------------------
// Lookups and the card item

// An open board by name (ASCII letters compared without case), or any board by its web address.
[[nodiscard]] ApiOr<TrelloIdName> find_trello_board(engine::PipelineHost& host,
                                                    const std::string& account,
                                                    std::string_view board);
// None when the list text is blank (and nothing is asked).
[[nodiscard]] ApiOr<std::optional<TrelloIdName>> find_trello_list(engine::PipelineHost& host,
                                                                  const std::string& account,
                                                                  const std::string& board_id,
                                                                  std::string_view list);
// A card without members, or one Trello doesn't know (404), has none.
[[nodiscard]] ApiOr<std::vector<trackers::TrackerPerson>> trello_card_members(
    engine::PipelineHost& host, const std::string& account, const std::string& card);
[[nodiscard]] Json trello_card_item(const Json& card, std::string_view board, std::string_view list,
                                    std::string_view change);
[[nodiscard]] std::string replace_first_space_with_t(std::string text);
// Null: empty; a text: itself; anything else: its compact JSON.
[[nodiscard]] std::string json_value_text(const Json& value);
[[nodiscard]] std::vector<std::string> card_ids_with_member(const Json& cards,
                                                            const std::string& member);

// ---------------------------------------------------------------------------------------------
// Actions

[[nodiscard]] registry::StepOutcome trello_create_card_run(const registry::StepContext& context,
                                                           const Json& settings, const Json& input);
[[nodiscard]] registry::StepOutcome trello_comment_run(const registry::StepContext& context,
                                                       const Json& settings, const Json& input);
[[nodiscard]] registry::StepOutcome trello_move_card_run(const registry::StepContext& context,
                                                         const Json& settings, const Json& input);
[[nodiscard]] std::vector<std::string> trello_create_card_check(const Json& settings);
[[nodiscard]] std::vector<std::string> trello_comment_check(const Json& settings);
[[nodiscard]] std::vector<std::string> trello_move_card_check(const Json& settings);

// ---------------------------------------------------------------------------------------------
// Triggers

enum class TrelloPollKind : std::uint8_t { New, Moved, Changed, Comment };

// "added"/absent → new, "changed" → changed, "moved" → moved.
[[nodiscard]] TrelloPollKind card_poll_kind(const Json& settings);

// One trigger's poll of its board's actions. The engine runs one check of it at a time.
class TrelloCardPoll final : public engine::TriggerState {
 public:
  TrelloCardPoll(TrelloPollKind kind, Json settings, const std::string& trigger_key,
                 std::optional<std::string> account, std::shared_ptr<engine::PipelineHost> host);
  [[nodiscard]] engine::TriggerItems poll(std::uint64_t at_ms) override;
  [[nodiscard]] std::optional<std::uint64_t> retry_at() override;
  [[nodiscard]] const std::string& memory_key() const { return memory_key_; }

 private:
  struct Targets {
    TrelloIdName board;
    std::optional<TrelloIdName> list;
    std::optional<TrelloIdName> from;
  };
  [[nodiscard]] ApiOr<std::vector<Json>> poll_actions(const std::string& account);

  TrelloPollKind kind_;
  Json settings_;
  std::string memory_key_;
  std::optional<std::string> account_;
  std::shared_ptr<engine::PipelineHost> host_;
  bool waiting_ = false;
  std::int64_t wait_until_ = 0;
  std::string wait_text_;
  std::optional<Targets> targets_;
  std::optional<std::string> own_member_;
};

[[nodiscard]] registry::StepOutcome trello_card_trigger_run(const registry::StepContext& context,
                                                            const Json& settings,
                                                            const Json& input);
[[nodiscard]] registry::StepOutcome trello_moved_trigger_run(const registry::StepContext& context,
                                                             const Json& settings,
                                                             const Json& input);
[[nodiscard]] registry::StepOutcome trello_comment_trigger_run(const registry::StepContext& context,
                                                               const Json& settings,
                                                               const Json& input);
[[nodiscard]] std::vector<std::string> trello_trigger_check(const Json& settings);

// ---------------------------------------------------------------------------------------------
// Catalog

// Provider, account, the three card triggers, create card, comment, move card.
[[nodiscard]] std::vector<registry::NodeType> trello_catalog();
// The scheduler's watchers of the three card triggers.
void add_trello_card_watchers(engine::TriggerWatchers& watchers);

}  // namespace talvick::pipelines::nodes::trello
