// Trello's node types that come from the shared tracker features: the three follow-up triggers
// and "Set status (Trello)".
#pragma once

#include <vector>

#include "pipelines/engine/pipelines_state.h"
#include "pipelines/engine/schedule.h"
#include "pipelines/registry/catalog.h"

namespace talvick::pipelines::nodes::trello {

// Quiet, past due, done, then trello.action.set_status.
[[nodiscard]] std::vector<registry::NodeType> trello_tracker_catalog();

// The scheduler's watchers of the three follow-up triggers: each check is a follow-up poll over
// the one Trello tracker.
void add_trello_watchers(engine::TriggerWatchers& watchers);

// The "trello" option lists, through the pipelines' host.
void add_trello_option_sources(engine::Pipelines& pipelines);

// The settings check of the three Trello follow-up triggers.
[[nodiscard]] std::vector<std::string> trello_followup_check(const core::Json& settings);

}  // namespace talvick::pipelines::nodes::trello
