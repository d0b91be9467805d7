// The bodies of the tools AI apps call, over the application's shared states.
#pragma once

#include <memory>

#include "app/states.h"
#include "core/runtime.h"
#include "core/time.h"
#include "mcp_server/server/dispatch.h"

namespace talvick::app {

// Sends an event to every window ("actions_external" for a proposed action).
using AiAppEmit = std::function<void(std::string_view event, const core::Json& payload)>;

// The tools' bodies; the states, the clock and the runtime must outlive every call.
[[nodiscard]] std::shared_ptr<const mcp_server::server::ToolBodies> ai_app_tool_bodies(States& states,
                                                                                      core::Clock& clock,
                                                                                      core::Runtime& runtime,
                                                                                      AiAppEmit emit = {});

}  // namespace talvick::app

namespace talvick::pipelines::engine {
struct Pipelines;
}
namespace talvick::mcp_server {
struct AiAppsRegistry;
}

namespace talvick::app {

// The change view of a waiting change: its steps and connections marked added, changed, same
// or removed on the changed graph, with the summary lines; the failure of preparing it (a
// pipeline gone or saved since makes it stale).
[[nodiscard]] core::Result<core::Json> ai_app_change_view(pipelines::engine::Pipelines& p, const std::string& change_id,
                                                         const std::string& suggestion_id, const std::string& client);
// The stale sweep: every waiting, unopened change whose pipeline is gone or was edited since the
// app read it turns into an out-of-date notice, logged once.
void mark_stale_changes(mcp_server::AiAppsRegistry& registry, pipelines::engine::Pipelines& p);

}  // namespace talvick::app
