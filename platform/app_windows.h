// The top-level windows of a process on the user's X display: shown (mapped), not owned by
// another window (no WM_TRANSIENT_FOR), and tagged with the process's id (_NET_WM_PID). Asking
// them to close sends each WM_DELETE_WINDOW, as a window manager's close button does, so the app
// can ask to save first. Without a display (DISPLAY unset, no server) a process has none.
#pragma once

#include <cstdint>

namespace talvick::platform {

[[nodiscard]] bool process_has_window(std::uint32_t pid);
// True when at least one of its windows was asked to close.
bool request_process_windows_close(std::uint32_t pid);

}  // namespace talvick::platform
