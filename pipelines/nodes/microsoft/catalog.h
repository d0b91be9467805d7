// The Microsoft family's catalog entries: the provider, account and service entries, the Outlook
// mail trigger and steps and the Outlook calendar's (the palette's Microsoft group), and the
// watchers of its polled triggers.
#pragma once

#include <vector>

#include "pipelines/engine/schedule.h"
#include "pipelines/registry/catalog.h"

namespace talvick::pipelines::nodes::microsoft {

// The new-email trigger first, then the mail steps.
[[nodiscard]] std::vector<registry::NodeType> outlook_catalog();
// The Microsoft group: provider, account, service entries, `outlook_catalog`, the auto-reply
// trigger, then `outlook_calendar_catalog`.
[[nodiscard]] std::vector<registry::NodeType> microsoft_catalog();

// The OneDrive trigger and steps.
[[nodiscard]] std::vector<registry::NodeType> onedrive_catalog();
// The OneDrive types, then the To Do trigger and steps (the palette's group after the mail services).
[[nodiscard]] std::vector<registry::NodeType> todo_catalog();

void add_microsoft_watchers(engine::TriggerWatchers& watchers);

}  // namespace talvick::pipelines::nodes::microsoft
