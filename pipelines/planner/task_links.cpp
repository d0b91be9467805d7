/*
 * Answers questions about a type id from one fixed table: which service and item setting it
 * belongs to, whether it comments, and which hint to show when it has no item to act on. The
 * exported functions look the id up through find_row, so an id outside the table yields no value
 * or false. Nothing here changes at run time.
 */
#include "pipelines/planner/task_links.h"

#include <fmt/format.h>

#include <array>

#include "pipelines/store/template.h"
#include "pipelines/trackers/github_refs.h"

namespace talvick::pipelines::planner {

namespace {

struct ActionRow {
  std::string_view type_id;
  FollowUpAction action;
  bool comment;
};

// The count has to match the rows: a spare row would have an empty type_id and so match an empty
// id. The noun is the settings key, which is why Trello has "card" for its comment but "task" for
// its status change.
constexpr std::array<ActionRow, 12> kActions{{
    {"asana.action.add_comment", {"asana", "task"}, true},
    {"todoist.action.comment", {"todoist", "task"}, true},
    {"trello.action.comment", {"trello", "card"}, true},
    {"notion.action.append_text", {"notion", "page"}, true},
    {"jira.action.comment", {"jira", "issue"}, true},
    {"linear.action.comment", {"linear", "issue"}, true},
    {"asana.action.set_status", {"asana", "task"}, false},
    {"todoist.action.set_status", {"todoist", "task"}, false},
    {"trello.action.set_status", {"trello", "task"}, false},
    {"notion.action.set_status", {"notion", "task"}, false},
    {"jira.action.set_status", {"jira", "task"}, false},
    {"linear.action.set_status", {"linear", "task"}, false},
}};

const ActionRow* find_row(std::string_view type_id) {
  for (const auto& row : kActions)
    if (row.type_id == type_id) return &row;
  return nullptr;
}

std::string capitalized(std::string_view word) {
  std::string out(word);
  if (!out.empty() && out.front() >= 'a' && out.front() <= 'z')
    out.front() = static_cast<char>(out.front() - 'a' + 'A');
  return out;
}

}  // namespace

std::optional<FollowUpAction> follow_up_actions(std::string_view type_id) {
  const ActionRow* row = find_row(type_id);
  if (!row) return std::nullopt;
  return row->action;
}

bool is_follow_up_comment(std::string_view type_id) {
  const ActionRow* row = find_row(type_id);
  return row && row->comment;
}

std::optional<std::string> task_link_hint(std::string_view type_id, const core::Json& settings,
                                          std::string_view task_links) {
  const ActionRow* row = find_row(type_id);
  if (!row) return std::nullopt;
  // The push trigger routes each push to this tracker by the task links in its commits.
  if (task_links == row->action.service) return std::nullopt;
  // Only non-blank text other than "{{gid}}" counts as a chosen item. A missing key, a number such
  // as 42 or settings that are no object still lead to the hint.
  if (settings.is_object()) {
    const auto item = settings.find(std::string(row->action.item_noun));
    if (item != settings.end() && item->is_string()) {
      const auto given = store::trim_unicode_space(item->get_ref<const std::string&>());
      if (!given.empty() && given != "{{gid}}") return std::nullopt;
    }
  }
  // The tracker's own noun can differ from the settings key: a Trello status change reads "the
  // card to move in Task".
  const trackers::TrackerNouns words = trackers::tracker_nouns(row->action.service);
  return fmt::format(
      "paste the link of the {} to {} in {}, or turn on “Route by task links” for {} on New "
      "push (GitHub)",
      words.noun, row->comment ? "update" : "move", capitalized(row->action.item_noun), words.name);
}

}  // namespace talvick::pipelines::planner
