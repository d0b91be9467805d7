// Trello's node types that come from the shared tracker features: the three follow-up triggers
// and "Set status (Trello)".
#pragma once

#include <vector>

#include "pipelines/registry/catalog.h"

namespace talvick::pipelines::nodes::trello {

// Quiet, past due, done, then trello.action.set_status.
[[nodiscard]] std::vector<registry::NodeType> trello_tracker_catalog();

// The settings check of the three Trello follow-up triggers.
[[nodiscard]] std::vector<std::string> trello_followup_check(const core::Json& settings);

}  // namespace talvick::pipelines::nodes::trello
