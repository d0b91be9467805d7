// The Google family's node types, in catalog order, and its trigger watchers.
#pragma once

#include <vector>

#include "pipelines/engine/schedule.h"
#include "pipelines/registry/catalog.h"

namespace talvick::pipelines::nodes::google {

[[nodiscard]] registry::NodeType gmail_new_email_definition();
[[nodiscard]] std::vector<registry::NodeType> gmail_catalog();
// The family's whole list, as app/node_families.cpp registers it.
[[nodiscard]] std::vector<registry::NodeType> google_catalog();
void add_google_watchers(engine::TriggerWatchers& watchers);

}  // namespace talvick::pipelines::nodes::google
