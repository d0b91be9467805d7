// The passes that finish the catalog once every type is in it: they add what many types share, so
// that no node module repeats it, and they test a type only by its kind, id, category or members,
// never by the module that made it. They run once, inside the registry's build, in this order:
//
//  1. the phone alert is suggested after every desktop alert;
//  2. every trigger suggests a feed window;
//  3. types that keep text out of run history by default get the "privateText" setting;
//  4. sending actions of services with accounts get their "Sends as" link and input port;
//  5. per type: the required-setting probe, the shared explanations of "retries", "confirm",
//     "practice", "privateText" and of a polling trigger's "every", and the test examples;
//  6. output fields take the mark of the type's first restriction;
//  7. Gmail steps learn whether they need the user's own Google client, and which email-account
//     type does the same job;
//  8-9. the Jira integration is switched off: its category goes, its types are hidden, and its
//     choice leaves the "taskLinks" setting.
#pragma once

#include "pipelines/registry/catalog.h"

namespace talvick::pipelines::registry {

// All passes, in order, over the whole registry.
void apply_finishing_passes(Registry& registry);

// Marks "x-required" on the text settings a type's own check insists on: those whose empty
// default draws a problem that filling them takes away. Only for types with a check function.
void probe_required_settings(NodeType& type);

// Gives the required text settings of sending actions and AI steps an "x-example" to fill in
// when a test needs one, and marks settings that stand in for each other with a shared
// "x-exampleGroup". Only for types of kind action or AI.
void add_test_examples(NodeType& type);

// The made-up address the examples use for a recipient ("to").
inline constexpr std::string_view kExampleRecipient = "sam.rivera@example.com";

}  // namespace talvick::pipelines::registry
