/*
 * Implements the Trello steps' shared helpers and the mover that sets a card's status, where a
 * status is a list of the chosen board. Settings and step input are first reduced to a board id
 * and a card reference; requests then go through the host, and their errors are passed up
 * unchanged. The mover numbers the board's lists from left to right, finds the card's place among
 * them, checks that the card is on the chosen board and moves it by changing its list. Fetching a
 * state and checking the scope each read the card anew, so neither relies on an earlier answer.
 */
#include "pipelines/nodes/trello/trello.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/endpoints.h"
#include "core/shared_text.h"
#include "core/text.h"
#include "core/url.h"
#include "pipelines/trackers/task_refs.h"
#include "pipelines/engine/invoke.h"
#include "pipelines/registry/node_ops.h"
#include "pipelines/store/template.h"

namespace talvick::pipelines::nodes::trello {

namespace {

using engine::ApiError;
using engine::ApiRequest;
using trackers::TrackerStatus;

// Gives empty text for a missing member, a member of another type and a value that is no object.
// Callers can't tell these from a member that is really empty.
std::string text_member(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Compares plain character ranges, so the locale has no effect. Empty text passes, which is why
// the caller tests the length as well.
bool ascii_alnum(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}

// Sets no method and so relies on the default of ApiRequest; move_item sets its own.
ApiRequest get(std::string path, engine::Pairs query) {
  ApiRequest r;
  r.path = std::move(path);
  r.query = std::move(query);
  return r;
}

// The card's list and board ids.
ApiOr<Json> card_place(engine::PipelineHost& host, const std::string& account,
                       const std::string& card) {
  return engine::call_service_json(host, account,
                                   get("cards/" + card, {{"fields", "idList,idBoard"}}));
}

// The web address comes from the configured endpoints, so links follow a changed endpoint. The
// fixed name serves when that address can't be parsed.
std::string web_host() {
  auto url = core::parse_url(core::endpoints()->trello_web);
  return url ? url->host_name() : std::string("trello.com");
}

}  // namespace

ApiOr<std::string> trello_board_setting(const Json& settings) {
  // The trimmed text is copied within this statement, while the temporary it was cut from still
  // exists.
  std::string board(core::trim(text_member(settings, "board")));
  // The star stands for any board, but the lists and the scope check need one particular board, so
  // it counts as not chosen.
  if (board.empty() || board == "*")
    return std::unexpected(ApiError::plain("Choose a board in this step's settings.", 400));
  return board;
}

ApiOr<std::vector<TrelloIdName>> trello_board_lists(engine::PipelineHost& host,
                                                    const std::string& account,
                                                    const std::string& board) {
  // A typed board id reaches the path only as one encoded segment.
  auto answer = engine::call_service_json(
      host, account,
      get("boards/" + core::encode_path_segment(board) + "/lists", {{"fields", "id,name,pos"}}));
  if (!answer) return std::unexpected(std::move(answer.error()));
  std::vector<TrelloIdName> out;
  if (!answer->is_array()) return out;
  // Sorting pointers avoids copying the JSON elements. They stay good because the answer isn't
  // changed until the function returns.
  std::vector<const Json*> elements;
  for (const Json& e : *answer) elements.push_back(&e);
  // An element without a numeric position counts as 0. Positions 16384, none and 8192 therefore
  // come out as none, 8192, 16384.
  auto pos_of = [](const Json* e) {
    if (e->is_object() && e->contains("pos") && (*e)["pos"].is_number())
      return (*e)["pos"].get<double>();
    return 0.0;
  };
  // The strong order stays consistent for any double, as sorting requires, and the stable sort
  // keeps Trello's order where positions are equal.
  std::stable_sort(elements.begin(), elements.end(), [&](const Json* a, const Json* b) {
    return std::strong_order(pos_of(a), pos_of(b)) < 0;
  });
  for (const Json* e : elements) {
    // Without an id a list can't be a target, so it is left out. One without a name stays, with an
    // empty name.
    if (!e->is_object() || !e->contains("id") || !(*e)["id"].is_string()) continue;
    out.push_back({(*e)["id"].get<std::string>(), text_member(*e, "name")});
  }
  return out;
}

std::optional<std::string> parse_trello_card_ref(std::string_view text) {
  return trackers::parse_trello_card_ref(text);
}

std::expected<std::string, registry::StepError> trello_card_from_input(const Json& input) {
  // The service test comes first for two reasons: another service's id must not pass as a card,
  // and it already fails for input that is no object, before the id is looked up.
  if (text_member(input, "service") == "trello" && input.contains("id") && input["id"].is_string())
    return input["id"].get<std::string>();
  return std::unexpected(registry::not_retryable(
      "There's no Trello card here. Connect this after a Trello trigger or Create card."));
}

std::expected<std::string, registry::StepError> trello_card_ref_from_setting(const Json& settings,
                                                                             std::string_view key,
                                                                             const Json& input) {
  // The rendered text needs a name of its own because the trimmed view below points into it.
  const std::string rendered =
      store::render_template(text_member(settings, std::string(key).c_str()), input);
  const std::string_view trimmed = core::trim(rendered);
  // Blank is tested after rendering, so a template that comes out empty falls back to the card in
  // the input just as an unset field does.
  if (trimmed.empty()) return trello_card_from_input(input);
  if (auto ref = parse_trello_card_ref(trimmed)) return *ref;
  return std::unexpected(registry::not_retryable(fmt::format(
      "“{}” isn't a Trello card link or ID.", core::truncate_chars(trimmed, 80))));
}

std::optional<std::string> trello_card_link(const std::string& card, const Json& input) {
  // An eight-character short link is enough to build the address: AbCd1234 becomes /c/AbCd1234 on
  // the web host. A 24-character card id fails the length test and needs a link from the input.
  if (card.size() == 8 && ascii_alnum(card)) return core::endpoints()->trello_web + "/c/" + card;
  // The input's link is used only when the input is this very card. Otherwise the result would
  // point to a different card than the one the step worked on.
  if (text_member(input, "service") == "trello" && text_member(input, "id") == card &&
      input.contains("url") && input["url"].is_string()) {
    // The host is kept in a variable because the array below holds a view of it.
    const std::string host = web_host();
    const std::string_view hosts[] = {host};
    return registry::https_link_on_hosts(input["url"].get<std::string>(), hosts);
  }
  return std::nullopt;
}

Json trello_choice_property(std::string_view title, std::string_view what,
                            std::optional<std::string_view> after) {
  Json list = Json::array();
  // Names the setting that has to be filled in before these choices can load, such as the board
  // for its lists. Without one the array stays empty.
  if (after) list.push_back(*after);
  return {{"type", "string"},
          {"title", title},
          {"maxLength", 300},
          {"x-choices", {{"source", "trello"}, {"what", what}, {"after", list}}}};
}

ApiOr<std::vector<TrackerStatus>> TrelloStatusMover::list_statuses(engine::PipelineHost& host,
                                                                   const std::string& account,
                                                                   const Json& settings) const {
  auto board = trello_board_setting(settings);
  if (!board) return std::unexpected(std::move(board.error()));
  auto lists = trello_board_lists(host, account, *board);
  if (!lists) return std::unexpected(std::move(lists.error()));
  std::vector<TrackerStatus> out;
  std::int64_t index = 0;
  // The lists arrive sorted by position, so the index is the card's progress across the board: 0
  // for the leftmost, then 1, 2 and so on. Lists that were dropped for lacking an id leave no gap.
  for (TrelloIdName& l : *lists) out.push_back({true, index++, std::move(l.id), std::move(l.name)});
  return out;
}

// Takes two requests when the card is in one of the board's lists, and a third for the list's name
// when it isn't.
ApiOr<TrackerStatus> TrelloStatusMover::fetch_state(engine::PipelineHost& host,
                                                    const std::string& account,
                                                    const std::string& card,
                                                    const Json& settings) const {
  auto place = card_place(host, account, card);
  if (!place) return std::unexpected(std::move(place.error()));
  const std::string list_id = text_member(*place, "idList");
  auto statuses = list_statuses(host, account, settings);
  if (!statuses) return std::unexpected(std::move(statuses.error()));
  // A match returns the status with its index, so it can be compared with the target's.
  for (TrackerStatus& s : *statuses)
    if (s.id == list_id) return std::move(s);
  auto list = engine::call_service_json(host, account,
                                        get("cards/" + card + "/list", {{"fields", "name"}}));
  if (!list) return std::unexpected(std::move(list.error()));
  auto board = trello_board_setting(settings);
  if (!board) return std::unexpected(std::move(board.error()));
  // A card on another board stands before every list, so only the scope check decides; one in
  // a list the board's answer left out is unordered.
  const bool elsewhere = text_member(*place, "idBoard") != *board;
  const bool named = list->is_object() && list->contains("name") && (*list)["name"].is_string();
  // The index -1 lies below the first list's 0, so a card from another board never looks as if it
  // had already passed the target. A list without a readable name is shown by its id.
  return TrackerStatus{elsewhere, -1, list_id, named ? (*list)["name"].get<std::string>() : list_id};
}

ApiOr<std::monostate> TrelloStatusMover::move_item(engine::PipelineHost& host,
                                                   const std::string& account,
                                                   const std::string& card, const Json&,
                                                   const TrackerStatus& target) const {
  ApiRequest r;
  r.method = "PUT";
  r.path = "cards/" + card;
  // Sends the new list and nothing else, so the card's other fields stay as they are. The answer's
  // content isn't read; success is enough.
  r.body = engine::JsonBody{Json{{"idList", target.id}}};
  auto answer = engine::call_service_json(host, account, std::move(r));
  if (!answer) return std::unexpected(std::move(answer.error()));
  return std::monostate{};
}

std::expected<std::string, registry::StepError> TrelloStatusMover::item_ref_from_input(
    const Json& settings, const Json& input) const {
  // A reference pushed with the input wins over the setting. If it doesn't read as a card the step
  // fails and does not fall back, since the fallback could move a different card.
  if (auto pushed = trackers::input_task_for_service(input, "trello")) {
    // A pushed reference reaches the path only when it reads as a card.
    if (auto ref = parse_trello_card_ref(*pushed)) return *ref;
    return std::unexpected(registry::not_retryable(fmt::format(
        "“{}” isn't a Trello card link or ID.", core::truncate_chars(*pushed, 80))));
  }
  return trello_card_ref_from_setting(settings, "task", input);
}

ApiOr<trackers::Verdict> TrelloStatusMover::scope_check(engine::PipelineHost& host,
                                                        const std::string& account,
                                                        const std::string& card,
                                                        const Json& settings, const TrackerStatus&,
                                                        const TrackerStatus&) const {
  // The board is read from Trello again here, and the two statuses passed in play no part in the
  // decision.
  auto place = card_place(host, account, card);
  if (!place) return std::unexpected(std::move(place.error()));
  auto board = trello_board_setting(settings);
  if (!board) return std::unexpected(std::move(board.error()));
  if (text_member(*place, "idBoard") == *board && (*place)["idBoard"].is_string())
    return trackers::Verdict{};
  return trackers::Verdict{"This card is on another board, so Talvick left it."};
}

ApiOr<trackers::ItemStatus> TrelloStatusMover::fetch_item(engine::PipelineHost& host,
                                                          const std::string& account,
                                                          const std::string& card,
                                                          const Json& settings) const {
  auto state = fetch_state(host, account, card, settings);
  if (!state) return std::unexpected(std::move(state.error()));
  return trackers::ItemStatus{std::move(*state), std::nullopt};
}

std::optional<std::string> TrelloStatusMover::item_url(const std::string& card, const Json&,
                                                       const Json& input) const {
  return trello_card_link(card, input);
}

// Collects both problems instead of stopping at the first, so the form can show them together. The
// board follows the same rule as at run time, while the wording of that error is dropped for a
// shorter one.
std::vector<std::string> trello_set_status_check(const Json& settings) {
  std::vector<std::string> problems;
  if (!trello_board_setting(settings)) problems.push_back("Choose a board");
  if (core::trim(text_member(settings, "status")).empty()) problems.push_back("Choose the status");
  return problems;
}

}  // namespace talvick::pipelines::nodes::trello
