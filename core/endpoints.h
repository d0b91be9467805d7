// The one table of outside addresses: every service host the program talks to or opens a page
// of, as an origin ("https://host", no trailing slash). The modules build their addresses from
// these origins and the paths the services publish.
//
// The shipped program always runs on the built-in table: no environment variable or file changes
// it. Tests replace it in-process (set_endpoints) to point services at loopback servers; the test
// members (an extra CA, host names answered on loopback ports) are empty in the built-in table.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <set>
#include <vector>

namespace talvick::core {

// What tests add to the HTTP client's rules.
struct TestRouting {
  // PEM certificates trusted besides the system's (the test run's own CA).
  std::string extra_ca_pem;
  // Host names whose connections go to 127.0.0.1 on the given port, for hosts derived at run
  // time (a Jira site). The TLS name checks still use the host name.
  std::map<std::string, std::uint16_t, std::less<>> loopback_ports;
  // Loopback addresses other than 127.0.0.1 that count as the public web, so that a whole
  // program's test sites can be discovered.
  std::set<std::string, std::less<>> public_addresses;

  [[nodiscard]] bool empty() const {
    return extra_ca_pem.empty() && loopback_ports.empty() && public_addresses.empty();
  }
};

// The update server of this build (a build setting, TALVICK_UPDATE_HOST): its origin, or ""
// for a build without one.
[[nodiscard]] std::string built_in_update_origin();

struct Endpoints {
  // Google
  std::string google_accounts = "https://accounts.google.com";
  std::string google_oauth2 = "https://oauth2.googleapis.com";
  std::string google_openid = "https://openidconnect.googleapis.com";
  std::string google_apis = "https://www.googleapis.com";
  std::string gmail_api = "https://gmail.googleapis.com";
  std::string google_sheets = "https://sheets.googleapis.com";
  std::string google_docs = "https://docs.googleapis.com";
  // The web views that links in Gmail, Drive and Docs records open.
  std::string gmail_web = "https://mail.google.com";
  std::string google_drive_web = "https://drive.google.com";
  std::string google_docs_web = "https://docs.google.com";
  std::string google_resource_manager = "https://cloudresourcemanager.googleapis.com";
  std::string google_logging = "https://logging.googleapis.com";
  std::string google_monitoring = "https://monitoring.googleapis.com";
  std::string google_compute = "https://compute.googleapis.com";
  std::string google_run = "https://run.googleapis.com";
  std::string google_container = "https://container.googleapis.com";
  std::string google_artifact_registry = "https://artifactregistry.googleapis.com";
  std::string google_cloud_console = "https://console.cloud.google.com";
  std::string google_developers_console = "https://console.developers.google.com";
  std::string google_account_permissions = "https://myaccount.google.com";
  // The domain every Google OAuth client id ends with.
  std::string google_client_id_suffix = ".apps.googleusercontent.com";

  // The cloud AI sign-ins and key pages: the ChatGPT sign-in service, and the pages where users
  // create API keys. Google's sign-in uses google_accounts and google_oauth2; OpenRouter's sign-in
  // page and key endpoint are on openrouter_api.
  std::string chatgpt_auth = "https://auth.openai.com";
  std::string anthropic_console = "https://console.anthropic.com";
  std::string openai_platform = "https://platform.openai.com";
  std::string google_ai_studio = "https://aistudio.google.com";

  // Microsoft
  std::string microsoft_login = "https://login.microsoftonline.com";
  std::string microsoft_graph = "https://graph.microsoft.com";
  std::string azure_management = "https://management.azure.com";
  std::string azure_log_analytics = "https://api.loganalytics.azure.com";
  std::string azure_log_analytics_resource = "https://api.loganalytics.io";
  std::string azure_portal = "https://portal.azure.com";
  std::string microsoft_entra = "https://entra.microsoft.com";
  // Azure Container Registry: the registries' host suffix, and the resource of their tokens.
  std::string azure_container_registry_suffix = ".azurecr.io";
  std::string azure_container_registry = "https://containerregistry.azure.net";
  std::string microsoft_account = "https://account.live.com";
  std::string microsoft_myapps = "https://myapps.microsoft.com";
  // Outlook on the web: the Microsoft 365 host, its older office365 name and Outlook.com's, where
  // Graph's message links open.
  std::string outlook_web = "https://outlook.office.com";
  std::string outlook_web_office365 = "https://outlook.office365.com";
  std::string outlook_web_live = "https://outlook.live.com";
  // OneDrive downloads are answered with a redirect to one of these domains.
  std::vector<std::string> onedrive_download_suffixes{".sharepoint.com", ".sharepoint-df.com",
                                                      ".1drv.com", ".onedrive.com",
                                                      ".livefilestore.com"};

