// Asana's side of the follow-up triggers ("No update for a while", "Past due"; Asana has no done
// trigger here): the open tasks of a project as followed items, a task's newest comment, the
// project's tasks completed since a moment, and the two node types.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/json.h"
#include "pipelines/engine/schedule.h"
#include "pipelines/registry/catalog.h"
#include "pipelines/trackers/followup.h"

namespace talvick::pipelines::nodes::asana {

using core::Json;
using trackers::ApiOr;
using trackers::FollowedItem;
using trackers::TrackerComment;

// The task's membership in `project` (else its first) names the project and the status.
[[nodiscard]] FollowedItem asana_followup_item(const Json& task, const std::optional<std::string>& project);

class AsanaFollowupTracker final : public trackers::FollowupTracker {
 public:
  std::string_view service_key() const override { return "asana"; }
  std::string_view display_name() const override { return "Asana"; }
  ApiOr<std::vector<FollowedItem>> list_open_items(engine::PipelineHost& host, const std::string& account,
                                                   const Json& settings) const override;
  ApiOr<FollowedItem> fetch_followed_item(engine::PipelineHost& host, const std::string& account,
                                          const std::string& task) const override;
  ApiOr<std::optional<TrackerComment>> comments_since(engine::PipelineHost& host, const std::string& account,
                                                      const FollowedItem& item, const std::set<std::string>& skip,
                                                      std::int64_t now) const override;
  ApiOr<std::vector<FollowedItem>> done_since(engine::PipelineHost& host, const std::string& account,
                                              const Json& settings, std::int64_t since) const override;
  std::string scope_kind(const Json&) const override { return "project"; }
  ApiOr<std::optional<std::string>> own_account_id(engine::PipelineHost& host,
                                                   const std::string& account) const override;
};

// "Paste the link of the one to watch, or set Watch to every open one", or "Choose a project".
[[nodiscard]] std::vector<std::string> asana_followup_check(const Json& settings);
// Quiet and past due, finished for Asana.
[[nodiscard]] std::vector<registry::NodeType> asana_followup_catalog();
void add_asana_followup_watchers(engine::TriggerWatchers& watchers);

}  // namespace talvick::pipelines::nodes::asana
