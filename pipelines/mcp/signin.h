// Signing in to remote MCP servers with OAuth: finding the server's sign-in server (protected
// resource metadata, then the sign-in server's own metadata, every address checked), the browser
// sign-in with PKCE and a loopback redirect, and the access token of a connection, renewed with
// the refresh token when it ends within a minute.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/asio.h"
#include "core/oauth.h"
#include "core/url.h"
#include "pipelines/mcp/http_clients.h"
#include "pipelines/mcp/manager.h"
#include "pipelines/mcp/records.h"

namespace talvick::pipelines::mcp {



template <class T>
using Sentence = std::expected<T, std::string>;

inline constexpr std::string_view kProbeVersion = "2026-07-28";
inline constexpr std::size_t kMetadataCap = 262'144;
inline constexpr std::chrono::milliseconds kMetadataLimit{20'000};
inline constexpr std::chrono::milliseconds kRegistrationLimit{20'000};
inline constexpr std::int64_t kRenewMarginMs = 60'000;

struct SignInTarget {
  bool local = false;
  McpHttp client;
  std::string resource;
  std::optional<std::string> scope;
  std::string issuer;
  Json metadata;
  core::Url authorization_endpoint;
  std::string token_endpoint;
};

// Exactly "localhost", "127.0.0.1" and "[::1]".
[[nodiscard]] bool is_signin_loopback_host(std::string_view host);
// The parameters of a "www-authenticate" value, names in lower case.
[[nodiscard]] std::map<std::string, std::string> parse_bearer_challenge(std::string_view value);
// The parser's form without fragment or trailing "/" (the text itself when it isn't an address).
[[nodiscard]] std::string comparable_url(std::string_view text);
// The path-specific metadata address (when there is a path), then the one at the origin.
[[nodiscard]] std::vector<std::string> well_known_urls(const core::Url& url, std::string_view suffix);
// https anywhere (not to loopback unless allowed), http only to loopback when allowed.
[[nodiscard]] Sentence<core::Url> check_mcp_signin_url(std::string_view text, bool local_allowed);
asio::awaitable<Sentence<Json>> fetch_metadata(McpHttp& client, std::string url);
asio::awaitable<Sentence<SignInTarget>> discover_mcp_sign_in(std::shared_ptr<core::HttpClient> http,
                                                             std::string url);

// How the token endpoint learns which client asks: "none" (the client id in the form),
// "client_secret_basic" (HTTP Basic with the id and secret) or "client_secret_post" (both in the
// form). A client registered with a secret uses the method its registration answer names, else
// the one the sign-in server's metadata offers (Basic first, as OAuth's default).
struct ClientAuth {
  std::string client_id;
  std::string secret;  // empty for a public client
  std::string method = "none";
};
// The method for a client with `secret`, from the registration answer (none without one) and
// the sign-in server's metadata.
[[nodiscard]] std::string token_auth_method(const std::string& secret, const Json* registration,
                                            const Json& metadata);
// Adds the client's proof to a token request's form; the Basic header it needs, when it needs one.
[[nodiscard]] core::HttpHeaders add_client_auth(const ClientAuth& client, core::FormPairs& form);

// The stored sign-in of one server (keychain entry oauth_entry(id)). A client registered with a
// secret keeps it here too ("clientSecret", "tokenEndpointAuthMethod"), for its renewals.
struct StoredSignIn {
  std::string issuer;
  std::string token_endpoint;
  std::string client_id;
  std::string resource;
  core::OAuthCredential credential;
  std::string client_secret;
  std::string auth_method = "none";
};
[[nodiscard]] std::string stored_sign_in_text(const StoredSignIn& stored);
[[nodiscard]] std::optional<StoredSignIn> parse_stored_sign_in(std::string_view text);

// The access token a new connection sends, renewed first when it ends within a minute.
asio::awaitable<McpResult<std::string>> mcp_oauth_token(McpManager& manager, const Server& server);

// The whole browser sign-in; nothing on success, else the sentence for the user.
asio::awaitable<Sentence<void>> mcp_oauth_sign_in(McpManager& manager, std::string id,
                                                  std::optional<std::string> client_id,
                                                  std::uint64_t start_ms);

}  // namespace talvick::pipelines::mcp
