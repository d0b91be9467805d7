/*
 * Builds the JSON that describes each provider to the Accounts page. provider_list reads the
 * accounts, walks the catalog and calls provider_entry for each id; provider_entry joins the fixed
 * table entry with the user's own OAuth client from the store and with whether a built-in client
 * exists. The first entry that fails makes the whole list fail.
 */
#include "pipelines/auth/provider_list.h"

#include <algorithm>
#include <fmt/format.h>

#include "core/endpoints.h"
#include "pipelines/auth/accounts.h"
#include "pipelines/auth/mail_presets.h"

namespace talvick::pipelines::auth {

namespace {

using J = core::OrderedJson;

// Keeps the member in the object as null when there is no text, so an entry has the same members
// for each provider.
J text_or_null(const std::optional<std::string>& text) { return text ? J(*text) : J(); }

}  // namespace

// With the suffix removed, "123456-abc" gives "123456". An id without the suffix or the dash, or
// with anything but 1 to 20 digits before the dash, gives none.
std::optional<std::string> google_client_project(std::string_view client_id) {
  const std::string& suffix = core::endpoints()->google_client_id_suffix;
  if (!client_id.ends_with(suffix)) return std::nullopt;
  std::string_view head = client_id.substr(0, client_id.size() - suffix.size());
  const auto dash = head.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view digits = head.substr(0, dash);
  if (digits.empty() || digits.size() > 20 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return std::string(digits);
}

core::Result<J> provider_entry(AccountsContext& accounts, std::string_view id) {
  auto provider = accounts.providers ? accounts.providers(id) : nullptr;
  if (!provider) return core::fail(fmt::format("Unknown provider {}.", id));
  std::optional<OwnClient> own;
  {
    // The lock lives only in this block, so it is released before the built-in client is looked up
    // and the JSON is made.
    auto lock = TRY(store::lock_open_store(*accounts.store));
    own = TRY(read_oauth_client_row(*lock->db, provider->id));
  }
  const bool builtin = accounts.builtin && accounts.builtin(provider->id).has_value();
  // A stored client without its secret doesn't count where the provider requires one, though its
  // id is still reported below.
  const bool own_complete = own && (own->has_secret || !provider->secret_required);
  J source;
  // Google prefers the built-in client and the others prefer the user's own. With neither, the
  // source stays null.
  if (provider->id == "google") {
    if (builtin) source = "builtin";
    else if (own_complete) source = "own";
  } else if (own_complete) {
    source = "own";
  } else if (builtin) {
    source = "builtin";
  }

  J e = J::object();
  e["id"] = provider->id;
  e["name"] = provider->name;
  e["baseScopes"] = provider->base_scopes;
  e["loopbackPort"] = provider->loopback_port ? J(*provider->loopback_port) : J();
  e["redirect"] = provider->redirect == RedirectKind::Paste ? "paste" : "loopback";
  e["secretRequired"] = provider->secret_required;
  e["oauth"] = provider->oauth;
  if (const auto& t = provider->token_sign_in) {
    J o = J::object();
    o["createUrl"] = t->create_url;
    o["help"] = t->help;
    o["tokenLabel"] = t->token_label;
    o["keyLabel"] = text_or_null(t->key_label);
    o["siteLabel"] = text_or_null(t->site_label);
    e["tokenSignIn"] = std::move(o);
  } else {
    e["tokenSignIn"] = nullptr;
  }
  if (const auto& a = provider->app_tokens) {
    J o = J::object();
    o["appsUrl"] = a->apps_url;
    o["help"] = a->help;
    e["appTokens"] = std::move(o);
  } else {
    e["appTokens"] = nullptr;
  }
  if (const auto& b = provider->bot_token) {
    J o = J::object();
    o["createUrl"] = b->create_url;
    o["help"] = b->help;
    o["webhookHelp"] = text_or_null(b->webhook_help);
    e["botToken"] = std::move(o);
  } else {
    e["botToken"] = nullptr;
  }
  if (const auto& a = provider->aws) {
    J o = J::object();
    o["ssoHelp"] = a->sso_help;
    o["keysHelp"] = a->keys_help;
    o["keysUrl"] = a->keys_url;
    o["regions"] = a->regions;
    e["aws"] = std::move(o);
  } else {
    e["aws"] = nullptr;
  }
  e["consoleUrl"] = provider->console_url;
  e["permissionsUrl"] = provider->permissions_url;
  e["clientHelp"] = provider->client_help;
  e["mail"] = provider->id == "mail" ? mail_preset_list_json() : J();
  e["clientSource"] = std::move(source);
  e["ownClientId"] = own ? J(own->client_id) : J();
  e["ownClientProject"] =
      own && provider->id == "google" ? text_or_null(google_client_project(own->client_id)) : J();
  e["ownClientHasSecret"] = own && own->has_secret;
  e["builtinAvailable"] = builtin;
  return e;
}

core::Result<J> provider_list(AccountsContext& accounts) {
  auto listed = TRY(list_account_records(accounts));
  // Jira's entry is left out until an account uses it, so the accounts have to be read before the
  // loop.
  const bool jira = std::any_of(listed.begin(), listed.end(), [](const Account& a) { return a.provider == "jira"; });
  J out = J::array();
  for (const auto& provider : provider_catalog()) {
    if (provider.id == "jira" && !jira) continue;
    out.push_back(TRY(provider_entry(accounts, provider.id)));
  }
  return out;
}

}  // namespace talvick::pipelines::auth
