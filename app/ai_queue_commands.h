// The Work Queue's commands and its event, and the queue's part of the start-up: the event
// publisher, the step requests' services, the pipelines' link and the minute sweep.
#pragma once

#include <memory>

#include "ai/ai.h"
#include "ai/step_requests.h"
#include "app/dispatch.h"
#include "core/runtime.h"
#include "pipelines/engine/pipelines_state.h"
#include "shell/app.h"

namespace talvick::app {

[[nodiscard]] core::asio::awaitable<Answer> ai_queue(Invocation& in);
[[nodiscard]] core::asio::awaitable<Answer> ai_queue_move(Invocation& in);
[[nodiscard]] core::asio::awaitable<Answer> ai_queue_cancel(Invocation& in);

// Sends "ai_queue_changed" with the view to the main window.
void emit_ai_queue_changed(shell::App& app, const ai::QueueView& view);

// Makes the queue publish its changes and gives the services of the step requests (registered
// as a shared state; the Ollama client installs its chat there).
std::shared_ptr<ai::AiStepServices> start_ai_queue(shell::App& app, ai::Ai& ai,
                                                   core::Runtime& runtime);

// Starts the minute sweep as a task on the runtime for the life of the process.
void spawn_queue_sweep(core::Runtime& runtime, const ai::Ai& ai);

}  // namespace talvick::app
