// The custom code step (custom.script): the user's own JavaScript module, run in talvick-sandbox
// through the engine host's sandbox port, with the fields it reads checked before the run and the
// fields it adds checked after it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "pipelines/registry/catalog.h"
#include "pipelines/registry/step.h"

namespace talvick::pipelines::nodes::custom {

using core::Json;

[[nodiscard]] std::vector<registry::NodeType> custom_catalog();

[[nodiscard]] std::vector<std::string> custom_step_check(const Json& settings);
[[nodiscard]] std::vector<std::string> missing_input_fields(const Json& settings, const Json& example);
[[nodiscard]] std::optional<std::string> custom_step_test_note(const Json& settings, const Json& input);
[[nodiscard]] registry::StepOutcome custom_step_run(const registry::StepContext& context, const Json& settings,
                                                    const Json& input);

// The run's limits from the settings: time in ms, memory in MiB.
struct CustomLimits {
  std::uint64_t ms = 2000;
  std::uint32_t memory_mb = 32;
  std::uint64_t fuel = 20'000'000'000ULL;
};
[[nodiscard]] CustomLimits custom_limits(const Json& settings);

// Marks an object that names a file ("path") with a new handle, registered in `handles`.
void offer_input_file(std::map<std::string, std::string>& handles, Json& object);

}  // namespace talvick::pipelines::nodes::custom