  // The cloud AI providers' API bases
  std::string anthropic_api = "https://api.anthropic.com";
  std::string openai_api = "https://api.openai.com";
  std::string gemini_api = "https://generativelanguage.googleapis.com";
  std::string openrouter_api = "https://openrouter.ai";

  // The other services
  std::string asana = "https://app.asana.com";
  std::string slack_api = "https://slack.com";
  std::string slack_files = "https://files.slack.com";
  std::string slack_apps = "https://api.slack.com";
  std::string telegram_api = "https://api.telegram.org";
  std::string telegram_link = "https://t.me";
  std::string discord_api = "https://discord.com";
  std::string discord_cdn = "https://cdn.discordapp.com";
  std::string github_api = "https://api.github.com";
  std::string github_web = "https://github.com";
  std::string notion_api = "https://api.notion.com";
  std::string notion_web = "https://www.notion.so";
  std::string todoist_api = "https://api.todoist.com";
  std::string todoist_web = "https://app.todoist.com";
  std::string trello_api = "https://api.trello.com";
  std::string trello_web = "https://trello.com";
  std::string instagram_graph = "https://graph.instagram.com";
  std::string instagram_web = "https://www.instagram.com";
  std::string facebook_graph = "https://graph.facebook.com";
  std::string meta_developers = "https://developers.facebook.com";
  std::string meta_business = "https://business.facebook.com";
  std::string x_web = "https://x.com";
  std::string x_api = "https://api.x.com";
  std::string x_developer = "https://console.x.com";
  std::string aws_console = "https://console.aws.amazon.com";
  // AWS: the STS endpoint of us-east-1, and the IAM Identity Center access portal and OIDC
  // endpoints, where "{region}" stands for the sign-in's region.
  std::string aws_sts = "https://sts.us-east-1.amazonaws.com";
  std::string aws_sso_portal = "https://portal.sso.{region}.amazonaws.com";
  std::string aws_sso_oidc = "https://oidc.{region}.amazonaws.com";
  std::string dockerhub_api = "https://hub.docker.com";
  std::string dockerhub_web = "https://app.docker.com";
  std::string atlassian_account = "https://id.atlassian.com";
  std::string atlassian_api = "https://api.atlassian.com";
  // The domain every Jira Cloud site's host ends with (a domain, not an origin).
  std::string jira_cloud_domain = "atlassian.net";
  // The stand-in host of a Jira account's site in its API base; requests swap in the real site.
  std::string jira_site_placeholder = "https://jira-site.invalid";
  std::string linear_api = "https://api.linear.app";
  std::string linear_web = "https://linear.app";
  std::string fastmail_api = "https://api.fastmail.com";
  std::string fastmail_content = "https://www.fastmailusercontent.com";
  std::string fastmail_web = "https://app.fastmail.com";
  std::string fastmail_developer = "https://www.fastmail.com";
  std::string talvick_web = "https://talvick.app";
  // Ollama's hosted web search (descriptions of programs the local model doesn't know).
  std::string ollama_web_search = "https://ollama.com";
  // The geo databases' provider, whose page the connection list's attribution opens.
  std::string dbip_web = "https://db-ip.com";
  // The update server: "" when this build has none (then nothing checks for updates).
  std::string talvick_updates = built_in_update_origin();

  TestRouting test;
};

// The table in force; cheap to call, safe from any thread.
[[nodiscard]] std::shared_ptr<const Endpoints> endpoints();

// Replaces the table for the rest of the run (tests, and the end-to-end build's start-up).
void set_endpoints(Endpoints table);

// Puts the built-in table back.
void reset_endpoints();

// Sets one address of a table by its member name ("slack_api"); false for an unknown name.
[[nodiscard]] bool set_endpoint(Endpoints& table, std::string_view name, std::string value);

}  // namespace talvick::core
