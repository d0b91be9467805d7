/*
 * Holds the process-wide table of service addresses as a shared pointer to an immutable Endpoints,
 * guarded by one mutex. Readers take a copy of the pointer, and a replacement swaps in a new
 * object instead of editing the current one, so a table already handed out never changes under its
 * reader. To change a single address, set_endpoint edits a table the caller owns, which
 * set_endpoints then puts in force.
 */
#include "core/endpoints.h"

#include <mutex>
#include <utility>

#ifndef TALVICK_UPDATE_HOST
#error "TALVICK_UPDATE_HOST is a build setting (core/CMakeLists.txt)"
#endif

namespace talvick::core {

std::string built_in_update_origin() {
  const std::string_view host = TALVICK_UPDATE_HOST;
  return host.empty() ? std::string() : "https://" + std::string(host);
}

namespace {

// A function-local static is built on first use, thread-safely, so the lock also works for calls
// made while other static objects are still being initialized.
std::mutex& table_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Returns a reference to the shared pointer itself, so callers must hold table_mutex() for as long
// as they read or assign through it. It starts with the built-in table and is never null.
std::shared_ptr<const Endpoints>& table() {
  static std::shared_ptr<const Endpoints> current = std::make_shared<const Endpoints>();
  return current;
}

}  // namespace

// The pointer is copied while the lock is held. The caller's copy keeps its table alive after a
// later set_endpoints, so code that holds on to it goes on seeing the old addresses; call again to
// see new ones.
std::shared_ptr<const Endpoints> endpoints() {
  std::lock_guard lock(table_mutex());
  return table();
}

void set_endpoints(Endpoints replacement) {
  // Allocated and filled before the lock is taken, so readers wait only for the pointer
  // assignment.
  auto made = std::make_shared<const Endpoints>(std::move(replacement));
  std::lock_guard lock(table_mutex());
  table() = std::move(made);
}

// A fresh Endpoints takes its values from the member initializers, which also empties the test
// routing.
void reset_endpoints() { set_endpoints(Endpoints{}); }

// Changes the table passed in, which here hides the function table(), and takes no lock. Nothing
// takes effect for endpoints() until the edited table is given to set_endpoints. An unknown name
// leaves the table as it was.
bool set_endpoint(Endpoints& table, std::string_view name, std::string value) {
  // Pairs each accepted name with a pointer to its member, since C++ can't look a member up by its
  // name at run time. Only std::string members fit this type, so the OneDrive suffix list and the
  // test routing can't be set this way. A name must be listed here to be accepted.
  static const std::pair<std::string_view, std::string Endpoints::*> kMembers[] = {
      {"google_accounts", &Endpoints::google_accounts},
      {"google_oauth2", &Endpoints::google_oauth2},
      {"google_openid", &Endpoints::google_openid},
      {"google_apis", &Endpoints::google_apis},
      {"gmail_api", &Endpoints::gmail_api},
      {"google_sheets", &Endpoints::google_sheets},
      {"google_docs", &Endpoints::google_docs},
      {"gmail_web", &Endpoints::gmail_web},
      {"google_drive_web", &Endpoints::google_drive_web},
      {"google_docs_web", &Endpoints::google_docs_web},
      {"google_resource_manager", &Endpoints::google_resource_manager},
      {"google_logging", &Endpoints::google_logging},
      {"google_monitoring", &Endpoints::google_monitoring},
      {"google_compute", &Endpoints::google_compute},
      {"google_run", &Endpoints::google_run},
      {"google_container", &Endpoints::google_container},
      {"google_artifact_registry", &Endpoints::google_artifact_registry},
      {"google_cloud_console", &Endpoints::google_cloud_console},
      {"google_developers_console", &Endpoints::google_developers_console},
      {"google_account_permissions", &Endpoints::google_account_permissions},
      {"google_client_id_suffix", &Endpoints::google_client_id_suffix},
      {"microsoft_login", &Endpoints::microsoft_login},
      {"microsoft_graph", &Endpoints::microsoft_graph},
      {"outlook_web", &Endpoints::outlook_web},
      {"outlook_web_office365", &Endpoints::outlook_web_office365},
      {"outlook_web_live", &Endpoints::outlook_web_live},
      {"azure_management", &Endpoints::azure_management},
      {"azure_log_analytics", &Endpoints::azure_log_analytics},
      {"azure_log_analytics_resource", &Endpoints::azure_log_analytics_resource},
      {"azure_portal", &Endpoints::azure_portal},
      {"microsoft_entra", &Endpoints::microsoft_entra},
      {"microsoft_account", &Endpoints::microsoft_account},
      {"microsoft_myapps", &Endpoints::microsoft_myapps},
      {"anthropic_api", &Endpoints::anthropic_api},
      {"openai_api", &Endpoints::openai_api},
      {"gemini_api", &Endpoints::gemini_api},
      {"openrouter_api", &Endpoints::openrouter_api},
      {"asana", &Endpoints::asana},
      {"slack_api", &Endpoints::slack_api},
      {"slack_files", &Endpoints::slack_files},
      {"slack_apps", &Endpoints::slack_apps},
      {"telegram_api", &Endpoints::telegram_api},
      {"telegram_link", &Endpoints::telegram_link},
      {"discord_api", &Endpoints::discord_api},
      {"discord_cdn", &Endpoints::discord_cdn},
      {"github_api", &Endpoints::github_api},
      {"github_web", &Endpoints::github_web},
      {"notion_api", &Endpoints::notion_api},
      {"notion_web", &Endpoints::notion_web},
      {"todoist_api", &Endpoints::todoist_api},
      {"todoist_web", &Endpoints::todoist_web},
      {"trello_api", &Endpoints::trello_api},
      {"trello_web", &Endpoints::trello_web},
      {"instagram_graph", &Endpoints::instagram_graph},
      {"instagram_web", &Endpoints::instagram_web},
      {"facebook_graph", &Endpoints::facebook_graph},
      {"meta_developers", &Endpoints::meta_developers},
      {"meta_business", &Endpoints::meta_business},
      {"x_web", &Endpoints::x_web},
      {"x_api", &Endpoints::x_api},
      {"x_developer", &Endpoints::x_developer},
      {"aws_console", &Endpoints::aws_console},
      {"azure_container_registry_suffix", &Endpoints::azure_container_registry_suffix},
      {"azure_container_registry", &Endpoints::azure_container_registry},
      {"aws_sts", &Endpoints::aws_sts},
      {"aws_sso_portal", &Endpoints::aws_sso_portal},
      {"aws_sso_oidc", &Endpoints::aws_sso_oidc},
      {"dockerhub_api", &Endpoints::dockerhub_api},
      {"dockerhub_web", &Endpoints::dockerhub_web},
      {"atlassian_account", &Endpoints::atlassian_account},
      {"atlassian_api", &Endpoints::atlassian_api},
      {"jira_cloud_domain", &Endpoints::jira_cloud_domain},
      {"jira_site_placeholder", &Endpoints::jira_site_placeholder},
      {"linear_api", &Endpoints::linear_api},
      {"linear_web", &Endpoints::linear_web},
      {"fastmail_api", &Endpoints::fastmail_api},
      {"fastmail_content", &Endpoints::fastmail_content},
      {"fastmail_web", &Endpoints::fastmail_web},
      {"fastmail_developer", &Endpoints::fastmail_developer},
      {"talvick_web", &Endpoints::talvick_web},
      {"talvick_updates", &Endpoints::talvick_updates},
      {"dbip_web", &Endpoints::dbip_web},
      {"chatgpt_auth", &Endpoints::chatgpt_auth},
      {"anthropic_console", &Endpoints::anthropic_console},
      {"openai_platform", &Endpoints::openai_platform},
      {"google_ai_studio", &Endpoints::google_ai_studio},
  };
  for (const auto& [member_name, member] : kMembers) {
    if (member_name == name) {
      // Applies the member pointer to this table: for "slack_api" it assigns table.slack_api. The
      // value is stored as given, with no check that it is an origin.
      table.*member = std::move(value);
      return true;
    }
  }
  return false;
}

}  // namespace talvick::core
