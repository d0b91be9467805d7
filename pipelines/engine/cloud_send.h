// The step side of a cloud-model send: a step hands its request to the host, which prepares and
// redacts it, shows the exact text on an approval card, sends it once approved and hands the
// model's reply back. Until the cloud subsystem fills the host's cloud slot the host answers
// "Cloud models aren't ready yet".
#pragma once

#include <expected>
#include <string>

#include "pipelines/engine/host.h"
#include "pipelines/registry/step.h"

namespace talvick::pipelines::engine {

// The model's reply, or the host's failure as a step failure (never retried: a send that may
// have reached the provider is not repeated on its own).
[[nodiscard]] std::expected<std::string, registry::StepError> send_cloud_step(
    const registry::StepContext& context, CloudStepRequest request);

}  // namespace talvick::pipelines::engine
