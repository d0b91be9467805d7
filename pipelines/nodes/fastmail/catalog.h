// The Fastmail node types: the two triggers, made from the shared mail trigger types with the
// Fastmail changes, the nine email actions, and the triggers' watchers for the scheduler.
#pragma once

#include "pipelines/engine/schedule.h"
#include "pipelines/nodes/fastmail/trigger.h"
#include "pipelines/registry/catalog.h"

namespace talvick::pipelines::nodes::fastmail {

// The Fastmail twin of a shared mail trigger type ("mail.trigger.new_email" for NewEmail,
// "mail.trigger.flagged" for Flagged): its id, name, description, keywords, account port,
// provider, scope, folder setting, suggested steps, output fields, run and how-it-works text.
[[nodiscard]] registry::NodeType fastmail_trigger_type(registry::NodeType base, TriggerKind kind);

// Both triggers, made from the two given trigger types.
[[nodiscard]] std::vector<registry::NodeType> fastmail_trigger_types(registry::NodeType new_email,
                                                                     registry::NodeType flagged);

// The family's catalog: the two triggers, then the nine email actions.
[[nodiscard]] std::vector<registry::NodeType> fastmail_catalog();

void add_fastmail_watchers(engine::TriggerWatchers& watchers);

}  // namespace talvick::pipelines::nodes::fastmail
