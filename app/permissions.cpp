// The five permission sets of the application's windows, as data: which application commands
// and which of the shell's own operations each kind of window may call. Resolved once into the
// shell's form by resolve_permissions(); nothing is resolved again at run time.
#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include "app/context.h"
#include "shell/bridge.h"

namespace talvick::app {

namespace {

// Every application command, by topic.
constexpr std::string_view kCommands[] = {
    // actions (6)
    "actions_approve",
    "actions_dismiss",
    "actions_force_quit",
    "actions_log",
    "actions_propose",
    "actions_undo",
    // local AI (20)
    "ai_advice",
    "ai_cancel_chat",
    "ai_cancel_pull",
    "ai_chat",
    "ai_describe",
    "ai_open_download",
    "ai_pull",
    "ai_queue",
    "ai_queue_cancel",
    "ai_queue_move",
    "ai_restart_ollama",
    "ai_restart_plan",
    "ai_set_autostart",
    "ai_set_keep_alive",
    "ai_set_settings",
    "ai_set_web_search",
    "ai_start_ollama",
    "ai_status",
    "ai_unknown_keys",
    "ai_unload",
    // AI apps (13)
    "ai_apps_accept_change",
    "ai_apps_clear_log",
    "ai_apps_close_change",
    "ai_apps_copy_config",
    "ai_apps_decide",
    "ai_apps_dismiss_proposal",
    "ai_apps_log",
    "ai_apps_open_change",
    "ai_apps_open_proposal",
    "ai_apps_revoke",
    "ai_apps_set_enabled",
    "ai_apps_status",
    "ai_apps_undo_change",
    // application and background (7)
    "app_info",
    "app_pending_saved",
    "third_party_notices",
    "background_open_login_items",
    "background_set",
    "background_set_on_screen",
    "background_settings",
    // browser (4)
    "browser_connect",
    "browser_disconnect",
    "browser_show_extension",
    "browser_status",
    // cloud AI (14)
    "cloud_cancel_sign_in",
    "cloud_check_prepare",
    "cloud_check_questions",
    "cloud_discard",
    "cloud_open_keys_page",
    "cloud_prepare",
    "cloud_send",
    "cloud_set_google_project",
    "cloud_set_key",
    "cloud_set_preview_skipped",
    "cloud_set_settings",
    "cloud_sign_in",
    "cloud_sign_out",
    "cloud_status",
    // connections and network helper (8)
    "connections_explain_discard",
    "connections_explain_prepare",
    "connections_explain_send",
    "connections_open_attribution",
    "connections_set_reverse_dns",
    "install_net_helper",
    "net_helper_status",
    "uninstall_net_helper",
    // computer and history (7)
    "hardware_info",
    "latest_snapshot",
    "set_detail_apps",
    "history_at",
    "history_info",
    "history_timeline",
    "set_history_retention",
    // ending processes (5)
    "kill_check",
    "kill_dismiss",
    "kill_fix",
    "kill_prepare",
    "kill_run",
    // notifications (3)
    "notifications_open_settings",
    "notifications_permission",
    "notifications_request",
    // local AI for pipelines (4)
    "ollama_offline_preview",
    "ollama_paused_pipelines",
    "ollama_set_offline",
    "ollama_set_online",
    // updates (4)
    "updates_check_now",
    "updates_install",
    "updates_set_consent",
    "updates_status",
    // pipelines (139)
    "pipelines_accounts",
    "pipelines_add_account",
    "pipelines_add_bot_account",
    "pipelines_add_discord_webhook",
    "pipelines_add_mail_account",
    "pipelines_add_slack_account",
    "pipelines_add_token_account",
    "pipelines_approval_open_link",
    "pipelines_approvals",
    "pipelines_approvals_clear_decided",
    "pipelines_approvals_open_window",
    "pipelines_approvals_panel",
    "pipelines_approvals_prefs",
    "pipelines_approvals_set_prefs",
    "pipelines_approvals_view",
    "pipelines_asana_options",
    "pipelines_aws_add_keys",
    "pipelines_aws_policy",
    "pipelines_aws_sso_cancel",
    "pipelines_aws_sso_finish",
    "pipelines_aws_sso_reuse",
    "pipelines_aws_sso_sessions",
    "pipelines_aws_sso_start",
    "pipelines_aws_sso_wait",
    "pipelines_cancel_sign_in",
    "pipelines_change_accept",
    "pipelines_change_dismiss",
    "pipelines_change_open",
    "pipelines_change_propose",
    "pipelines_change_share",
    "pipelines_change_undo",
    "pipelines_changes",
    "pipelines_check_account",
    "pipelines_clear_runs",
    "pipelines_cloud_options",
    "pipelines_console",
    "pipelines_console_clear",
    "pipelines_console_copy",
    "pipelines_create",
    "pipelines_custom_write",
    "pipelines_decide",
    "pipelines_delete",
    "pipelines_delete_email_list",
    "pipelines_discord_invite",
    "pipelines_discord_options",
    "pipelines_discover_site",
    "pipelines_draft_discard",
    "pipelines_draft_finish",
    "pipelines_duplicate",
    "pipelines_email_lists",
    "pipelines_explain_discovery",
    "pipelines_export_preview",
    "pipelines_export_save",
    "pipelines_feed_clear",
    "pipelines_feed_get",
    "pipelines_feed_labels",
    "pipelines_feed_name_delete",
    "pipelines_feed_name_save",
    "pipelines_feed_open",
    "pipelines_feed_open_link",
    "pipelines_feed_rename",
    "pipelines_feed_set_prefs",
    "pipelines_feed_tag_delete",
    "pipelines_feed_tag_save",
    "pipelines_feeds",
    "pipelines_fields_in",
    "pipelines_from_machine",
    "pipelines_ghost_hide",
    "pipelines_ghost_move",
    "pipelines_ghost_ready",
    "pipelines_ghost_show",
    "pipelines_http_find_fields",
    "pipelines_import_email_addresses",
    "pipelines_import_open",
    "pipelines_latest_runs",
    "pipelines_list",
    "pipelines_machine_trigger",
    "pipelines_mail_pick_certificate",
    "pipelines_make_folder",
    "pipelines_mcp_add",
    "pipelines_mcp_approve",
    "pipelines_mcp_cancel_sign_in",
    "pipelines_mcp_disconnect",
    "pipelines_mcp_log",
    "pipelines_mcp_parse",
    "pipelines_mcp_preview",
    "pipelines_mcp_remove",
    "pipelines_mcp_servers",
    "pipelines_mcp_set_secret",
    "pipelines_mcp_sign_in",
    "pipelines_mcp_tools",
    "pipelines_open_provider_page",
    "pipelines_open_window",
    "pipelines_parse_email_addresses",
    "pipelines_paste_sign_in_code",
    "pipelines_permissions",
    "pipelines_pick_drive_files",
    "pipelines_plan",
    "pipelines_planner_model",
    "pipelines_play_sound",
    "pipelines_propose_draft",
    "pipelines_providers",
    "pipelines_registry",
    "pipelines_remove_account",
    "pipelines_remove_web_credential",
    "pipelines_reorder",
    "pipelines_run",
    "pipelines_run_again",
    "pipelines_run_now",
    "pipelines_running_apps",
    "pipelines_runs",
    "pipelines_sample_input",
    "pipelines_save",
    "pipelines_save_email_list",
    "pipelines_save_web_credential",
    "pipelines_set_enabled",
    "pipelines_set_oauth_client",
    "pipelines_set_sounds_muted",
    "pipelines_set_suggestions",
    "pipelines_slack_options",
    "pipelines_sounds",
    "pipelines_suggestions",
    "pipelines_suggestions_on",
    "pipelines_telegram_link_cancel",
    "pipelines_telegram_link_confirm",
    "pipelines_telegram_link_open",
    "pipelines_telegram_link_start",
    "pipelines_telegram_link_wait",
    "pipelines_template_draft",
    "pipelines_templates",
    "pipelines_test_node",
    "pipelines_translate_languages",
    "pipelines_trello_authorize",
    "pipelines_trigger_health",
    "pipelines_undo",
    "pipelines_undo_list",
    "pipelines_voice_preview",
    "pipelines_voices",
    "pipelines_watched_apps",
    "pipelines_web_credentials",
};

// The commands of the main window and the small windows that a pipeline window may not call.
constexpr std::string_view kNotInPipelineWindows[] = {
    "actions_approve",
    "actions_dismiss",
    "actions_force_quit",
    "actions_log",
    "actions_propose",
    "actions_undo",
    "ai_apps_clear_log",
    "ai_apps_copy_config",
    "ai_apps_decide",
    "ai_apps_log",
    "ai_apps_revoke",
    "ai_apps_set_enabled",
    "ai_apps_status",
    "ai_describe",
    "ai_queue",
    "ai_queue_cancel",
    "ai_queue_move",
    "ai_unknown_keys",
    "app_info",
    "background_open_login_items",
    "background_set",
    "background_set_on_screen",
    "background_settings",
    "browser_connect",
    "browser_disconnect",
    "browser_show_extension",
    "browser_status",
    "cloud_cancel_sign_in",
    "cloud_check_prepare",
    "cloud_check_questions",
    "cloud_discard",
    "cloud_open_keys_page",
    "cloud_prepare",
    "cloud_send",
    "cloud_set_google_project",
    "cloud_set_key",
    "cloud_set_preview_skipped",
    "cloud_set_settings",
    "cloud_sign_in",
    "cloud_sign_out",
    "cloud_status",
    "connections_explain_discard",
    "connections_explain_prepare",
    "connections_explain_send",
    "connections_open_attribution",
    "connections_set_reverse_dns",
    "kill_check",
    "kill_dismiss",
    "kill_fix",
    "kill_prepare",
    "kill_run",
    "pipelines_approvals_clear_decided",
    "pipelines_approvals_view",
    "pipelines_feed_clear",
    "pipelines_feed_get",
    "pipelines_feed_open_link",
    "pipelines_feed_rename",
    "pipelines_feed_set_prefs",
    "third_party_notices",
    "updates_check_now",
    "updates_install",
    "updates_set_consent",
    "updates_status",
};

// What the approvals window may call. Viewing and clearing decided approvals are also in
// kNotInPipelineWindows, so besides this window only the main window has them; the other three are
// open to pipeline windows as well. A name counts only if it stands in kCommands too, because
// commands_of picks from that list.
constexpr std::string_view kApprovalsCommands[] = {
    "pipelines_approval_open_link",
    "pipelines_approvals_clear_decided",
    "pipelines_approvals_set_prefs",
    "pipelines_approvals_view",
    "pipelines_decide",
};

// What a feed window may call. All five names are in kNotInPipelineWindows as well, so these
// commands belong to the main window and the feed windows alone. A new feed command meant to stay
// there has to be added to kCommands and to both of these lists.
constexpr std::string_view kFeedCommands[] = {
    "pipelines_feed_clear",  "pipelines_feed_get",       "pipelines_feed_open_link",
    "pipelines_feed_rename", "pipelines_feed_set_prefs",
};

// The drag ghost's window can do nothing but report that it is ready. The commands that show, move
// and hide the ghost are left to the main and the pipeline windows.
constexpr std::string_view kDragGhostCommands[] = {"pipelines_ghost_ready"};

// What the opener may open: mail, phone and web addresses. Each of the two sets that grant the
// opener contributes the four patterns.
constexpr std::string_view kOpenerAllow[] = {"mailto:*", "tel:*", "http://*", "https://*"};

// Tells whether the name stands in one of the lists above, by exact comparison. The array is taken
// by reference so that its length is deduced and no list has to carry a count; a pointer or a span
// would not fit this parameter. The scan is linear, which is enough as permissions are resolved
// once.
template <std::size_t N>
bool holds(const std::string_view (&list)[N], std::string_view name) {
  return std::find(std::begin(list), std::end(list), name) != std::end(list);
}

// One grant: pages of local origin, in windows that fit this one pattern. The two remaining fields
// stay empty. The pattern is copied into a string of its own, so the grant doesn't depend on the
// view passed in. Call it once for each pair of command and pattern, as resolve_permissions does.
shell::CommandGrant grant(std::string_view pattern) {
  return shell::CommandGrant{shell::PageOrigin::Local, {std::string(pattern)}, {}, std::nullopt};
}

}  // namespace

// The span points at a constant array that lives as long as the program, so callers may keep it
// and the names in it.
std::span<const std::string_view> application_commands() { return kCommands; }

// The five kinds of window, in the order in which resolve_permissions adds their grants. A new
// kind needs an entry here and a branch in commands_of; with the entry alone it would get the
// event operations and no application command.
std::span<const std::string_view> window_patterns() {
  // Static because the function hands out a span: an ordinary local array would be gone by the
  // time the caller reads it.
  static constexpr std::string_view patterns[] = {kMainWindow, kPipelineWindows, kApprovalsWindow,
                                                  kFeedWindows, kDragGhostWindow};
  return patterns;
}

// Lists the commands one kind of window may call, in the order of kCommands. The main window gets
// all of them, pipeline windows all but the excluded ones, and the small windows just what their
// own list names. So a command added to kCommands and nowhere else is open to the main and the
// pipeline windows at once; keeping it from the latter takes an entry in kNotInPipelineWindows.
std::vector<std::string_view> commands_of(std::string_view pattern) {
  std::vector<std::string_view> out;
  for (std::string_view c : kCommands) {
    // Refused unless a branch below says otherwise, so an unknown pattern yields an empty list.
    // The pattern is compared as a whole text with the five constants; a window's label is not
    // matched against it here.
    bool granted = false;
    if (pattern == kMainWindow)
      granted = true;
    else if (pattern == kPipelineWindows)
      granted = !holds(kNotInPipelineWindows, c);
    else if (pattern == kApprovalsWindow)
      granted = holds(kApprovalsCommands, c);
    else if (pattern == kFeedWindows)
      granted = holds(kFeedCommands, c);
    else if (pattern == kDragGhostWindow)
      granted = holds(kDragGhostCommands, c);
    // The views point at the string literals in kCommands, so the result stays valid after the
    // function returns.
    if (granted) out.push_back(c);
  }
  return out;
}

// Forms a permission's name from the command's, with hyphens for underscores: app_pending_saved
// becomes allow-app-pending-saved, or deny-app-pending-saved for the other kind. Two commands that
// differ only in a hyphen and an underscore would end up with the same identifier, so command
// names should keep to underscores.
std::string permission_identifier(PermissionKind kind, std::string_view command) {
  std::string name(command);
  std::replace(name.begin(), name.end(), '_', '-');
  return fmt::format("{}-{}", kind == PermissionKind::Allow ? "allow" : "deny", name);
}

// Turns the lists into a map from each command or operation to the grants that allow it, one grant
// for each kind of window. For example, kill_run gets one grant (main), pipelines_feed_get two
// (main and feed), and pipelines_decide three (main, pipeline and approvals). What no window is
// granted has no entry at all, and no deny rule is written.
std::shared_ptr<const shell::ResolvedPermissions> resolve_permissions() {
  auto p = std::make_shared<shell::ResolvedPermissions>();
  for (std::string_view pattern : window_patterns()) {
    for (std::string_view c : commands_of(pattern)) {
      // The first grant for a command creates its entry and later patterns append to it. As the
      // main window comes first and may call everything, its grant leads each application
      // command's list.
      p->allowed[std::string(c)].push_back(grant(pattern));
    }
  }
  // The shell's own operations: the events for every window; the opener for the main and the
  // pipeline windows only.
  for (std::string_view pattern : window_patterns()) {
    for (std::string_view op : shell::event_operations()) {
      // Added for all five patterns, so that even the small windows, which have few commands or
      // just one, can use events.
      p->allowed[std::string(op)].push_back(grant(pattern));
    }
  }
  for (std::string_view pattern : {kMainWindow, kPipelineWindows}) {
    for (std::string_view op : shell::opener_operations()) {
      // This grant is what limits the opener to the two kinds of window; the address patterns
      // below carry no window of their own.
      p->allowed[std::string(op)].push_back(grant(pattern));
    }
    // Runs once for each of the two patterns, so the list ends up with eight entries: the same
    // four, twice. Code that counts or compares them has to expect the repeats.
    for (std::string_view url : kOpenerAllow) p->opener.allow.emplace_back(url);
  }
  // Handed out as a pointer to const: whoever shares the result can read the permissions but not
  // change them through it.
  return p;
}

}  // namespace talvick::app
