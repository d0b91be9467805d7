// The drag ghost: a small window labelled "drag-ghost" that would show a pipeline dragged out of
// the main window's list and follow the pointer beyond the window's edge. This desktop builds no
// such window (showing it is refused and the page keeps drawing the drag image itself); moving,
// hiding and the ghost page's ready call act on a "drag-ghost" window only when one exists.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>

#include "core/guarded.h"
#include "core/json.h"
#include "core/result.h"
#include "shell/app.h"
#include "shell/window.h"

namespace talvick::pipelines::service {

inline constexpr std::string_view kDragGhostLabel = "drag-ghost";
// Sent to the drag-ghost window on each move; the payload says whether the pointer is outside the
// main window (where letting go opens the pipeline in a window of its own).
inline constexpr std::string_view kGhostHintEvent = "pipelines_ghost_hint";
inline constexpr std::string_view kGhostUnsupported = "Unsupported on this system.";

// The shared state of the drag ghost, for the life of the process.
struct Ghost {
  core::Guarded<bool> showing{"drag ghost", false};
};

// The dragged list item as the ghost would show it.
struct GhostItem {
  std::string name;
  std::string meta;  // the second line shown under the name
  bool enabled = false;
  bool current = false;  // the pipeline open in the view
  friend bool operator==(const GhostItem&, const GhostItem&) = default;
};

// An object with the four members, or an array of the four values in that order.
[[nodiscard]] core::Result<GhostItem> read_json(const core::JsonIn& in,
                                                std::type_identity<GhostItem>);

// Always the unsupported failure: no ghost window is built here.
[[nodiscard]] core::Status show_drag_ghost(const GhostItem& item, shell::LogicalPosition at,
                                           shell::LogicalSize row);
// Moves the ghost's top-left corner to `at` and tells its page whether the pointer is outside.
void move_drag_ghost(shell::App& app, shell::LogicalPosition at, bool outside);
// Clears `showing` and closes the ghost window for good.
void hide_drag_ghost(shell::App& app, Ghost& ghost);
// The ghost page has laid itself out: its window closes for good.
void drag_ghost_ready(shell::App& app);

}  // namespace talvick::pipelines::service
