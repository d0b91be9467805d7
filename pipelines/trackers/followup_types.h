// The follow-up trigger node types every tracker's catalog builds with one builder: "No update
// for a while", "Past due" and "… done", with their settings, output fields, check schedule and
// how-it-works sentences, and the run that passes a trigger's item on or checks the tracker now.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "pipelines/registry/catalog.h"
#include "pipelines/trackers/followup.h"
#include "pipelines/trackers/status.h"

namespace talvick::pipelines::trackers {

struct FollowupExamples {
  std::string_view first_id;
  std::string_view second_id;
  std::string_view first_link;
  std::string_view second_link;
  std::string_view project;
  std::string_view status;
  std::optional<std::string_view> first_key;
  std::optional<std::string_view> second_key;
};

struct FollowupTrackerTexts {
  std::optional<std::string_view> done_type_id;
  std::string_view quiet_type_id;
  std::string_view past_due_type_id;
  std::string_view service_key;
  std::string_view noun;
  std::string_view scope_noun;
  std::string_view display_name;
  FollowupExamples examples;
  std::optional<registry::PollCost> poll_cost;
};

// Quiet, past due and (when the tracker has one) done; the tracker's open-items limit and
// shortest check interval come from the tracker itself, so texts and checks agree.
[[nodiscard]] std::vector<registry::NodeType> build_followup_trigger_types(
    std::shared_ptr<const FollowupTracker> tracker, const FollowupTrackerTexts& texts,
    const ScopeSettings& scope);

// The "every" setting's period: minutes as text, raised to the minimum and capped at a day.
[[nodiscard]] std::optional<std::uint64_t> followup_check_period(const Json& settings,
                                                                 std::uint32_t min_minutes);

// "Paste the link of the one to watch, or set Watch to every open one" when one item is
// watched and its link is blank.
[[nodiscard]] std::vector<std::string> check_followup_target(const Json& settings);

// The run of every follow-up trigger: passes the item on, or (a test) checks the tracker now.
// Leaves the poll's memory untouched.
[[nodiscard]] registry::StepOutcome followup_check_now(const FollowupTracker& tracker,
                                                       FollowupKind kind,
                                                       const registry::StepContext& context,
                                                       const Json& settings, const Json& input);

// The "onlyMine" yes/no setting for items called `noun`.
[[nodiscard]] Json only_mine_setting(std::string_view noun);

// "a card", "an issue".
[[nodiscard]] std::string with_article(std::string_view word);

}  // namespace talvick::pipelines::trackers
