// The readers of the task links users paste or commit messages name, for the trackers whose
// steps and the GitHub push trigger both read them: an Asana task, a Trello card, a Todoist task.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace talvick::pipelines::trackers {

// An Asana gid, or the gid of the `kind` ("task", "project") that an Asana link names.
[[nodiscard]] std::optional<std::string> parse_asana_task_ref(std::string_view text, std::string_view kind);
// A Trello card's short link or id, bare or in a "/c/…" link.
[[nodiscard]] std::optional<std::string> parse_trello_card_ref(std::string_view text);
// A Todoist task id, bare or in a task link.
[[nodiscard]] std::optional<std::string> parse_todoist_task_ref(std::string_view text);

}  // namespace talvick::pipelines::trackers
