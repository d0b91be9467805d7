// The cloud service of the pipelines' host: a step's model choice resolved against the AI
// settings and the stored keys and sign-ins, an approved request sent on the async runtime (its
// one authentication header fetched only then, its usage recorded), and the desktop notice that
// a send waits in Approvals.
#pragma once

#include <memory>

#include "ai/ai.h"
#include "ai/cloud_credentials.h"
#include "ai/cloud_router.h"
#include "core/runtime.h"
#include "pipelines/engine/host.h"
#include "pipelines/engine/pipelines_state.h"

namespace talvick::app {

// Each cloud send's one authentication header: the stored key, or the sign-in's token renewed
// when it is about to end.
[[nodiscard]] ai::CloudCredentialSource cloud_credentials_source(std::weak_ptr<ai::CloudAuth> auth);

// The service for `host`; sends wait through `bridges` (the program's stop ends the wait with
// "Talvick is shutting down" and stops the transfer).
[[nodiscard]] pipelines::engine::CloudStepService cloud_step_service(
    std::weak_ptr<ai::Ai> ai, std::weak_ptr<ai::CloudAuth> auth,
    std::shared_ptr<pipelines::engine::BridgeRuntime> bridges, pipelines::engine::AppHost& host);

// Fills the host's cloud slot (the host's own bridge, else one on `runtime`); false when the
// pipelines have no host or the slot was filled before.
bool connect_cloud_steps(pipelines::engine::Pipelines& pipelines, std::shared_ptr<ai::Ai> ai,
                         std::shared_ptr<ai::CloudAuth> auth, core::Runtime& runtime);

}  // namespace talvick::app
