// The follow-up actions of the task trackers (a comment or a status change on one task) and the
// hint shown when such an action follows a GitHub push but knows no task to act on.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace talvick::pipelines::planner {

struct FollowUpAction {
  std::string_view service;    // the tracker's key ("asana", … "linear")
  std::string_view item_noun;  // also the key of the action's item setting
  friend bool operator==(const FollowUpAction&, const FollowUpAction&) = default;
};

// The comment and set-status actions of Asana, Todoist, Trello, Notion, Jira and Linear; none for
// every other type id.
[[nodiscard]] std::optional<FollowUpAction> follow_up_actions(std::string_view type_id);

// True for the six comment actions.
[[nodiscard]] bool is_follow_up_comment(std::string_view type_id);

// "paste the link of the … to … in …, or turn on “Route by task links” for … on New push
// (GitHub)" for a follow-up action whose item setting is empty or "{{gid}}" and whose tracker
// the push trigger's "taskLinks" text (`task_links`) does not name; none otherwise.
[[nodiscard]] std::optional<std::string> task_link_hint(std::string_view type_id,
                                                        const core::Json& settings,
                                                        std::string_view task_links);

}  // namespace talvick::pipelines::planner
