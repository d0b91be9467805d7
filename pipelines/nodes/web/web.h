// The web node family: "HTTP request", "New item in a feed" and "Page changed" (palette category
// "websites"), and the pollers of its two triggers.
#pragma once

#include <vector>

#include "pipelines/engine/schedule.h"
#include "pipelines/registry/catalog.h"

namespace talvick::pipelines::nodes::web {

// The three types in palette order: "web.http.request", "web.feed.new_item", "web.page.changed".
[[nodiscard]] std::vector<registry::NodeType> web_catalog();

// The scheduler's pollers of "web.page.changed" and "web.feed.new_item".
void add_web_watchers(engine::TriggerWatchers& watchers);

}  // namespace talvick::pipelines::nodes::web
