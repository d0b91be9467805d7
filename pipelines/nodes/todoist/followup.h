// Todoist's side of the follow-up triggers ("No update for a while", "Past due", "Task done"):
// the tracker that reads a project's open tasks with their project, section and people names,
// a task's newest comment, and the tasks completed since a moment; and the three node types.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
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
