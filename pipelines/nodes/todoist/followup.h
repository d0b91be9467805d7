// Todoist's side of the follow-up triggers ("No update for a while", "Past due", "Task done"):
// the tracker that reads a project's open tasks with their project, section and people names,
// a task's newest comment, and the tasks completed since a moment; and the three node types.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/time.h"
#include "pipelines/engine/schedule.h"
#include "pipelines/registry/catalog.h"
#include "pipelines/trackers/followup.h"

namespace talvick::pipelines::nodes::todoist {

using core::Json;
using trackers::ApiOr;
using trackers::FollowedItem;
using trackers::TrackerComment;
using trackers::TrackerPerson;

// The names that go with the tasks of one project.
struct TodoistScopeNames {
  std::string project;
  std::map<std::string, std::string> sections;
  std::vector<TrackerPerson> people;
};
[[nodiscard]] FollowedItem todoist_followup_item(const Json& task, const TodoistScopeNames& names);

// What the follow-up reads of a task: its texts when they are strings (of its due, the "date"),
// and whether "checked" is true. A task that is no object has none of them.
struct TodoistTaskFacts {
  std::optional<std::string> id;
  std::optional<std::string> content;
  std::optional<std::string> section;
  std::optional<std::string> responsible;
  std::optional<std::string> due_date;
  std::optional<std::string> added_at;
  std::optional<std::string> completed_at;
  bool checked = false;
  friend bool operator==(const TodoistTaskFacts&, const TodoistTaskFacts&) = default;
};
[[nodiscard]] TodoistTaskFacts todoist_task_facts(const Json& task);
[[nodiscard]] FollowedItem todoist_task_item(TodoistTaskFacts task, const TodoistScopeNames& names);

// What the follow-up reads of a comment.
struct TodoistCommentFacts {
  std::optional<std::string> id;
  std::optional<std::string> posted_at;
  std::optional<std::string> posted_by;
  bool deleted = false;  // "is_deleted" is true
  friend bool operator==(const TodoistCommentFacts&, const TodoistCommentFacts&) = default;
};

// A page of a list: the elements of "results" (none unless it is an array) and "next_cursor"
// when it is a string. From the answer's tree, or read from its text in one pass with
// parse_json's rules (nesting limit, the later of two members with one name), none when the
// reader would refuse the text.
template <class Facts>
struct TodoistPage {
  std::vector<Facts> results;
  std::optional<std::string> next;
  friend bool operator==(const TodoistPage&, const TodoistPage&) = default;
};
[[nodiscard]] TodoistPage<TodoistTaskFacts> todoist_task_page(const Json& answer);
[[nodiscard]] std::optional<TodoistPage<TodoistTaskFacts>> scan_todoist_task_page(std::string_view text);
[[nodiscard]] TodoistPage<TodoistCommentFacts> todoist_comment_page(const Json& answer);
[[nodiscard]] std::optional<TodoistPage<TodoistCommentFacts>> scan_todoist_comment_page(std::string_view text);

class TodoistFollowupTracker final : public trackers::FollowupTracker {
 public:
  // The clock gives the 89-day window in which a completed task is still found by its link.
  explicit TodoistFollowupTracker(const core::Clock* clock = &core::system_clock()) : clock_(clock) {}
  std::string_view service_key() const override { return "todoist"; }
  std::string_view display_name() const override { return "Todoist"; }
  ApiOr<std::vector<FollowedItem>> list_open_items(engine::PipelineHost& host, const std::string& account,
                                                   const Json& settings) const override;
  ApiOr<FollowedItem> fetch_followed_item(engine::PipelineHost& host, const std::string& account,
                                          const std::string& task) const override;
  ApiOr<std::optional<TrackerComment>> comments_since(engine::PipelineHost& host, const std::string& account,
                                                      const FollowedItem& item, const std::set<std::string>& skip,
                                                      std::int64_t now) const override;
  ApiOr<std::vector<FollowedItem>> done_since(engine::PipelineHost& host, const std::string& account,
                                              const Json& settings, std::int64_t since) const override;
  std::uint32_t min_check_minutes() const override { return 60; }
  std::string scope_kind(const Json&) const override { return "project"; }
  ApiOr<std::optional<std::string>> own_account_id(engine::PipelineHost& host,
                                                   const std::string& account) const override;

 private:
  const core::Clock* clock_;
};

// "Paste the link of the one to watch, or set Watch to every open one", or "Choose a project".
[[nodiscard]] std::vector<std::string> todoist_followup_check(const Json& settings);

// Quiet, past due and done, finished for Todoist.
[[nodiscard]] std::vector<registry::NodeType> todoist_followup_catalog();
void add_todoist_followup_watchers(engine::TriggerWatchers& watchers);

}  // namespace talvick::pipelines::nodes::todoist
