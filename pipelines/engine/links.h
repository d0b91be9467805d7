// Wires on the canvas that carry no data: an account wired into a step, a step that sends as an
// account through a service step (its "via" port), and placeholder steps not chosen yet.
// `apply_links` turns them into the data model before a pipeline is checked, stored, tested or
// listed.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "pipelines/registry/catalog.h"
#include "pipelines/store/records.h"

namespace talvick::pipelines::engine {

// The input port through which a step sends as an account of another step.
inline constexpr std::string_view kViaPort = "via";

// One wire from an account or service step into a port its target's type does not have.
struct AccountLink {
  std::size_t edge = 0;                // index into the workflow's edges
  std::optional<std::string> account;  // the account the source holds, if any
  friend bool operator==(const AccountLink&, const AccountLink&) = default;
};

// The account links of the pipeline, in edge order.
[[nodiscard]] std::vector<AccountLink> account_links(const registry::Registry& registry,
                                                     const store::Workflow& workflow);

// True when neither end of the edge is among the removed nodes.
[[nodiscard]] bool edge_keeps_nodes(const std::unordered_set<std::string>& removed,
                                    const store::Edge& edge);

// In place: drops empty steps with their wires, turns account wires into `accountRef`s (never
// replacing one a step has), keeps one allowed "via" wire per step (the last listed) and clears
// the account of a step that acts through another. Applying it twice changes nothing more.
void apply_links(const registry::Registry& registry, store::Workflow& workflow);

// The steps, in node order, whose type sends as another step (`linksFrom`) and that no wire
// reaches through "via".
[[nodiscard]] std::vector<std::string> steps_without_sends_as_link(
    const registry::Registry& registry, const store::Workflow& workflow);
// Makes the "via" wire of one step from the given account box: from the box itself when it is
// of the step's `linksFrom` type, else from the first box of that type the account box feeds,
// else from a new box of that type placed under it. False when nothing could be linked.
bool link_to_sends_as_source(const registry::Registry& registry, store::Workflow& workflow,
                             std::string_view step_id, std::string_view account_box_id);
// Gives every step that lacks its "via" wire one, when the account box it belongs to can be
// told: the box carrying the step's own account, else the only account box of its provider
// (none when a step before it already uses that provider). True when any step got one;
// running it again on its own result changes nothing.
bool link_sends_as_steps(const registry::Registry& registry, store::Workflow& workflow);

}  // namespace talvick::pipelines::engine
