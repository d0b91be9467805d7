// The node families the program carries, handed to the catalog before its first use.
#pragma once

namespace talvick::pipelines::engine {
struct Pipelines;
}

namespace talvick::app {

// Registers every node family in palette order. Called once, first thing in the application run.
void register_node_families();
// The option loaders of the families that list choices from their accounts.
void add_family_option_sources(pipelines::engine::Pipelines& pipelines);

}  // namespace talvick::app
