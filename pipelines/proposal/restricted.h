// The sentences that refuse a pipeline in which a step would receive restricted data.
#pragma once

#include <string>
#include <vector>

#include "pipelines/registry/catalog.h"
#include "pipelines/store/records.h"

namespace talvick::pipelines::proposal {

// One "{step} can't get {what} from {source}: {why}." per restricted flow of the pipeline, in
// the order of the flows (repeats kept); a step whose node or type is unknown is "A step".
// Empty when no step would receive restricted data.
[[nodiscard]] std::vector<std::string> restricted_flow_problems(const registry::Registry& registry,
                                                                const store::Workflow& workflow);

}  // namespace talvick::pipelines::proposal
