/*
 * Turns the window and drag ghost commands into calls of pipelines::service. Each reads its states
 * and arguments in a fixed order, returns the first failure through TRY, and answers null on
 * success.
 */
#include "app/pipelines_window_commands.h"

#include "pipelines/engine/pipelines_state.h"
#include "pipelines/service/drag_ghost.h"
#include "pipelines/service/windows.h"

namespace talvick::app {

namespace service = pipelines::service;

Answer pipelines_open_window(Invocation& in) {
  auto p = TRY(in.state<pipelines::engine::Pipelines>("p"));
  auto id = TRY(in.arg<std::string>("id"));
  auto x = TRY(in.arg<double>("x"));
  auto y = TRY(in.arg<double>("y"));
  TRY(service::open_pipeline_window(in.app(), *p->store, id, x, y));
  return nullptr;
}

// The ghost itself isn't passed on, but a missing ghost state still refuses the command before any
// argument is read.
Answer pipelines_ghost_show(Invocation& in) {
  [[maybe_unused]] auto ghost = TRY(in.state<service::Ghost>("ghost"));
  auto item = TRY(in.arg<service::GhostItem>("item"));
  auto x = TRY(in.arg<double>("x"));
  auto y = TRY(in.arg<double>("y"));
  auto width = TRY(in.arg<double>("width"));
  auto height = TRY(in.arg<double>("height"));
  TRY(service::show_drag_ghost(item, {x, y}, {width, height}));
  return nullptr;
}

// Asks for no ghost state, so moving works even where none is registered.
Answer pipelines_ghost_move(Invocation& in) {
  auto x = TRY(in.arg<double>("x"));
  auto y = TRY(in.arg<double>("y"));
  auto outside = TRY(in.arg<bool>("outside"));
  service::move_drag_ghost(in.app(), {x, y}, outside);
  return nullptr;
}

// The service gets the state as well as the app, because hiding clears the showing flag even when
// no ghost window exists.
Answer pipelines_ghost_hide(Invocation& in) {
  auto ghost = TRY(in.state<service::Ghost>("ghost"));
  service::hide_drag_ghost(in.app(), *ghost);
  return nullptr;
}

Answer pipelines_ghost_ready(Invocation& in) {
  // The state is asked for as the other ghost commands ask for it, though readiness needs none.
  [[maybe_unused]] auto ghost = TRY(in.state<service::Ghost>("ghost"));
  service::drag_ghost_ready(in.app());
  return nullptr;
}

}  // namespace talvick::app
