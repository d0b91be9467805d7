// The fixed table of the outside services an account can belong to: how each signs in, which API
// addresses requests on behalf of its accounts may reach and with which headers, how a pasted
// token is checked, and the console and permission pages the Accounts page links to. The hosts
// come from the endpoints table; the rest is data compiled into the program.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace talvick::pipelines::auth {

using TextPairs = std::vector<std::pair<std::string, std::string>>;

enum class RedirectKind { Loopback, Paste };

struct TokenSignIn {
  std::string check_url;  // may hold "{key}"; empty for Jira
  std::optional<std::string> refresh_url;
  TextPairs check_query;
  std::string create_url;
  std::string help;
  std::string token_label;
  std::optional<std::string> key_label;
  std::optional<std::string> site_label;
  friend bool operator==(const TokenSignIn&, const TokenSignIn&) = default;
};

struct AppTokens {
  std::string manifest_url;
  std::string apps_url;
  std::string help;
  friend bool operator==(const AppTokens&, const AppTokens&) = default;
};

struct BotToken {
  std::string create_url;
  std::string help;
  std::optional<std::string> webhook_help;
  friend bool operator==(const BotToken&, const BotToken&) = default;
};

struct AwsSignIn {
  std::vector<std::string> regions;
  std::string sso_help;
  std::string keys_help;
  std::string keys_url;
  friend bool operator==(const AwsSignIn&, const AwsSignIn&) = default;
};

struct Provider {
  std::string id;    // the key of an account's provider column and of a node type's provider
  std::string name;  // the name shown to the user ("Google", "Email (IMAP/SMTP)")
  std::string authorize_url;
  std::string token_url;
  std::string user_info_url;
  std::optional<std::string> revoke_url;
  std::vector<std::string> base_scopes;
  TextPairs authorize_params;
  TextPairs api_headers;
  std::vector<std::string> api_bases;
  TextPairs resource_scopes;  // (API base, scope of its own token)
  std::optional<TokenSignIn> token_sign_in;
  std::optional<AppTokens> app_tokens;
  std::optional<BotToken> bot_token;
  std::optional<AwsSignIn> aws;
  std::optional<std::string> drive_files_url;
  std::optional<std::string> base_override;
  std::string redirect_path;
  std::string loopback_host = "127.0.0.1";
  std::optional<std::uint16_t> loopback_port;
  RedirectKind redirect = RedirectKind::Paste;
  bool secret_required = false;
  bool oauth = false;
  bool revoke_sends_client = false;
  bool client_id_digits = false;
  bool client_id_guid = false;
  std::optional<std::string> client_id_suffix;
  std::string console_url;
  std::string permissions_url;
  std::string client_help;
  friend bool operator==(const Provider&, const Provider&) = default;
};

// "Talvick/{version}": the User-Agent of the services that want one.
[[nodiscard]] std::string product_user_agent();

// The twenty providers in table order, "google" first and "fastmail" last, built anew.
[[nodiscard]] std::vector<Provider> provider_catalog();

// The entry whose key equals `id` byte for byte (case counts, nothing trimmed), or none.
[[nodiscard]] std::optional<Provider> find_provider(std::string_view id);
// The same entry, not copied: it points into the table built from the endpoints table in use
// when it was looked up, and keeps that table alive; none when no entry has the key.
[[nodiscard]] std::shared_ptr<const Provider> held_provider(std::string_view id);

// The first resource-scope entry whose base begins the address: its scope.
[[nodiscard]] std::optional<std::string> resource_scope_for_address(const Provider& provider,
                                                                    std::string_view address);

}  // namespace talvick::pipelines::auth
