// The output fields a step's run function does not write itself but that follow from another of
// its fields, such as a readable "when" from "receivedAt". The executor adds them after each
// successful step, and "Test this node" adds them to the sample items it makes.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <utility>

#include "core/json.h"
#include "pipelines/registry/catalog.h"

namespace talvick::pipelines::engine {

// The text one derived field gets from `output` (empty when the source is missing or is no
// moment), or none for a field without a derivation or one the output already has.
[[nodiscard]] std::optional<std::pair<std::string, std::string>> next_derived_field(
    const registry::OutputField& field, const core::Json& output);

// Adds the derived fields to an object output in catalog order, all computed from the output as
// the run function left it; a member the run function set is never replaced. Other outputs stay
// as they are.
void fill_derived_fields(std::span<const registry::OutputField> fields, core::Json& output);

}  // namespace talvick::pipelines::engine
