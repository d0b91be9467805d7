// The Trello option lists of the settings form: the member's open boards, and a board's lists
// (also as the set-status step's statuses), in the board's order.
#pragma once

#include <memory>
#include <vector>

#include "core/result.h"
#include "pipelines/engine/pipeline_host.h"
#include "pipelines/registry/choices.h"

namespace talvick::pipelines::nodes::trello {

[[nodiscard]] core::Result<std::vector<registry::CloudOption>> load_trello_options(
    engine::PipelineHost& host, const registry::OptionListRequest& request);

// The "trello" row of the option loaders, holding the host it asks through.
[[nodiscard]] registry::OptionSource trello_option_source(std::shared_ptr<engine::PipelineHost> host);

}  // namespace talvick::pipelines::nodes::trello
