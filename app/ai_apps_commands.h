// AI apps in the application: the set-up step that builds the AI-apps registry and brings the
// MCP listener in line with the switch, and the thirteen commands of the AI-apps panel.
#pragma once

#include "app/dispatch.h"
#include "app/setup.h"
#include "shell/app.h"

namespace talvick::app {

// Builds the registry from the data folder's files, starts the listener when the switch is on,
// and registers the registry as a shared state.
void start_ai_apps(shell::App& app, SetupEnv& env);

// At exit: the activity log's last entries reach the file.
void flush_ai_apps_log(const States& states);

// The draft opened from a waiting suggestion was saved as a pipeline: the suggestion is added.
void note_ai_app_draft_added(States& states, std::string_view draft_id, std::string_view name);
// The draft opened from a waiting suggestion was discarded: the card is closed again and waits at
// least one more minute.
void note_ai_app_draft_closed(States& states, std::string_view draft_id);

[[nodiscard]] Answer ai_apps_status(Invocation& in);
[[nodiscard]] Answer ai_apps_set_enabled(Invocation& in);
[[nodiscard]] Answer ai_apps_decide(Invocation& in);
[[nodiscard]] Answer ai_apps_revoke(Invocation& in);
[[nodiscard]] Answer ai_apps_copy_config(Invocation& in);
[[nodiscard]] Answer ai_apps_log(Invocation& in);
[[nodiscard]] Answer ai_apps_clear_log(Invocation& in);
[[nodiscard]] Answer ai_apps_open_proposal(Invocation& in);
[[nodiscard]] Answer ai_apps_dismiss_proposal(Invocation& in);
[[nodiscard]] Answer ai_apps_open_change(Invocation& in);
[[nodiscard]] Answer ai_apps_accept_change(Invocation& in);
[[nodiscard]] Answer ai_apps_undo_change(Invocation& in);
[[nodiscard]] Answer ai_apps_close_change(Invocation& in);

}  // namespace talvick::app
