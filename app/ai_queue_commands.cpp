#include "app/ai_queue_commands.h"

#include <string>

namespace talvick::app {

core::asio::awaitable<Answer> ai_queue(Invocation& in) {
  auto ai = in.state<ai::Ai>("ai");
  if (!ai) co_return std::unexpected(ai.error());
  co_return core::Json(ai::queue_view_json((*ai)->queue->view()));
}

core::asio::awaitable<Answer> ai_queue_move(Invocation& in) {
  auto run_id = in.arg<std::string>("runId");
  if (!run_id) co_return std::unexpected(run_id.error());
  auto up = in.arg<bool>("up");
  if (!up) co_return std::unexpected(up.error());
  auto ai = in.state<ai::Ai>("ai");
  if (!ai) co_return std::unexpected(ai.error());
  co_return core::Json((*ai)->queue->move_run(*run_id, *up));
}

core::asio::awaitable<Answer> ai_queue_cancel(Invocation& in) {
  auto run_id = in.arg<std::string>("runId");
  if (!run_id) co_return std::unexpected(run_id.error());
  auto ai = in.state<ai::Ai>("ai");
  if (!ai) co_return std::unexpected(ai.error());
  co_return core::Json((*ai)->queue->cancel_run(*run_id));
}

void emit_ai_queue_changed(shell::App& app, const ai::QueueView& view) {
  app.emit("ai_queue_changed", core::Json(ai::queue_view_json(view)),
           shell::EventTarget::window("main"));
}

std::shared_ptr<ai::AiStepServices> start_ai_queue(shell::App& app, ai::Ai& ai,
                                                   core::Runtime& runtime) {
  ai.queue->set_on_change([&app](const ai::QueueView& view) { emit_ai_queue_changed(app, view); });
  auto services = std::make_shared<ai::AiStepServices>();
  services->queue = ai.queue;
  services->executor = runtime.executor();
  return services;
}

void spawn_queue_sweep(core::Runtime& runtime, const ai::Ai& ai) {
  runtime.spawn(ai::ai_queue_minute_tick(ai.queue));
}

}  // namespace talvick::app
