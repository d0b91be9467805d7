/*
 * Answers the settings form's requests for Trello choices by asking Trello through the host and
 * turning the answer into id and name pairs. The kind of list asked for picks the branch, and
 * lists also need the board chosen before them. Failures come back as messages for the form, with
 * the service's own error reduced to its text.
 */
#include "pipelines/nodes/trello/options.h"

#include <fmt/format.h>

#include "pipelines/engine/invoke.h"
#include "pipelines/nodes/trello/trello.h"

namespace talvick::pipelines::nodes::trello {

core::Result<std::vector<registry::CloudOption>> load_trello_options(
    engine::PipelineHost& host, const registry::OptionListRequest& request) {
  if (!request.account_id) return core::fail(core::ErrorKind::Other, "Connect this step to a Trello account first.");
  const std::string& account = *request.account_id;
  std::vector<registry::CloudOption> out;
  if (request.what == "boards") {
    engine::ApiRequest r;
    r.path = "members/me/boards";
    r.query = {{"fields", "id,name"}, {"filter", "open"}};
    auto answer = engine::call_service_json(host, account, std::move(r));
    if (!answer) return core::fail(core::ErrorKind::Other, answer.error().message);
    // An answer that is no array gives an empty list of choices, not an error.
    if (!answer->is_array()) return out;
    for (const Json& b : *answer)
      if (b.is_object() && b.contains("id") && b["id"].is_string() && b.contains("name") &&
          b["name"].is_string())
        out.push_back({b["id"].get<std::string>(), b["name"].get<std::string>(), std::nullopt});
    return out;
  }
  // A card's status in Trello is the list it is in, so both kinds share one answer.
  if (request.what == "lists" || request.what == "statuses") {
    auto board = request.parent.find("board");
    if (board == request.parent.end() || board->second.empty())
      return core::fail(core::ErrorKind::Other, "Choose a board first.");
    auto lists = trello_board_lists(host, account, board->second);
    if (!lists) return core::fail(core::ErrorKind::Other, lists.error().message);
    // Unlike a board, a list without a name is still offered, with an empty label.
    for (TrelloIdName& l : *lists) out.push_back({std::move(l.id), std::move(l.name), std::nullopt});
    return out;
  }
  return core::fail(core::ErrorKind::Other, fmt::format("Trello has no {} to choose.", request.what));
}

registry::OptionSource trello_option_source(std::shared_ptr<engine::PipelineHost> host) {
  // The lambda keeps its own share of the host, so the host lives as long as this source.
  return {"trello", [host](const registry::OptionListRequest& request) {
            return load_trello_options(*host, request);
          }};
}

}  // namespace talvick::pipelines::nodes::trello
