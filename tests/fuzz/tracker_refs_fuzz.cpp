// The readers of task references that users paste and services send: Trello card links and ids,
// Asana task and project links, path pieces, and the card and task items made from a service's
// JSON. Checks besides no crash: a Trello reference is 1 to 24 ASCII letters and digits, an Asana
// one 1 to 30 ASCII digits that stand in the text, path pieces are never empty and hold no "/",
// and the items keep their service and change words whatever the JSON held.
#include <algorithm>

#include "core/json.h"
#include "pipelines/nodes/asana/asana.h"
#include "pipelines/nodes/trello/cards.h"
#include "pipelines/nodes/todoist/todoist.h"
#include "pipelines/nodes/trello/trello.h"
#include "pipelines/trackers/status.h"
#include "tests/fuzz/fuzz_loop.h"

namespace {

namespace core = talvick::core;
namespace trello = talvick::pipelines::nodes::trello;
namespace asana = talvick::pipelines::nodes::asana;
namespace todoist = talvick::pipelines::nodes::todoist;
namespace trackers = talvick::pipelines::trackers;

bool all_of_class(std::string_view text, bool letters) {
  return std::all_of(text.begin(), text.end(), [&](char c) {
    return (c >= '0' && c <= '9') || (letters && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')));
  });
}

std::optional<std::string> check(std::string_view input) {
  if (auto ref = trello::parse_trello_card_ref(input))
    if (ref->empty() || ref->size() > 24 || !all_of_class(*ref, true)) return "a Trello reference that isn't one";
  for (std::string_view kind : {"task", "project"})
    if (auto ref = asana::parse_asana_task_ref(input, kind)) {
      if (ref->empty() || ref->size() > 30 || !all_of_class(*ref, false)) return "an Asana reference that isn't one";
      if (input.find(*ref) == std::string_view::npos) return "an Asana reference that isn't in the text";
    }
  if (auto ref = todoist::parse_todoist_task_ref(input))
    if (ref->empty() || ref->size() > 40 || !all_of_class(*ref, true)) return "a Todoist reference that isn't one";
  for (const std::string& piece : trackers::nonempty_path_segments(input))
    if (piece.empty() || piece.find('/') != std::string::npos) return "a path piece that is empty or holds /";
  (void)asana::asana_task_link("42", {std::string(input)});

  // The same text as a service's JSON answer.
  core::JsonReadOptions options;
  if (auto json = core::parse_json<core::Json>(input, options)) {
    const core::Json card = trello::trello_card_item(*json, "B", "L", "new");
    if (card["service"] != "trello" || card["change"] != "new") return "a card item without its words";
    const core::Json task = asana::asana_task_item(*json, "assigned");
    if (task["change"] != "assigned" || !task["name"].is_string()) return "a task item without its words";
    (void)asana::asana_due_ms(*json);
    (void)trello::card_ids_with_member(*json, "m");
    (void)trello::json_value_text(*json);
    const core::Json todo = todoist::todoist_task_item(*json, "P", "new");
    if (todo["service"] != "todoist" || !todo["id"].is_string()) return "a Todoist item without its words";
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  return talvick::fuzz::run(
      argc, argv,
      {"tracker_refs", check,
       {"https://trello.com/c/", "/c/", "https://app.asana.com/0/", "app.asana.com", "showTask?id=", "/app/task/", "-", "/task/", "/project/",
        "/0/0/", "?", "#", "/", "//", "0", "1208394857261934", "AbCd1234", "{\"due\":\"", "\"memberships\":[",
        "\"shortUrl\":", "\"due_on\":\"2026-10-30\"", "\xc3\xa9", " "},
       nullptr,
       2048});
}
