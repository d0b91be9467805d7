/*
 * Gathers the application's commands into one compile-time table that pairs a command name with
 * the function answering it, and gives the rest of the program an index over it. Most handlers
 * come from the topic headers included here; two small ones are defined in the unnamed namespace
 * because no topic header supplies them. A handler receives an Invocation, takes typed arguments
 * and shared state from it, and returns an Answer. Each row is wrapped in either at_once or task,
 * so the kind of dispatch is chosen here and not inside the handler. A new command needs its
 * declaration visible above the table as well as a row in it.
 */
#include "app/command_table.h"

#include "ai/ai.h"
#include "app/actions_commands.h"
#include "app/ai_commands.h"
#include "app/ai_apps_commands.h"
#include "app/cloud_commands.h"
#include "app/ai_node_commands.h"

#include "app/ai_queue_commands.h"
#include "app/pipelines_explain_commands.h"
#include "app/connections_explain_commands.h"
#include "app/app_info.h"
#include "app/cloud_auth_commands.h"
#include "app/background.h"
#include "app/browser_commands.h"
#include "app/pending_saves.h"
#include "app/computer_commands.h"
#include "app/describe_commands.h"
#include "app/engine_commands.h"
#include "app/hardware_info.h"
#include "app/net_helper_commands.h"
#include "app/connections_commands.h"
#include "app/pipelines_accounts_commands.h"
#include "app/pipelines_aws_commands.h"
#include "app/pipelines_commands.h"
#include "app/pipelines_change_commands.h"
#include "app/pipelines_draft_commands.h"
#include "app/planner_commands.h"
#include "app/ask_commands.h"
#include "app/pipelines_email_list_commands.h"
#include "app/pipelines_mail_account_commands.h"
#include "app/pipelines_history_commands.h"
#include "app/pipelines_machine_commands.h"
#include "app/pipelines_option_commands.h"
#include "app/pipelines_folder_commands.h"
#include "app/pipelines_permissions_commands.h"
#include "app/pipelines_test_commands.h"
#include "app/pipelines_undo_commands.h"
#include "app/pipelines_feed_commands.h"
#include "app/pipelines_web_commands.h"
#include "app/pipelines_mcp_commands.h"
#include "app/pipelines_window_commands.h"
#include "app/updates.h"
#include "pipelines/engine/approvals_window.h"

