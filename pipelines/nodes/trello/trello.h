// Trello's reading helpers and its status mover: a card's status is the list it sits in, and
// the lists of the board chosen in the step's settings are the statuses, in the board's order.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "pipelines/registry/step.h"
#include "pipelines/trackers/status.h"

namespace talvick::pipelines::nodes::trello {

using core::Json;
using trackers::ApiOr;

// One Trello board or list as the steps carry it.
struct TrelloIdName {
  std::string id;
  std::string name;
  friend bool operator==(const TrelloIdName&, const TrelloIdName&) = default;
};

// The trimmed "board" setting; blank or "*" (the form's "all") fails with status 400.
[[nodiscard]] ApiOr<std::string> trello_board_setting(const Json& settings);
// The board's open lists in position order (a stable sort on "pos"; no number counts as 0).
[[nodiscard]] ApiOr<std::vector<TrelloIdName>> trello_board_lists(engine::PipelineHost& host,
                                                                  const std::string& account,
                                                                  const std::string& board);
// A card's short link or id (1 to 24 ASCII letters and digits), alone or in a pasted link.
[[nodiscard]] std::optional<std::string> parse_trello_card_ref(std::string_view text);
[[nodiscard]] std::expected<std::string, registry::StepError> trello_card_ref_from_setting(
    const Json& settings, std::string_view key, const Json& input);
[[nodiscard]] std::expected<std::string, registry::StepError> trello_card_from_input(
    const Json& input);
[[nodiscard]] std::optional<std::string> trello_card_link(const std::string& card,
                                                          const Json& input);
[[nodiscard]] Json trello_choice_property(std::string_view title, std::string_view what,
                                          std::optional<std::string_view> after);

class TrelloStatusMover final : public trackers::StatusMover {
 public:
  std::string_view service_key() const override { return "trello"; }
  std::string_view item_noun() const override { return "card"; }
  ApiOr<std::vector<trackers::TrackerStatus>> list_statuses(engine::PipelineHost& host,
                                                            const std::string& account,
                                                            const Json& settings) const override;
  ApiOr<trackers::TrackerStatus> fetch_state(engine::PipelineHost& host, const std::string& account,
                                             const std::string& card,
                                             const Json& settings) const override;
  ApiOr<std::monostate> move_item(engine::PipelineHost& host, const std::string& account,
                                  const std::string& card, const Json& settings,
                                  const trackers::TrackerStatus& target) const override;
  std::expected<std::string, registry::StepError> item_ref_from_input(
      const Json& settings, const Json& input) const override;
  ApiOr<trackers::Verdict> scope_check(engine::PipelineHost& host, const std::string& account,
                                       const std::string& card, const Json& settings,
                                       const trackers::TrackerStatus& current,
                                       const trackers::TrackerStatus& target) const override;
  ApiOr<trackers::ItemStatus> fetch_item(engine::PipelineHost& host, const std::string& account,
                                         const std::string& card,
                                         const Json& settings) const override;
  std::optional<std::string> item_url(const std::string& card, const Json& settings,
                                      const Json& input) const override;
};

// "Choose a board", then "Choose the status".
[[nodiscard]] std::vector<std::string> trello_set_status_check(const Json& settings);

}  // namespace talvick::pipelines::nodes::trello
