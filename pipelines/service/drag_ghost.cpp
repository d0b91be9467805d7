/*
 * Fills a GhostItem from JSON and carries out the ghost's calls; those that touch the window look
 * it up by label each time and keep no handle, so a window that has gone leaves them nothing to do
 * in the app.
 */
#include "pipelines/service/drag_ghost.h"

namespace talvick::pipelines::service {

core::Result<GhostItem> read_json(const core::JsonIn& in, std::type_identity<GhostItem>) {
  GhostItem item;
  // A failed read returns through TRY, so a half-filled item isn't handed out.
  TRY(core::read_record(
      in, "GhostItem",
      {core::field("name", item.name), core::field("meta", item.meta),
       core::field("enabled", item.enabled), core::field("current", item.current)}));
  return item;
}

core::Status show_drag_ghost(const GhostItem&, shell::LogicalPosition, shell::LogicalSize) {
  return core::fail(core::ErrorKind::Unsupported, std::string(kGhostUnsupported));
}

void move_drag_ghost(shell::App& app, shell::LogicalPosition at, bool outside) {
  // Returning here skips the hint as well, so without a ghost window no event is sent.
  if (!app.has_window(kDragGhostLabel)) return;
  app.set_window_position(kDragGhostLabel, at);
  app.emit(kGhostHintEvent, core::Json(outside),
           shell::EventTarget::window(std::string(kDragGhostLabel)));
}

void hide_drag_ghost(shell::App& app, Ghost& ghost) {
  // A poisoned flag is left as it is: hiding the window matters more.
  if (auto showing = ghost.showing.lock()) **showing = false;
  if (app.has_window(kDragGhostLabel)) app.destroy_window(kDragGhostLabel);
}

void drag_ghost_ready(shell::App& app) {
  if (app.has_window(kDragGhostLabel)) app.destroy_window(kDragGhostLabel);
}

}  // namespace talvick::pipelines::service
