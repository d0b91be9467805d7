// The process-wide node catalog: one `Registry`, built on first use and never changed afterwards.
// The engine, the pipelines service and commands, the planner, proposals, the exchange format, the
// MCP tools and the user interface all read it.
//
// The build appends the palette categories, then each family's types in palette order, the empty
// node first and the note and group last, then runs the finishing passes that add what many types
// share (pipelines/registry/passes.h).
#pragma once

#include <functional>
#include <vector>

#include "pipelines/registry/catalog.h"

namespace talvick::pipelines::registry {

// The finished catalog. The first caller builds it on its own thread while any other caller
// waits; afterwards every thread reads it without locking. Never null, never freed.
[[nodiscard]] const Registry& node_registry();

// A node family's catalog function. The families sit above the registry (they reach the engine's
// host), so the application hands them in at start instead of the registry naming them.
using FamilyCatalog = std::function<std::vector<NodeType>()>;
// The families' catalog functions in palette order, set once before the first `node_registry()`;
// every build appends their types after the empty node.
void set_node_families(std::vector<FamilyCatalog> families);

// A fresh build (the accessor keeps the first one; tests and benchmarks make their own).
[[nodiscard]] Registry build_node_registry();

// The 24 palette categories in palette order, before the finishing passes take out the switched
// off "jira".
[[nodiscard]] std::vector<NodeCategory> category_table();

// The types the catalog defines itself.
// "core.empty": a step whose type is not chosen yet (hidden, no ports or settings).
[[nodiscard]] NodeType empty_node_type();
// "core.note", a sticky note, and "core.group", a titled frame (hidden); neither runs.
[[nodiscard]] std::vector<NodeType> note_and_group_types();

}  // namespace talvick::pipelines::registry
