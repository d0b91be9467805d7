// The pipeline engine's commands that the application answers itself: the approvals window's,
// the sound preview, the voices and their preview, and the notification permission.
#pragma once

#include "app/dispatch.h"

namespace talvick::app {

// The approvals window ("aw": the approvals-window state). Each checks the calling window first.
[[nodiscard]] Answer pipelines_approvals_view(Invocation& in);
[[nodiscard]] Answer pipelines_approvals_prefs(Invocation& in);
// Runs as a task: building the window waits for the window thread.
[[nodiscard]] Answer pipelines_approvals_open_window(Invocation& in);
// "open": whether the main window's approvals panel is open.
[[nodiscard]] Answer pipelines_approvals_panel(Invocation& in);
// "id": the card whose page to open.
[[nodiscard]] Answer pipelines_approval_open_link(Invocation& in);
[[nodiscard]] Answer pipelines_approvals_clear_decided(Invocation& in);

// "sound", "volume": plays the sound at once, muted or not. A task: it waits for the sound.
[[nodiscard]] Answer pipelines_play_sound(Invocation& in);

// The sounds and the mute switch ("pipelines": the Pipelines state). A task: the listing looks for
// the system sounds' files.
[[nodiscard]] Answer pipelines_sounds(Invocation& in);
// "muted": writes or deletes the mute row; answers the new value.
[[nodiscard]] Answer pipelines_set_sounds_muted(Invocation& in);

// Tasks: they wait for the speech engine.
[[nodiscard]] Answer pipelines_voices(Invocation& in);
// "voice", "speed".
[[nodiscard]] Answer pipelines_voice_preview(Invocation& in);

// The desktop has no notification permission to ask for: "unknown", and no settings page.
[[nodiscard]] Answer notifications_permission(Invocation& in);
[[nodiscard]] Answer notifications_request(Invocation& in);
[[nodiscard]] Answer notifications_open_settings(Invocation& in);

}  // namespace talvick::app