namespace talvick::app {

namespace {

// ---------------------------------------------------------------------------------------------
// The commands the dispatcher handles itself.

// Remembers, for this run only, that the user sends cloud requests without their preview.
Answer cloud_set_preview_skipped(Invocation& in) {
  // The argument is read before any state is touched, so a call without a usable "skipped" value
  // ends here and leaves the current setting as it was. TRY either yields the unwrapped value or
  // returns from the handler early with the failure, which is why the lines below can use a plain
  // bool with no check of their own. The key is a string matched at run time: renaming it means
  // changing the callers too, and the compiler will not point out a mismatch.
  auto skipped = TRY(in.arg<bool>("skipped"));
  // Looks up the shared AI state by both its type and the name "ai". The two must agree with how
  // that state was registered, since the name is only a string to the compiler. If the lookup
  // fails the handler stops here, so the dereference on the next line is reached only with a state
  // that was found.
  auto ai = TRY(in.state<ai::Ai>("ai"));
  // The flag lives in the shared state and not in this handler, so the choice outlasts the call
  // and is seen by whatever else holds the same object. It is written with store, in one step,
  // with no lock taken here. The value is overwritten, not toggled: skipped = true followed by
  // another true leaves true, and a later false brings the preview back. Nothing here writes it to
  // disk, so persisting the choice would take an extra step and would change the rule that it
  // lasts for one run.
  ai->preview_skipped.store(skipped);
  // Success carries no data, so the answer is empty. Reaching this line is itself the signal that
  // the flag was stored, because each earlier failure has already returned through TRY.
  return nullptr;
}

// Unpacks the request and leaves the actual change to set_approvals_prefs in the pipeline engine;
// the rules about what the preferences mean belong there and not here. It is defined above the
// table because kCommands refers to it by name, and a function has to be declared before that
// point. Being in the unnamed namespace, it can't be called by name from another source file, so
// its row in the table is the way in.
Answer pipelines_approvals_set_prefs(Invocation& in) {
  // The window comes from the invocation itself and not from the arguments, so the caller sends
  // only the preferences and does not name a window in them. Binding a const reference avoids a
  // copy of the string. The reference is used only within this call, while the invocation is still
  // alive; keeping it for later work would need a copy of the string instead.
  const std::string& window = in.window();
  // State is fetched before the arguments here, the reverse of the order in
  // cloud_set_preview_skipped. When both the state and the "prefs" argument are missing, the
  // caller therefore hears about the state first. Neither step changes anything, so stopping at
  // either one leaves the preferences untouched. As with "ai" above, the name "aw" and the type
  // must both match the registration.
  auto aw = TRY(in.state<pipelines::engine::ApprovalsWindowState>("aw"));
  // Both preferences travel together in one "prefs" object that is converted to ApprovalsPrefs as
  // a whole. If the conversion fails, the handler returns before the engine is called, so a
  // half-read object is never applied. A field added to ApprovalsPrefs has no effect through this
  // command until it is also passed on in the call below, which forwards just keep and
  // openInWindow.
  auto prefs = TRY(in.arg<pipelines::engine::ApprovalsPrefs>("prefs"));
  // The state is passed by dereferencing the handle obtained above, which is valid because TRY has
  // already dealt with a failed lookup. The two preferences are handed over by position, keep
  // first and openInWindow second, so their order has to follow the parameters of
  // set_approvals_prefs. The call yields no value that is used, yet it still needs its TRY:
  // without it, a failure in the engine would be dropped and the caller would get the empty
  // success answer from the next line.
  TRY(pipelines::engine::set_approvals_prefs(in.app(), window, *aw, prefs.keep,
                                             prefs.openInWindow));
  // Empty answer, sent only after the engine has accepted the change. The caller does not get the
  // resulting preferences back; reading them is left to a separate command,
  // pipelines_approvals_prefs, which has its own row in the table.
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// The table, grouped by the topic that owns each command.

constexpr CommandTable kCommands({
    // App start-up, shell and command dispatch.
    at_once("app_info", app_info),
    at_once("third_party_notices", third_party_notices),
    at_once("background_settings", background_settings),
    at_once("background_set", background_set),
    at_once("background_set_on_screen", background_set_on_screen),
    at_once("background_open_login_items", background_open_login_items),
    at_once("app_pending_saved", app_pending_saved),
    at_once("cloud_set_preview_skipped", cloud_set_preview_skipped),
    // AI apps over MCP: the switch, pairings, questions, suggestions and the activity log.
    at_once("ai_apps_status", ai_apps_status),
    at_once("ai_apps_set_enabled", ai_apps_set_enabled),
    at_once("ai_apps_decide", ai_apps_decide),
    at_once("ai_apps_revoke", ai_apps_revoke),
    at_once("ai_apps_copy_config", ai_apps_copy_config),
    at_once("ai_apps_log", ai_apps_log),
    at_once("ai_apps_clear_log", ai_apps_clear_log),
    at_once("ai_apps_open_proposal", ai_apps_open_proposal),
    at_once("ai_apps_dismiss_proposal", ai_apps_dismiss_proposal),
    at_once("ai_apps_open_change", ai_apps_open_change),
    at_once("ai_apps_accept_change", ai_apps_accept_change),
    at_once("ai_apps_undo_change", ai_apps_undo_change),
    at_once("ai_apps_close_change", ai_apps_close_change),
    // The browser bridge: Chrome's tabs and the host's registration.
    at_once("browser_status", browser_status),
    at_once("browser_connect", browser_connect),
    at_once("browser_disconnect", browser_disconnect),
    at_once("browser_show_extension", browser_show_extension),
    // Cloud AI providers: keys, settings and browser sign-ins.
    at_once("cloud_status", cloud_status),
    at_once("cloud_set_key", cloud_set_key),
    at_once("cloud_set_settings", cloud_set_settings),
    at_once("cloud_set_google_project", cloud_set_google_project),
    at_once("cloud_open_keys_page", cloud_open_keys_page),
    task("cloud_sign_in", cloud_sign_in),
    at_once("cloud_cancel_sign_in", cloud_cancel_sign_in),
    at_once("cloud_sign_out", cloud_sign_out),
    at_once("pipelines_approvals_set_prefs", pipelines_approvals_set_prefs),
    // Accounts core: the Accounts page.
    at_once("pipelines_accounts", pipelines_accounts),
    at_once("pipelines_providers", pipelines_providers),
    task("pipelines_remove_account", pipelines_remove_account),
    task("pipelines_check_account", pipelines_check_account),
    task("pipelines_discord_options", pipelines_discord_options),
    task("pipelines_slack_options", pipelines_slack_options),
    task("pipelines_asana_options", pipelines_asana_options),
    task("pipelines_cloud_options", pipelines_cloud_options),
    at_once("pipelines_open_provider_page", pipelines_open_provider_page),
    at_once("pipelines_trello_authorize", pipelines_trello_authorize),
    task("pipelines_add_account", pipelines_add_account),
    task("pipelines_add_token_account", pipelines_add_token_account),
    task("pipelines_aws_add_keys", pipelines_aws_add_keys),
    at_once("pipelines_aws_policy", pipelines_aws_policy),
    task("pipelines_aws_sso_start", pipelines_aws_sso_start),
    task("pipelines_aws_sso_wait", pipelines_aws_sso_wait),
    task("pipelines_aws_sso_finish", pipelines_aws_sso_finish),
    at_once("pipelines_aws_sso_cancel", pipelines_aws_sso_cancel),
    at_once("pipelines_aws_sso_sessions", pipelines_aws_sso_sessions),
    task("pipelines_aws_sso_reuse", pipelines_aws_sso_reuse),
    task("pipelines_add_bot_account", pipelines_add_bot_account),
    task("pipelines_add_slack_account", pipelines_add_slack_account),
    task("pipelines_add_discord_webhook", pipelines_add_discord_webhook),
    at_once("pipelines_cancel_sign_in", pipelines_cancel_sign_in),
    at_once("pipelines_discord_invite", pipelines_discord_invite),
    at_once("pipelines_paste_sign_in_code", pipelines_paste_sign_in_code),
    at_once("pipelines_set_oauth_client", pipelines_set_oauth_client),
    at_once("pipelines_telegram_link_start", pipelines_telegram_link_start),
    at_once("pipelines_telegram_link_open", pipelines_telegram_link_open),
    task("pipelines_telegram_link_wait", pipelines_telegram_link_wait),
    task("pipelines_telegram_link_confirm", pipelines_telegram_link_confirm),
    at_once("pipelines_telegram_link_cancel", pipelines_telegram_link_cancel),
    task("pipelines_pick_drive_files", pipelines_pick_drive_files),
    task("hardware_info", hardware_info),
    // Local AI runtime: Ollama, its models and the settings of the local AI.
    task("ai_status", ai_status),
    // The AI steps' settings forms.
    task("pipelines_translate_languages", pipelines_translate_languages),
    task("ai_advice", ai_advice),
    task("ai_start_ollama", ai_start_ollama),
    task("ai_restart_ollama", ai_restart_ollama),
    task("ai_restart_plan", ai_restart_plan),
    at_once("ai_set_autostart", ai_set_autostart),
    task("ai_set_keep_alive", ai_set_keep_alive),
    task("ai_set_settings", ai_set_settings),
    task("ai_open_download", ai_open_download),
    task("ai_unload", ai_unload),
    task("ai_pull", ai_pull),
    at_once("ai_cancel_pull", ai_cancel_pull),
    at_once("ai_cancel_chat", ai_cancel_chat),
    task("ai_set_web_search", ai_set_web_search),
    at_once("ollama_offline_preview", ollama_offline_preview),
    at_once("ollama_paused_pipelines", ollama_paused_pipelines),
    task("ollama_set_offline", ollama_set_offline),
    task("ollama_set_online", ollama_set_online),
    // Cloud chat: sending a previewed request.
    at_once("cloud_prepare", cloud_prepare),
    at_once("cloud_check_questions", cloud_check_questions),
    at_once("cloud_check_prepare", cloud_check_prepare),
    at_once("cloud_discard", cloud_discard),
    task("cloud_send", cloud_send),
    task("updates_status", updates_status),
    task("updates_set_consent", updates_set_consent),
    task("updates_check_now", updates_check_now),
    task("updates_install", updates_install),

    // Activity sampler and history.
    at_once("latest_snapshot", latest_snapshot),
    at_once("set_detail_apps", set_detail_apps),
    task("history_info", history_info),
    task("history_timeline", history_timeline),
    task("history_at", history_at),
    task("set_history_retention", set_history_retention),
    // Actions: suggested actions, the action log and the kill dialog.
    at_once("actions_log", actions_log),
    task("actions_propose", actions_propose),
    at_once("actions_dismiss", actions_dismiss),
    task("actions_approve", actions_approve),
    task("actions_undo", actions_undo),
    task("actions_force_quit", actions_force_quit),
    task("kill_prepare", kill_prepare),
    task("kill_check", kill_check),
    task("kill_run", kill_run),
    at_once("kill_dismiss", kill_dismiss),
    task("kill_fix", kill_fix),
    // App descriptions of the detail panel.
    task("ai_describe", ai_describe),
    task("ai_unknown_keys", ai_unknown_keys),
    // Pipeline engine: the approvals window, sounds, speech and notifications.
    at_once("pipelines_approvals_view", pipelines_approvals_view),
    // Web credentials.
    at_once("pipelines_web_credentials", pipelines_web_credentials),
    at_once("pipelines_save_web_credential", pipelines_save_web_credential),
    at_once("pipelines_remove_web_credential", pipelines_remove_web_credential),
    task("pipelines_discover_site", pipelines_discover_site),
    task("pipelines_explain_discovery", pipelines_explain_discovery),
    task("pipelines_http_find_fields", pipelines_http_find_fields),
    // The user's MCP servers.
    task("pipelines_mcp_servers", pipelines_mcp_servers),
    at_once("pipelines_mcp_parse", pipelines_mcp_parse),
    at_once("pipelines_mcp_preview", pipelines_mcp_preview),
    task("pipelines_mcp_add", pipelines_mcp_add),
    task("pipelines_mcp_approve", pipelines_mcp_approve),
    at_once("pipelines_mcp_set_secret", pipelines_mcp_set_secret),
    task("pipelines_mcp_remove", pipelines_mcp_remove),
    task("pipelines_mcp_tools", pipelines_mcp_tools),
    task("pipelines_mcp_disconnect", pipelines_mcp_disconnect),
    at_once("pipelines_mcp_log", pipelines_mcp_log),
    task("pipelines_mcp_sign_in", pipelines_mcp_sign_in),
    at_once("pipelines_mcp_cancel_sign_in", pipelines_mcp_cancel_sign_in),
    // Feed windows, the feed list, named feeds and tags.
    at_once("pipelines_feed_get", pipelines_feed_get),
    at_once("pipelines_feed_set_prefs", pipelines_feed_set_prefs),
    at_once("pipelines_feed_clear", pipelines_feed_clear),
    at_once("pipelines_feed_rename", pipelines_feed_rename),
    at_once("pipelines_feed_open_link", pipelines_feed_open_link),
    at_once("pipelines_feeds", pipelines_feeds),
    task("pipelines_feed_open", pipelines_feed_open),
    at_once("pipelines_feed_labels", pipelines_feed_labels),
    at_once("pipelines_feed_name_save", pipelines_feed_name_save),
    at_once("pipelines_feed_name_delete", pipelines_feed_name_delete),
    at_once("pipelines_feed_tag_save", pipelines_feed_tag_save),
    at_once("pipelines_feed_tag_delete", pipelines_feed_tag_delete),
    at_once("pipelines_approvals_prefs", pipelines_approvals_prefs),
    task("pipelines_approvals_open_window", pipelines_approvals_open_window),
    at_once("pipelines_approvals_panel", pipelines_approvals_panel),
    at_once("pipelines_approval_open_link", pipelines_approval_open_link),
    at_once("pipelines_approvals_clear_decided", pipelines_approvals_clear_decided),
    task("pipelines_sounds", pipelines_sounds),
    task("pipelines_play_sound", pipelines_play_sound),
    at_once("pipelines_set_sounds_muted", pipelines_set_sounds_muted),
    task("pipelines_voices", pipelines_voices),
    task("pipelines_voice_preview", pipelines_voice_preview),
    task("notifications_permission", notifications_permission),
    task("notifications_request", notifications_request),
    at_once("notifications_open_settings", notifications_open_settings),
    // Network helper.
    at_once("net_helper_status", net_helper_status),
    at_once("connections_set_reverse_dns", connections_set_reverse_dns),
    at_once("connections_open_attribution", connections_open_attribution),
    task("install_net_helper", install_net_helper),
    task("uninstall_net_helper", uninstall_net_helper),
    // Explain this connection.
    at_once("connections_explain_prepare", connections_explain_prepare),
    task("connections_explain_send", connections_explain_send),
    at_once("connections_explain_discard", connections_explain_discard),

    // Node catalog.
    at_once("pipelines_registry", pipelines_registry),
    at_once("pipelines_fields_in", pipelines_fields_in),
    // Pipelines service.
    at_once("pipelines_list", pipelines_list),
    at_once("pipelines_create", pipelines_create),
    at_once("pipelines_duplicate", pipelines_duplicate),
    at_once("pipelines_save", pipelines_save),
    at_once("pipelines_reorder", pipelines_reorder),
    at_once("pipelines_delete", pipelines_delete),
    at_once("pipelines_run_now", pipelines_run_now),
    at_once("pipelines_set_enabled", pipelines_set_enabled),
    at_once("pipelines_make_folder", pipelines_make_folder),
    at_once("pipelines_permissions", pipelines_permissions),
    at_once("pipelines_runs", pipelines_runs),
    at_once("pipelines_latest_runs", pipelines_latest_runs),
    at_once("pipelines_run", pipelines_run),
    at_once("pipelines_clear_runs", pipelines_clear_runs),
    at_once("pipelines_run_again", pipelines_run_again),
    at_once("pipelines_console", pipelines_console),
    at_once("pipelines_console_clear", pipelines_console_clear),
    at_once("pipelines_console_copy", pipelines_console_copy),
    at_once("pipelines_trigger_health", pipelines_trigger_health),
    at_once("pipelines_approvals", pipelines_approvals),
    at_once("pipelines_decide", pipelines_decide),
    at_once("pipelines_undo_list", pipelines_undo_list),
    task("pipelines_undo", pipelines_undo),
    task("pipelines_test_node", pipelines_test_node),
    task("pipelines_sample_input", pipelines_sample_input),
    at_once("pipelines_templates", pipelines_templates),
    at_once("pipelines_template_draft", pipelines_template_draft),
    at_once("pipelines_draft_discard", pipelines_draft_discard),
    at_once("pipelines_export_preview", pipelines_export_preview),
    task("pipelines_custom_write", pipelines_custom_write),
    task("pipelines_plan", pipelines_plan),
    task("ai_chat", ai_chat),
    task("pipelines_planner_model", pipelines_planner_model),
    task("pipelines_export_save", pipelines_export_save),
    task("pipelines_import_open", pipelines_import_open),
    task("pipelines_draft_finish", pipelines_draft_finish),
    // Proposed pipelines and changes.
    at_once("pipelines_propose_draft", pipelines_propose_draft),
    at_once("pipelines_change_share", pipelines_change_share),
    at_once("pipelines_change_propose", pipelines_change_propose),
    at_once("pipelines_changes", pipelines_changes),
    at_once("pipelines_change_open", pipelines_change_open),
    at_once("pipelines_change_dismiss", pipelines_change_dismiss),
    task("pipelines_change_accept", pipelines_change_accept),
    task("pipelines_change_undo", pipelines_change_undo),
    at_once("pipelines_machine_trigger", pipelines_machine_trigger),
    at_once("pipelines_from_machine", pipelines_from_machine),
    at_once("pipelines_watched_apps", pipelines_watched_apps),
    task("pipelines_running_apps", pipelines_running_apps),
    task("pipelines_suggestions", pipelines_suggestions),
    at_once("pipelines_set_suggestions", pipelines_set_suggestions),
    at_once("pipelines_suggestions_on", pipelines_suggestions_on),
    task("pipelines_open_window", pipelines_open_window),
    task("pipelines_ghost_show", pipelines_ghost_show),
    at_once("pipelines_ghost_move", pipelines_ghost_move),
    at_once("pipelines_ghost_hide", pipelines_ghost_hide),
    at_once("pipelines_ghost_ready", pipelines_ghost_ready),
    // Mail transport and email lists.
    at_once("pipelines_email_lists", pipelines_email_lists),
    at_once("pipelines_save_email_list", pipelines_save_email_list),
    at_once("pipelines_delete_email_list", pipelines_delete_email_list),
    at_once("pipelines_parse_email_addresses", pipelines_parse_email_addresses),
    task("pipelines_import_email_addresses", pipelines_import_email_addresses),
    // Local AI: the Work Queue.
    task("ai_queue", ai_queue),
    task("ai_queue_move", ai_queue_move),
    task("ai_queue_cancel", ai_queue_cancel),
    // Mail accounts.
    task("pipelines_add_mail_account", pipelines_add_mail_account),
    task("pipelines_mail_pick_certificate", pipelines_mail_pick_certificate),
});

}  // namespace

// The single way out of this file for the table: kCommands has internal linkage, so other code
// reaches the commands through this index and can't name the array of rows directly. Since
// kCommands is constexpr, it is complete before any code runs, and calling this from another
// file's static initialiser does not depend on initialisation order. It also has static storage,
// so whatever the index refers to inside it stays valid until the program ends. There is no
// failure path, in keeping with noexcept, and no registration step has to come first.
CommandIndex command_table() noexcept { return kCommands.index(); }

}  // namespace talvick::app
