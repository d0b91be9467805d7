// The bodies of the tools AI apps call, over the application's shared states.
#pragma once

#include <memory>

#include "app/states.h"
#include "core/time.h"
#include "mcp_server/server/dispatch.h"

namespace talvick::app {

// The read tools' bodies; the states and the clock must outlive every call.
[[nodiscard]] std::shared_ptr<const mcp_server::server::ToolBodies> ai_app_tool_bodies(States& states,
                                                                                      core::Clock& clock);

}  // namespace talvick::app
