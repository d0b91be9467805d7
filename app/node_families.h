// The node families the program carries, handed to the catalog before its first use.
#pragma once

namespace talvick::app {

// Registers every node family in palette order. Called once, first thing in the application run.
void register_node_families();

}  // namespace talvick::app
