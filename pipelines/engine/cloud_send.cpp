#include "pipelines/engine/cloud_send.h"

#include "pipelines/engine/invoke.h"

namespace talvick::pipelines::engine {

std::expected<std::string, registry::StepError> send_cloud_step(
    const registry::StepContext& context, CloudStepRequest request) {
  auto reply = pipeline_host(context).cloud_step_send_with_approval(std::move(request));
  if (reply) return std::move(*reply);
  return std::unexpected(registry::StepError{reply.error().kind, std::move(reply.error().message),
                                             false, std::nullopt});
}

}  // namespace talvick::pipelines::engine
