// Trello's side of the follow-up triggers: the scope and done-rule readers of their settings,
// the reading helpers (own member, board actions, board info, cards as followed items) and the
// tracker, whose cache reads each board's comments once per check however many cards it follows.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/json.h"
#include "pipelines/nodes/trello/trello.h"
#include "pipelines/trackers/followup.h"

namespace talvick::pipelines::nodes::trello {

using trackers::FollowedItem;
using trackers::TrackerComment;
using trackers::TrackerPerson;

struct TrelloFollowupScope {
  std::string board;
  std::optional<std::string> list;
};
struct DueComplete {};
struct DoneList {
  std::string list;
};
using TrelloDoneRule = std::variant<std::monostate, DueComplete, DoneList>;

[[nodiscard]] ApiOr<TrelloFollowupScope> trello_followup_scope(const Json& settings);
[[nodiscard]] TrelloDoneRule trello_done_rule(const Json& settings);

struct TrelloBoardInfo {
  std::string name;
  std::vector<TrackerPerson> people;
  std::map<std::string, std::string> list_names;
};

[[nodiscard]] ApiOr<std::string> trello_own_member_id(engine::PipelineHost& host,
                                                      const std::string& account);
// Newest first, at most ten pages of 1000; paging stops at an oldest action without an id.
[[nodiscard]] ApiOr<std::vector<Json>> trello_board_actions(engine::PipelineHost& host,
                                                            const std::string& account,
                                                            const std::string& board,
                                                            const std::string& filter,
                                                            const std::string& since);
[[nodiscard]] ApiOr<TrelloBoardInfo> trello_board_info(engine::PipelineHost& host,
                                                       const std::string& account,
                                                       const std::string& board,
                                                       const std::string& known_name);
[[nodiscard]] std::optional<TrackerPerson> trello_person_from_member(const Json& member);
[[nodiscard]] std::vector<TrackerPerson> trello_people_from_members(const Json& members);
[[nodiscard]] FollowedItem trello_card_to_item(const Json& card, const TrelloBoardInfo& board,
                                               bool done);
[[nodiscard]] bool trello_card_is_done(const TrelloDoneRule& rule, const Json& card);

// What the follow-up reads of a card: its texts when they are strings, the string ids of its
// members in order, and whether "dueComplete" and "closed" are true. A card that is no object
// has none of them.
struct TrelloCardFacts {
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::optional<std::string> list;
  std::optional<std::string> due;
  std::optional<std::string> short_url;
  std::optional<std::string> short_link;
  std::vector<std::string> members;
  bool due_complete = false;
  bool closed = false;
  friend bool operator==(const TrelloCardFacts&, const TrelloCardFacts&) = default;
};
[[nodiscard]] TrelloCardFacts trello_card_facts(const Json& card);
// The cards of an answer that lists them: none unless it is an array.
[[nodiscard]] std::vector<TrelloCardFacts> trello_cards_facts(const Json& answer);
// The same from the answer's text, read in one pass with parse_json's rules (nesting limit, the
// later of two members with one name); none when the reader would refuse the text.
[[nodiscard]] std::optional<std::vector<TrelloCardFacts>> scan_trello_cards(std::string_view text);
[[nodiscard]] FollowedItem trello_card_item(TrelloCardFacts card, const TrelloBoardInfo& board, bool done);
[[nodiscard]] bool trello_card_facts_done(const TrelloDoneRule& rule, const TrelloCardFacts& card);

class TrelloFollowupTracker final : public trackers::FollowupTracker {
 public:
  std::string_view service_key() const override { return "trello"; }
  std::string_view display_name() const override { return "Trello"; }
  ApiOr<std::vector<FollowedItem>> list_open_items(engine::PipelineHost& host,
                                                   const std::string& account,
                                                   const Json& settings) const override;
  ApiOr<FollowedItem> fetch_followed_item(engine::PipelineHost& host, const std::string& account,
                                          const std::string& task) const override;
  ApiOr<std::optional<TrackerComment>> comments_since(engine::PipelineHost& host,
                                                      const std::string& account,
                                                      const FollowedItem& item,
                                                      const std::set<std::string>& skip,
                                                      std::int64_t now) const override;
  ApiOr<std::vector<FollowedItem>> done_since(engine::PipelineHost& host,
                                              const std::string& account, const Json& settings,
                                              std::int64_t since) const override;
  std::size_t max_open_items() const override { return 500; }
  std::uint32_t min_check_minutes() const override { return 15; }
  std::string scope_kind(const Json& settings) const override;
  ApiOr<std::optional<std::string>> own_account_id(engine::PipelineHost& host,
                                                   const std::string& account) const override;

 private:
  void remember_card_boards(engine::PipelineHost& host, const std::string& account,
                            const std::string& board,
                            const std::vector<FollowedItem>& items) const;
  // Looked up once per followed card, each check.
  using Comments = std::unordered_map<std::string, std::vector<TrackerComment>>;
  // What the tracker keeps for one host instance and account.
  struct Kept {
    // Each board's id once; never dropped, so a card's pointer to its board stays good.
    std::set<std::string, std::less<>> boards;
    std::unordered_map<std::string, const std::string*> card_boards;
    // A board's comments as read once for a check, shared by every card's look-up; none until read.
    std::map<std::string, std::shared_ptr<const Comments>, std::less<>> board_comments;
  };
  // By host instance and account, looked up without copying the account's id.
  struct KeptLess {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return std::pair<std::uintptr_t, std::string_view>(a.first, a.second) <
             std::pair<std::uintptr_t, std::string_view>(b.first, b.second);
    }
  };
  [[nodiscard]] Kept& kept(const engine::PipelineHost& host, const std::string& account) const;
  mutable std::mutex mutex_;
  // Entries of different host instances and accounts never mix.
  mutable std::map<std::pair<std::uintptr_t, std::string>, Kept, KeptLess> kept_;
};

}  // namespace talvick::pipelines::nodes::trello
