/*
 * Holds the table of providers: where each signs in, which addresses its API has, how a pasted
 * token is checked and what the Accounts page says about connecting it. build() joins hosts from
 * the endpoints table with paths written here, and add_help_texts() then fills in the longer
 * texts. current_catalog() runs the two in that order and keeps the result until the endpoints
 * table is replaced. The lookups at the end read that shared, constant table and differ in what
 * they hand out: a copy of everything, a copy of one provider, or a pointer that keeps the table
 * alive.
 */
#include "pipelines/auth/providers.h"

#include "core/endpoints.h"
#include "core/json.h"
#include "core/url.h"

#include <memory>
#include <mutex>

namespace talvick::pipelines::auth {

namespace {

// Goes into the check addresses of Instagram and WhatsApp, so a change here moves both. Their
// api_bases end at the host and carry no version.
constexpr std::string_view kGraphVersion = "v25.0";

// provider_entry copies this list unchanged into the "regions" member, so the order here is the
// order the Accounts page receives.
std::vector<std::string> aws_regions() {
  return {"us-east-1",      "us-east-2",      "us-west-1",      "us-west-2",      "af-south-1",
          "ap-east-1",      "ap-east-2",      "ap-south-1",     "ap-south-2",     "ap-southeast-1",
          "ap-southeast-2", "ap-southeast-3", "ap-southeast-4", "ap-southeast-5", "ap-southeast-7",
          "ap-northeast-1", "ap-northeast-2", "ap-northeast-3", "ca-central-1",   "ca-west-1",
          "eu-central-1",   "eu-central-2",   "eu-west-1",      "eu-west-2",      "eu-west-3",
          "eu-south-1",     "eu-south-2",     "eu-north-1",     "il-central-1",   "me-south-1",
          "me-central-1",   "mx-central-1",   "sa-east-1"};
}

// The manifest that creates the user's own Slack app with every setting filled in; members of
// every object in ascending order of their names (the sorted JSON type writes them so).
std::string slack_manifest() {
  // In nested braces, a list of pairs that each begin with a string becomes a JSON object, and a
  // plain list of strings becomes an array. slash_commands therefore asks for an array explicitly,
  // as it holds a single object. Events and scopes belong together: message.mpim is subscribed for
  // the user only, because mpim:history is among the user scopes and not among the bot's.
  core::Json manifest = {
      {"display_information",
       {{"description", "Your Talvick pipelines, running on your own computer."},
        {"long_description",
         "Talvick is a desktop app that runs automations on your computer. This app lets your own "
         "Talvick read the channels you invite it to, post and react for you when you approve it, "
         "and hear about new messages in real time through Socket Mode, without a public web "
         "address. Your messages stay between Slack and your computer."},
        {"name", "Talvick"}}},
      {"features",
       {{"app_home",
         {{"home_tab_enabled", false},
          {"messages_tab_enabled", true},
          {"messages_tab_read_only_enabled", false}}},
        {"bot_user", {{"always_online", false}, {"display_name", "talvick"}}},
        {"slash_commands",
         core::Json::array({{{"command", "/talvick"},
                             {"description", "Start a Talvick pipeline"},
                             {"should_escape", false},
                             {"usage_hint", "[what to do]"}}})}}},
      {"oauth_config",
       {{"scopes",
         {{"bot", {"channels:read", "groups:read", "channels:history", "groups:history",
                   "im:history", "chat:write", "reactions:read", "reactions:write", "files:write",
                   "users:read", "users:read.email", "commands"}},
          {"user", {"channels:history", "groups:history", "im:history", "mpim:history",
                    "reactions:read", "reactions:write", "chat:write", "files:write",
                    "users.profile:write"}}}}}},
      {"settings",
       {{"event_subscriptions",
         {{"bot_events", {"message.channels", "message.groups", "message.im", "reaction_added"}},
          {"user_events", {"message.channels", "message.groups", "message.im", "message.mpim",
                           "reaction_added"}}}},
        {"interactivity", {{"is_enabled", false}}},
        {"org_deploy_enabled", false},
        {"socket_mode_enabled", true},
        {"token_rotation_enabled", false}}},
  };
  // build() puts this text into the query of a link, so each setting added above makes that link
  // longer.
  return core::to_json_text(manifest);
}

// Shared by github and ghcr, which call the same API. GitHub refuses requests without a
// User-Agent, and the version header pins the form of its answers.
TextPairs github_headers() {
  return {{"Accept", "application/vnd.github+json"},
          {"X-GitHub-Api-Version", "2022-11-28"},
          {"User-Agent", product_user_agent()}};
}

// Fills the parts of a token sign-in that are known while the table is built. help stays empty
// until add_help_texts() runs, and a refresh address is set by the caller afterwards. The two
// optional labels stand for further input fields; left out, they reach the Accounts page as null.
TokenSignIn token(std::string check_url, TextPairs check_query, std::string create_url,
                  std::string token_label, std::optional<std::string> key_label = std::nullopt,
                  std::optional<std::string> site_label = std::nullopt) {
  TokenSignIn t;
  t.check_url = std::move(check_url);
  t.check_query = std::move(check_query);
  t.create_url = std::move(create_url);
  t.token_label = std::move(token_label);
  t.key_label = std::move(key_label);
  t.site_label = std::move(site_label);
  return t;
}

// Sets just the id and the name. Whatever a provider doesn't assign afterwards keeps the default
// of its type, which is how provider_entry comes to report a missing kind of sign-in as null.
Provider entry(std::string id, std::string name) {
  Provider p;
  p.id = std::move(id);
  p.name = std::move(name);
  return p;
}

// Sets the three fields that belong together for a browser sign-in. The path is also spelled out
// in the help texts of Microsoft, X and Fastmail, where users register it by hand, so both places
// have to change together.
void oauth(Provider& p, RedirectKind redirect) {
  p.oauth = true;
  p.redirect = redirect;
  p.redirect_path = "/oauth/callback";
}

// The order of the push_back calls is the order of the catalog, and so of the Accounts page's
// list. Strings are copied out of e, so the table doesn't depend on it afterwards. The reserve
// matches the present number of providers but is no limit; one more would merely cause a
// reallocation.
std::vector<Provider> build(const core::Endpoints& e) {
  std::vector<Provider> t;
  t.reserve(20);

  Provider google = entry("google", "Google");
  oauth(google, RedirectKind::Loopback);
  google.authorize_url = e.google_accounts + "/o/oauth2/v2/auth";
  google.token_url = e.google_oauth2 + "/token";
  google.user_info_url = e.google_openid + "/v1/userinfo";
  google.revoke_url = e.google_oauth2 + "/revoke";
  google.base_scopes = {"openid", "email", "profile"};
  // Google issues a refresh token only for offline access, and may leave it out on a repeated
  // sign-in unless consent is asked for again. select_account lets the user pick another account
  // than the one the browser is signed in to.
  google.authorize_params = {{"access_type", "offline"}, {"prompt", "select_account consent"}};
  // Walks pointers, so a host is copied only when its slash is added. The Drive address set below
  // is on the google_apis host and so already falls under one of these bases.
  for (const std::string* host :
       {&e.gmail_api, &e.google_apis, &e.google_sheets, &e.google_docs, &e.google_resource_manager,
        &e.google_logging, &e.google_monitoring, &e.google_compute, &e.google_run,
        &e.google_container, &e.google_artifact_registry})
    google.api_bases.push_back(*host + "/");
  google.drive_files_url = e.google_apis + "/drive/v3";
  // Makes provider_entry treat a stored Google client without a secret as incomplete, so it isn't
  // reported as the source of the sign-in.
  google.secret_required = true;
  // The same suffix that google_client_project() strips to find the project number.
  google.client_id_suffix = e.google_client_id_suffix;
  google.console_url = e.google_cloud_console + "/auth/clients";
  google.permissions_url = e.google_account_permissions + "/connections";
  t.push_back(std::move(google));

  Provider microsoft = entry("microsoft", "Microsoft");
  oauth(microsoft, RedirectKind::Loopback);
  microsoft.authorize_url = e.microsoft_login + "/common/oauth2/v2.0/authorize";
  microsoft.token_url = e.microsoft_login + "/common/oauth2/v2.0/token";
  microsoft.user_info_url = e.microsoft_graph + "/oidc/userinfo";
  // offline_access is what makes Microsoft return a refresh token; without it the sign-in would
  // end with the first access token.
  microsoft.base_scopes = {"openid", "profile", "email", "offline_access", "User.Read"};
  microsoft.authorize_params = {{"prompt", "select_account"}};
  microsoft.api_bases = {e.microsoft_graph + "/v1.0/", e.azure_management + "/",
                         e.azure_log_analytics + "/v1/"};
  // Microsoft issues an access token for one resource at a time, so the two Azure APIs need scopes
  // of their own. Each pair begins with the base as written in api_bases, which
  // resource_scope_for_address() compares with the start of an address. Graph has no pair and
  // yields none. For Log Analytics, the scope is built on a different endpoint from the one that
  // is called.
  microsoft.resource_scopes = {{e.azure_management + "/", e.azure_management + "/.default"},
                               {e.azure_log_analytics + "/v1/",
                                e.azure_log_analytics_resource + "/.default"}};
  microsoft.client_id_guid = true;
  microsoft.console_url =
      e.microsoft_entra + "/#view/Microsoft_AAD_RegisteredApps/ApplicationsListBlade";
  microsoft.permissions_url = e.microsoft_account + "/consent/Manage";
  t.push_back(std::move(microsoft));

  Provider asana = entry("asana", "Asana");
  // Paste, because Asana shows the user a code to copy back, as its help text explains, and
  // doesn't send the browser to a local address.
  oauth(asana, RedirectKind::Paste);
  asana.redirect_path = "/oauth/callback";
  asana.authorize_url = e.asana + "/-/oauth_authorize";
  asana.token_url = e.asana + "/-/oauth_token";
  asana.user_info_url = e.asana + "/api/1.0/openid_connect/userinfo";
  asana.revoke_url = e.asana + "/-/oauth_revoke";
  asana.base_scopes = {"openid", "email", "profile", "workspaces:read", "projects:read"};
  asana.api_bases = {e.asana + "/api/1.0/"};
  // Asana takes a pasted token as well as a browser sign-in. The check has to name the photo
  // field, since Asana's API returns optional fields only when asked; read_profile prefers that
  // 128-pixel picture to the 60-pixel one.
  asana.token_sign_in = token(e.asana + "/api/1.0/users/me",
                              {{"opt_fields", "name,email,photo.image_128x128"}},
                              e.asana + "/0/my-apps", "Personal access token");
  asana.secret_required = true;
  asana.revoke_sends_client = true;
  asana.client_id_digits = true;
  asana.console_url = e.asana + "/0/my-apps";
  // Copies the string assigned just above, so console_url has to be set first. The same goes for
  // the other providers whose two addresses are equal.
  asana.permissions_url = asana.console_url;
  t.push_back(std::move(asana));

  Provider slack = entry("slack", "Slack");
  slack.api_bases = {e.slack_api + "/api/", e.slack_files + "/"};
  AppTokens app;
  app.apps_url = e.slack_apps + "/apps";
  // Opens Slack's page for a new app with the manifest already filled in. The JSON is full of
  // quotes, braces and spaces, so it has to be encoded before it can be part of a query.
  app.manifest_url = e.slack_apps + "/apps?" +
                     core::form_urlencode({{"new_app", "1"}, {"manifest_json", slack_manifest()}});
  slack.app_tokens = std::move(app);
  slack.console_url = e.slack_apps + "/apps";
  slack.permissions_url = slack.console_url;
  t.push_back(std::move(slack));

  Provider telegram = entry("telegram", "Telegram");
  telegram.api_bases = {e.telegram_api + "/"};
  // The empty string is the help text, which add_help_texts() fills in. Without a webhook text,
  // provider_entry reports webhookHelp as null.
  telegram.bot_token = BotToken{e.telegram_link + "/BotFather", "", std::nullopt};
  telegram.console_url = e.telegram_link + "/BotFather";
  telegram.permissions_url = telegram.console_url;
  t.push_back(std::move(telegram));

  Provider discord = entry("discord", "Discord");
  discord.api_bases = {e.discord_api + "/api/v10/"};
  // The webhook text is given here, while the empty help before it is filled in by
  // add_help_texts(), which leaves the webhook text alone.
  discord.bot_token = BotToken{
      e.discord_api + "/developers/applications", "",
      "Only want to post in one channel? In Discord, open the channel's settings → Integrations → "
      "Webhooks → New Webhook, copy its URL and paste it here. No bot is needed, but a webhook "
      "can only post."};
  discord.console_url = e.discord_api + "/developers/applications";
  discord.permissions_url = discord.console_url;
  t.push_back(std::move(discord));

  Provider github = entry("github", "GitHub");
  github.api_bases = {e.github_api + "/"};
  github.api_headers = github_headers();
  github.token_sign_in = token(e.github_api + "/user", {},
                               e.github_web + "/settings/personal-access-tokens/new",
                               "Fine-grained personal access token");
  github.console_url = e.github_web + "/settings/personal-access-tokens/new";
  github.permissions_url = e.github_web + "/settings/personal-access-tokens";
  t.push_back(std::move(github));

  Provider notion = entry("notion", "Notion");
  notion.api_bases = {e.notion_api + "/v1/"};
  // Notion's API requires this header on requests, and its value decides the form of the answers.
  notion.api_headers = {{"Notion-Version", "2025-09-03"}};
  notion.token_sign_in = token(e.notion_api + "/v1/users/me", {}, e.notion_web + "/developers/tokens",
                               "Personal access token");
  notion.console_url = e.notion_web + "/developers/tokens";
  notion.permissions_url = notion.console_url;
  t.push_back(std::move(notion));

  Provider todoist = entry("todoist", "Todoist");
  todoist.api_bases = {e.todoist_api + "/api/v1/"};
  todoist.token_sign_in = token(e.todoist_api + "/api/v1/user", {},
                                e.todoist_web + "/app/settings/integrations/developer", "API token");
  todoist.console_url = e.todoist_web + "/app/settings/integrations/developer";
  todoist.permissions_url = todoist.console_url;
  t.push_back(std::move(todoist));

  Provider trello = entry("trello", "Trello");
  trello.api_bases = {e.trello_api + "/1/"};
  // The extra label asks for the API key, as Trello needs the key together with the token. The
  // fields named in the query are the ones the profile is made from; a field dropped here would be
  // missing from the answer.
  trello.token_sign_in = token(e.trello_api + "/1/members/me",
                               {{"fields", "id,fullName,username,email,avatarUrl"}},
                               e.trello_web + "/power-ups/admin", "Token", "API key");
  trello.console_url = e.trello_web + "/power-ups/admin";
  trello.permissions_url = e.trello_web + "/my/account";
  t.push_back(std::move(trello));

  Provider instagram = entry("instagram", "Instagram");
  instagram.api_bases = {e.instagram_graph + "/"};
  instagram.token_sign_in =
      token(e.instagram_graph + "/" + std::string(kGraphVersion) + "/me",
            {{"fields", "user_id,username,name,account_type,profile_picture_url"}},
            e.meta_developers + "/apps/", "Instagram access token");
  // Set after token() because that has no parameter for it. Instagram's tokens expire, as the help
  // text says, and this is the address that renews them.
  instagram.token_sign_in->refresh_url = e.instagram_graph + "/refresh_access_token";
  instagram.console_url = e.meta_developers + "/apps/";
  instagram.permissions_url = e.instagram_web + "/accounts/manage_access/";
  t.push_back(std::move(instagram));

  Provider whatsapp = entry("whatsapp", "WhatsApp");
  whatsapp.api_bases = {e.facebook_graph + "/"};
  // {key} stays as written in the table. It stands for the value of the key field, labelled "Phone
  // number ID" here, so the address is complete only once the user has entered one.
  whatsapp.token_sign_in = token(e.facebook_graph + "/" + std::string(kGraphVersion) + "/{key}",
                                 {{"fields", "id,display_phone_number,verified_name"}},
                                 e.meta_developers + "/apps/", "System user access token",
                                 "Phone number ID");
  whatsapp.console_url = e.meta_developers + "/apps/";
  whatsapp.permissions_url = e.meta_business + "/latest/settings/system_users";
  t.push_back(std::move(whatsapp));

  Provider x = entry("x", "X");
  oauth(x, RedirectKind::Loopback);
  // A fixed port, because X accepts only a callback that was registered exactly. Users register it
  // from the help text, which spells the number out, so a change has to be made in both places and
  // breaks the apps already registered.
  x.loopback_port = 47823;
  x.authorize_url = e.x_web + "/i/oauth2/authorize";
  x.token_url = e.x_api + "/2/oauth2/token";
  // The picture has to be asked for in the query; read_profile takes it from profile_image_url.
  x.user_info_url = e.x_api + "/2/users/me?user.fields=profile_image_url";
  x.revoke_url = e.x_api + "/2/oauth2/revoke";
  x.base_scopes = {"tweet.read", "users.read", "offline.access"};
  x.api_bases = {e.x_api + "/2/"};
  x.api_headers = {{"User-Agent", product_user_agent()}};
  x.revoke_sends_client = true;
  x.console_url = e.x_developer + "/";
  x.permissions_url = e.x_web + "/settings/connected_apps";
  t.push_back(std::move(x));

  Provider aws = entry("aws", "AWS");
  // Sets the redirect without calling oauth(), so the entry isn't marked as an OAuth provider. Its
  // sign-in is described by the aws part, whose two empty strings are the help texts filled in
  // later.
  aws.redirect = RedirectKind::Loopback;
  aws.aws = AwsSignIn{aws_regions(), "", "", e.aws_console + "/iam/home#/users"};
  aws.console_url = e.aws_console + "/singlesignon/home";
  aws.permissions_url = e.aws_console + "/iam/home#/security_credentials";
  t.push_back(std::move(aws));

  Provider dockerhub = entry("dockerhub", "Docker Hub");
  dockerhub.api_bases = {e.dockerhub_api + "/v2/"};
  dockerhub.api_headers = {{"User-Agent", product_user_agent()}};
  // The check goes to Docker Hub's token address, which takes the username along with the token,
  // hence the second label.
  dockerhub.token_sign_in = token(e.dockerhub_api + "/v2/auth/token", {},
                                  e.dockerhub_web + "/settings/personal-access-tokens",
                                  "Personal access token", "Docker username");
  dockerhub.console_url = e.dockerhub_web + "/settings/personal-access-tokens";
  dockerhub.permissions_url = dockerhub.console_url;
  t.push_back(std::move(dockerhub));

  Provider ghcr = entry("ghcr", "GitHub Container Registry");
  // A narrower reach than github's, which covers the whole API host. The first base has no closing
  // slash because /user is itself an address that gets asked: the token check below uses it.
  ghcr.api_bases = {e.github_api + "/user", e.github_api + "/orgs/"};
  ghcr.api_headers = github_headers();
  // The query selects the scope and fills in the token's name on GitHub's page. Its space is
  // already written as %20, so the text must not be encoded again.
  const std::string ghcr_create =
      e.github_web + "/settings/tokens/new?scopes=read:packages&description=Talvick%20packages";
  ghcr.token_sign_in = token(e.github_api + "/user", {}, ghcr_create,
                             "Classic token with only read:packages");
  ghcr.console_url = ghcr_create;
  ghcr.permissions_url = e.github_web + "/settings/tokens";
  t.push_back(std::move(ghcr));

  // Part of the table even while provider_list() hides it for want of a Jira account, so a lookup
  // by id still finds it.
  Provider jira = entry("jira", "Jira");
  // Each Jira customer has a site of their own, so a placeholder stands where the other providers
  // have a fixed host.
  jira.api_bases = {e.jira_site_placeholder + "/"};
  jira.api_headers = {{"Accept", "application/json"}, {"User-Agent", product_user_agent()}};
  // The check address is empty because it depends on the site, which the last label asks the user
  // for.
  jira.token_sign_in = token("", {}, e.atlassian_account + "/manage-profile/security/api-tokens",
                             "API token", "Email", "Jira site");
  jira.console_url = e.atlassian_account + "/manage-profile/security/api-tokens";
  jira.permissions_url = jira.console_url;
  t.push_back(std::move(jira));

  Provider linear = entry("linear", "Linear");
  // GraphQL has a single address, so the check below uses the same one as the other calls, and the
  // address doesn't tell what is being asked.
  linear.api_bases = {e.linear_api + "/graphql"};
  linear.api_headers = {{"User-Agent", product_user_agent()}};
  linear.token_sign_in = token(e.linear_api + "/graphql", {},
                               e.linear_web + "/settings/account/security", "Personal API key");
  linear.console_url = e.linear_web + "/settings/account/security";
  linear.permissions_url = linear.console_url;
  t.push_back(std::move(linear));

  // Nothing but an id and a name: the servers depend on the mailbox, so there is no fixed address
  // to list. provider_entry recognises the id and adds the mail presets.
  t.push_back(entry("mail", "Email (IMAP/SMTP)"));

  Provider fastmail = entry("fastmail", "Fastmail");
  oauth(fastmail, RedirectKind::Loopback);
  fastmail.authorize_url = e.fastmail_api + "/oauth/authorize";
  fastmail.token_url = e.fastmail_api + "/oauth/refresh";
  fastmail.user_info_url = e.fastmail_api + "/jmap/session";
  fastmail.revoke_url = e.fastmail_api + "/oauth/revoke";
  fastmail.base_scopes = {"urn:ietf:params:jmap:core"};
  fastmail.api_bases = {e.fastmail_api + "/jmap/", e.fastmail_content + "/jmap/"};
  // The session address serves both ways of signing in: here it checks a pasted token, and above
  // it is the profile address of the browser sign-in. read_profile takes the subject from the
  // session's mail account, or from its core account if there is none.
  fastmail.token_sign_in = token(e.fastmail_api + "/jmap/session", {},
                                 e.fastmail_web + "/settings/security", "API token");
  fastmail.revoke_sends_client = true;
  fastmail.console_url = e.fastmail_developer + "/dev/";
  fastmail.permissions_url = e.fastmail_web + "/settings/security/apps";
  t.push_back(std::move(fastmail));
  return t;
}


// What the Accounts page says about connecting each kind of account.
void add_help_texts(std::vector<Provider>& table, const core::Endpoints& e) {
  // Matches by id and changes the entries in place. A provider without a branch here keeps empty
  // texts and raises no error, as mail does, so a new provider needs its own branch.
  for (Provider& p : table) {
    // Points into the entry, or is null when it has no token sign-in, which is why the branches
    // test it before writing. The pointer stays valid because the table isn't resized in this
    // loop.
    std::string* token = p.token_sign_in ? &p.token_sign_in->help : nullptr;
    if (p.id == "google") {
      // The first sentence agrees with provider_entry, which names the built-in client as Google's
      // source even when the user has stored one.
      p.client_help =
          "Only reading Gmail goes through your own client. In Google Cloud Console, create a project, "
          "set up its OAuth consent screen, turn on the Gmail API, then create an OAuth client of type "
          "“Desktop app” and paste its client ID and secret here.";
    } else if (p.id == "microsoft") {
      p.client_help =
          "Optional, for organisations that only allow their own apps. In the Microsoft Entra admin center, "
          "register a new app named Talvick with the account type that fits, and add the platform “Mobile "
          "and desktop applications”. In the app's manifest, add the reply address http://127.0.0.1 with "
          "the path /oauth/callback and the type InstalledClient to replyUrlsWithType (the portal's own "
          "field doesn't take that address). No client secret is needed. For Azure monitoring, add the "
          "delegated permissions Azure Service Management user_impersonation and Log Analytics API "
          "Data.Read. Then paste the Application (client) ID here.";
    } else if (p.id == "asana") {
      // The out-of-band address in this text goes with RedirectKind::Paste in build(). The scopes
      // to register include the base scopes set there, and further ones for tasks, stories and
      // attachments.
      p.client_help =
          "Optional, for narrower access than a token. Create an app in Asana's developer console with the "
          "redirect URL urn:ietf:wg:oauth:2.0:oob and the scopes openid, email, profile, workspaces:read, "
          "projects:read, tasks:read, tasks:write, stories:read, stories:write and attachments:write, then "
          "paste its client ID and secret. When you sign in, Asana shows a code to paste back here.";
      if (token)
        *token = "Create a personal access token named “Talvick” in My apps. It acts as you in every "
                 "workspace you can see, until you delete it there.";
    } else if (p.id == "slack" && p.app_tokens) {
      // The manifest covers the app's settings but can't create tokens, so the text leads through
      // three of them. The name in /invite is the bot's display_name from the manifest; renaming
      // one means renaming the other.
      p.app_tokens->help =
          "The app is your own, so messages go only between Slack and this computer. 1. Click “Create the "
          "Talvick app in Slack”, pick the workspace and create it. 2. Under Install App, install it and "
          "copy the Bot User OAuth Token (it begins with xoxb-) and the User OAuth Token (it begins with "
          "xoxp-). 3. Under Basic Information → App-Level Tokens, generate a token with the "
          "connections:write scope (it begins with xapp-). Paste all three, then invite the app to a "
          "channel with /invite @talvick.";
    } else if (p.id == "telegram" && p.bot_token) {
      p.bot_token->help =
          "1. Click “Open @BotFather”, send /newbot, and pick a name and a username ending in “bot”. 2. "
          "Paste the token it gives you (the bot's number, a colon and a long run of letters and digits, "
          "like 123456789:AAE…). 3. Click “Link my phone” so Talvick knows which chat is yours.";
    } else if (p.id == "discord" && p.bot_token) {
      p.bot_token->help =
          "For triggers, direct messages and reactions: 1. Click “Open the Developer Portal” and make a "
          "New Application named Talvick. 2. Under Bot, click Reset Token and copy it; switch on Message "
          "Content Intent. 3. Paste the token here, then use “Add the bot to a server” on the account's card.";
    } else if (p.id == "github" && token) {
      *token = "Make a fine-grained token named Talvick and choose its repositories. Repository "
               "permissions: Issues and Pull requests read and write, Contents read (for pushes and releases).";
    } else if (p.id == "notion" && token) {
      *token = "In the developer portal, Personal access tokens → New token named Talvick, with the Notion "
               "API capability, your workspace and a lifetime (up to a year). It acts as you. On Notion's "
               "Free plan only workspace owners can make one.";
    } else if (p.id == "todoist" && token) {
      *token = "Settings → Integrations → Developer: copy the API token. It works until a new one is issued.";
    } else if (p.id == "trello" && token) {
      *token = "Trello gives API keys to Power-Ups. 1. Create a Power-Up named Talvick (for its iframe "
               "connector URL, use " + e.talvick_web + "). 2. On the Power-Up's API key tab (not OAuth 2.0), "
               "generate a new API key and copy it (32 characters, 0–9 and a–f; not the Secret) into API "
               "key. 3. Click “Get a token” under the API key field, allow Talvick, and paste the token "
               "Trello shows into Token.";
    } else if (p.id == "instagram" && token) {
      *token = "Professional (Business or Creator) accounts only. At Meta for Developers, create an app "
               "named Talvick with the use case “Manage messaging and content on Instagram” (register as a "
               "developer first if Meta says the link is broken). In API setup with Instagram business "
               "login, add the account, click Generate token and paste it here. It lasts 60 days, and "
               "Talvick renews it every day while it runs. Your own accounts need no App Review.";
    } else if (p.id == "whatsapp" && token) {
      *token = "Business numbers only; register as a developer if Meta asks. 1. Create an app with the use "
               "case “Connect with customers through WhatsApp”, open WhatsApp → API setup, add a phone "
               "number (or the free test number) and copy its Phone number ID. 2. In Meta Business "
               "settings → System users, add one, assign it the app and the WhatsApp account, and "
               "generate a token with whatsapp_business_messaging and whatsapp_business_management that "
               "never expires. Paste it here.";
    } else if (p.id == "x") {
      // The callback is written out in full and isn't built from loopback_port and redirect_path,
      // so nothing but care keeps the three in step.
      p.client_help =
          "X charges per API request, from credits in your own X developer account, so Talvick signs in "
          "through your app. 1. Create an app and buy a few dollars of credits (a mention costs $0.001, a "
          "post $0.015). 2. In User authentication settings choose OAuth 2.0, the app type “Native App”, "
          "the permissions Read and write, and exactly this callback: http://127.0.0.1:47823/oauth/callback. "
          "3. Paste the OAuth 2.0 Client ID from Keys and tokens here; no client secret.";
    } else if (p.id == "aws" && p.aws) {
      // The two texts belong to two ways in: this one to the portal sign-in with short-lived keys,
      // the next to a lasting access key.
      p.aws->sso_help =
          "Recommended: paste your AWS access portal URL and choose its region, approve the code Talvick "
          "shows in your browser, then choose the account and role. No long-lived key is kept: Talvick "
          "gets the role's keys for an hour at a time. Choose a read-only role (ReadOnlyAccess or "
          "ViewOnlyAccess). The sign-in lasts as long as your organisation sets (8 hours by default, up "
          "to 90 days); more roles of the same portal share it, and Talvick tells you when to sign in again.";
      p.aws->keys_help =
          "Without IAM Identity Center: create an IAM user for Talvick, attach the read-only policy shown "
          "below, create an access key (Application running outside AWS) and paste its key ID and secret. "
          "Never use the root user's keys.";
    } else if (p.id == "dockerhub" && token) {
      *token = "Account settings → Personal access tokens → Generate new token named Talvick, with the "
               "permission Read-only (or Public repo read-only). Paste it with your Docker username; an "
               "organization access token with the organization's name works too. Public repositories "
               "need no account.";
    } else if (p.id == "ghcr" && token) {
      *token = "The packages API only takes classic tokens: generate a classic token with only "
               "read:packages (the link does that). Talvick refuses tokens that could do more than read packages.";
    } else if (p.id == "jira" && token) {
      *token = "Atlassian account → Security → API tokens: “Create API token with scopes” (or “Create API "
               "token”) named Talvick, for up to a year, with the scopes read:jira-user, read:jira-work and "
               "write:jira-work. Paste your Jira site's address (or any issue link), your sign-in e-mail and "
               "the token. It is sent only to that site. Jira Cloud only.";
    } else if (p.id == "linear" && token) {
      *token = "Settings → Account → Security & access: a personal API key named Talvick. Read and Create "
               "comments are enough (or Full access); you can limit it to teams.";
    } else if (p.id == "fastmail") {
      // Only the token's text depends on the pointer; the client's text below is set in either
      // case.
      if (token)
        *token = "Settings → Privacy & Security → Manage API tokens → New API token named Talvick. Tick Email "
                 "(and Email submission to send; turn Read-only off to change or send). Both need a paid "
                 "plan: trial and Basic plans have no API tokens.";
      p.client_help =
          "Fastmail registers each app's OAuth client by hand. Without a Fastmail client, use an API token "
          "or add Fastmail as an email account with an app password: all three reach the same mailbox. An "
          "organisation with its own client (loopback redirect path /oauth/callback, scopes "
          "urn:ietf:params:jmap:core, urn:ietf:params:jmap:mail and urn:ietf:params:jmap:submission) can "
          "paste its client ID here.";
    }
  }
}

}  // namespace

// Gives for example "Talvick/1.2.3" when TALVICK_VERSION is "1.2.3". It sits between two unnamed
// namespaces so that it has external linkage, unlike the helpers around it.
std::string product_user_agent() { return std::string("Talvick/") + TALVICK_VERSION; }

namespace {

// The table built from one endpoints table, kept while that table is the current one: every
// account request looks its provider up, and building all twenty (the Slack manifest among them)
// costs far more than the request's own work. Keeping the table itself alive means a new table
// can never reuse its address.
struct BuiltCatalog {
  // Compared by pointer, not by content, so a new endpoints table with equal values still causes a
  // rebuild.
  std::shared_ptr<const core::Endpoints> from;
  // Constant and shared: a caller that holds it can go on reading after a newer table has taken
  // its place here.
  std::shared_ptr<const std::vector<Provider>> table;
};

// Returns the kept table if it was built from the current endpoints, and otherwise builds, stores
// and returns a new one.
std::shared_ptr<const std::vector<Provider>> current_catalog() {
  static std::mutex m;
  static BuiltCatalog kept;
  // Fetched once, so the comparison, the build and the stored pointer all concern the same
  // endpoints table, even if another one is installed meanwhile.
  auto e = core::endpoints();
  {
    // Held just for the comparison, and the build runs without it, so readers don't wait. Two
    // threads may then build at once; each returns its own result and the last to finish is kept.
    // If that one came from an older endpoints table, the next call sees the mismatch and builds
    // again.
    std::lock_guard lock(m);
    if (kept.from == e) return kept.table;
  }
  auto table = build(*e);
  add_help_texts(table, *e);
  auto made = std::make_shared<const std::vector<Provider>>(std::move(table));
  std::lock_guard lock(m);
  // made is copied, not moved, because it is also the return value; e isn't used again and can be
  // moved.
  kept = {std::move(e), made};
  return made;
}

}  // namespace

// Copies the whole table, help texts included. To look up a single provider, find_provider()
// copies just that one and held_provider() copies none.
std::vector<Provider> provider_catalog() { return *current_catalog(); }

std::optional<Provider> find_provider(std::string_view id) {
  // Holding the pointer in a local keeps the entries alive during the loop, even if another thread
  // replaces the kept table. What is returned is a copy, which the caller may change freely.
  const auto table = current_catalog();
  for (const auto& provider : *table)
    if (provider.id == id) return provider;
  return std::nullopt;
}

// The returned pointer aims at one entry but shares ownership of the whole table, so nothing is
// copied and the entry outlives a replacement of the catalog. An unknown id gives null, which
// callers have to test for.
std::shared_ptr<const Provider> held_provider(std::string_view id) {
  auto table = current_catalog();
  for (const auto& provider : *table)
    if (provider.id == id) return std::shared_ptr<const Provider>(std::move(table), &provider);
  return nullptr;
}

std::optional<std::string> resource_scope_for_address(const Provider& provider,
                                                      std::string_view address) {
  for (const auto& [base, scope] : provider.resource_scopes)
    if (address.starts_with(base)) return scope;
  return std::nullopt;
}

}  // namespace talvick::pipelines::auth
