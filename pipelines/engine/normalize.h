// Bringing a pipeline sent by the editor into the form that is stored, tested and listed.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"
#include "pipelines/registry/catalog.h"
#include "pipelines/store/records.h"

namespace talvick::pipelines::engine {

// The most characters a pipeline name keeps.
inline constexpr std::size_t kMaxPipelineNameChars = 120;

// The first `count` characters (Unicode scalar values) of a UTF-8 text.
[[nodiscard]] std::string first_chars(std::string_view text, std::size_t count);
// The number of characters (Unicode scalar values) of a UTF-8 text.
[[nodiscard]] std::size_t char_count(std::string_view text);

// White space cut at both ends, then the first 120 characters (not bytes); "Untitled pipeline"
// when nothing is left. The cut is not trimmed again.
[[nodiscard]] std::string clean_pipeline_name(std::string_view name);

// At most 500 steps ("A pipeline can have at most 500 nodes."), no two steps with one id ("Two
// steps have the same id “{id}”."), every step of a known type
// ("Unknown node type {}."), each step's kind from its type and its type's default settings for
// settings sent as null (present settings stay as sent), account and junction links applied,
// parents only on members of a group (a group has none), groups first (otherwise in order),
// links only between two different steps of the pipeline, the name cleaned. Ids, the switch,
// times, positions, ports and accounts stay as sent.
[[nodiscard]] core::Result<store::Workflow> normalize_workflow(const registry::Registry& registry,
                                                               store::Workflow workflow);

}  // namespace talvick::pipelines::engine
