/*
 * Gets short-lived tokens for Azure resources from an account's stored Microsoft sign-in, and uses
 * them to read from container registries. A registry read checks the address, derives a narrow
 * scope from its path, then asks for a registry token, which may in turn need a Microsoft token.
 * Each level looks in the token cache held by AccountsContext first, so a repeated read can skip
 * the sign-in steps. A 401 from the registry drops its cached tokens and walks the chain once
 * more. Callers find the registry host with is_acr_host and pass it on with the request.
 */
#include "pipelines/auth/azure.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "core/endpoints.h"
#include "core/http.h"
#include "core/oauth.h"
#include "core/text.h"
#include "core/url.h"
#include "pipelines/auth/answer_reading.h"
#include "pipelines/auth/credentials.h"
#include "pipelines/auth/requests.h"

namespace talvick::pipelines::auth {

namespace asio = core::asio;
using engine::ApiError;
using engine::ApiErrorKind;
using engine::ApiResponse;
using engine::ApiResult;

namespace {

constexpr std::uint64_t kTokenMarginMs = 60'000;
// Lifetime assumed for a registry token whose own expiry can't be read: at now_ms 1,000,000 it
// counts as expiring at 1,300,000.
constexpr std::uint64_t kDefaultRegistryTokenMs = 300'000;
// Applies to each token post on its own. One pass through registry_token can make three, two
// exchanges and one token request, so about 90 seconds before the read even starts.
constexpr std::chrono::milliseconds kRegistryTokenLimit{30'000};
constexpr std::chrono::milliseconds kRegistryReadLimit{60'000};

bool is_lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// The tenant becomes a path segment of the token URL, so a slash, question mark or percent sign
// has to be refused here. The dot is allowed because a directory can be given by domain name as
// well as by GUID.
bool is_directory_id(std::string_view tenant) {
  return !tenant.empty() && tenant.size() <= 100 &&
         std::all_of(tenant.begin(), tenant.end(), [](char c) {
           return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.';
         });
}

// Returns the first needle found, in list order. An empty string means none matched, so callers
// test empty().
std::string contains_any(const std::string& text, std::initializer_list<std::string_view> needles) {
  for (auto n : needles)
    if (text.find(n) != std::string::npos) return std::string(n);
  return {};
}

// Turns a refused token request into a status and a sentence for the user. Order matters:
// Microsoft often sends the broad invalid_grant together with a precise AADSTS number in the
// message, so the numbers are tested first and invalid_grant is the fallback.
ResourceTokenError token_refusal(const core::OAuthError& error, const std::string& email) {
  const std::string& m = error.message;
  const std::string code = error.code.value_or("");
  // Status 0 marks a failure without an HTTP status, so no sign-in rule applies and the formatted
  // error goes out as it is.
  if (error.status == 0) return {0, core::format_oauth_error(error)};
  if (!contains_any(m, {"AADSTS65001"}).empty() || code == "consent_required")
    return {403, email + " hasn't allowed Talvick to read Azure yet. Click \"Allow in Microsoft\" on the pipeline."};
  if (!contains_any(m, {"AADSTS50076", "AADSTS50079", "AADSTS50158", "AADSTS53003"}).empty() ||
      code == "interaction_required")
    return {403, "That Azure directory wants " + email +
                     " to sign in again there (multi-factor or an access policy). Choose Sign in again on "
                     "the account in Pipelines → Accounts."};
  if (!contains_any(m, {"AADSTS50020", "AADSTS90072", "AADSTS50034", "AADSTS700016"}).empty())
    return {403, email + " isn't a member of that Azure directory."};
  if (!contains_any(m, {"AADSTS500011"}).empty())
    return {403, "That directory doesn't know this Azure service (no subscription there?)."};
  if (code == "invalid_grant")
    return {401, "Microsoft wouldn't give Talvick an Azure token for " + email + " (" + m +
                     "). Sign in again if it keeps happening."};
  return {error.status, "Microsoft's sign-in server said: " + core::format_oauth_error(error)};
}


// An empty string counts as missing, so a success answer with an empty token is never cached or
// sent on.
std::optional<std::string> text_member(const core::Json& body, std::string_view name) {
  if (!body.is_object()) return std::nullopt;
  auto it = body.find(name);
  if (it == body.end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
  return it->get<std::string>();
}

std::uint64_t token_expiry(const std::string& token, std::uint64_t now_ms) {
  return core::jwt_expiry_ms(token).value_or(now_ms + kDefaultRegistryTokenMs);
}

// A body that won't parse becomes a null value. text_member and registry_error_text both treat
// that as having nothing to offer, so an HTML error page ends up as the plain "answered HTTP 502"
// kind of message.
core::Json json_of(const std::string& body) {
  auto parsed = core::parse_json(body);
  return parsed ? std::move(*parsed) : core::Json();
}

// Reads the header as whole seconds: "120" gives 120,000 ms. Text that isn't a whole number gives
// nullopt. A count too large to multiply by 1000 is pinned to the largest value instead of
// wrapping round to a short wait.
std::optional<std::uint64_t> retry_after_ms(const core::HttpResponse& answer) {
  auto value = visible_header(answer, "retry-after");
  if (!value) return std::nullopt;
  auto n = whole_decimal(core::trim(*value));
  if (!n) return std::nullopt;
  return *n > std::numeric_limits<std::uint64_t>::max() / 1000 ? std::numeric_limits<std::uint64_t>::max()
                                                               : *n * 1000;
}

// State of one registry read. The coroutines below take it by reference across their suspensions,
// so it must outlive them; acr_registry_request keeps it in its own frame and awaits them
// directly.
struct Registry {
  std::shared_ptr<AccountsContext> accounts;
  Account account;
  std::string host;
  std::string origin;  // "https://" (or the provider's base override) and the host
  // Part of the cache key, so a token for one repository isn't reused for another.
  std::string scope;
  // When absent, the exchange form has no tenant field and the Microsoft sign-in uses the
  // "organizations" path.
  std::optional<std::string> tenant;
  // Fixed at the start and used for both attempts, so expiry checks don't move with the time spent
  // waiting on the network.
  std::uint64_t now_ms = 0;
};

asio::awaitable<core::Result<core::HttpResponse>> post_form(Registry& r, std::string path, core::FormPairs form) {
  core::HttpRequest request;
  request.method = "POST";
  request.url = r.origin + path;
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  request.body = core::form_urlencode(form);
  request.total_limit = kRegistryTokenLimit;
  auto answer = co_await r.accounts->http->send(std::move(request));
  co_return answer;
}

// The registry access token for the scope: cached, else from the registry refresh token, else
// from an exchange of a Microsoft token.
asio::awaitable<ApiResult> registry_token(Registry& r, bool renew, std::string& token) {
  // Success is an empty ApiResponse with the token in the out parameter; on failure that parameter
  // isn't set.
  AccountsContext& accounts = *r.accounts;
  if (!accounts.providers || !accounts.providers("microsoft")) co_return request_failed("Unknown provider microsoft.");
  // The refresh token sits under account|acr|host and each access token under that key plus its
  // scope. The shared prefix lets one forget call clear the refresh token and every access token
  // derived from it.
  const std::string key = r.account.id + "|acr|" + r.host;
  const std::string scoped = key + "|" + r.scope;
  if (renew) {
    forget_tokens_with_prefix(accounts, key);
  } else if (auto cached = cached_resource_token(accounts, scoped, r.now_ms)) {
    token = std::move(*cached);
    co_return ApiResponse{};
  }
  // The refresh token isn't tied to a scope, so a second repository on the same registry skips the
  // exchange and needs only the last post.
  std::optional<std::string> refresh = cached_resource_token(accounts, key, r.now_ms);
  if (!refresh) {
    std::vector<std::string> reasons;
    const std::string management_scopes[] = {core::endpoints()->azure_management + "/.default",
                                             core::endpoints()->azure_container_registry + "/.default"};
    // Tries a token made out for Azure management first, then one for the registry service. If
    // Microsoft refuses the first, or the registry answers it with 401 or 403, the reason is kept
    // and the second gets its turn.
    for (const auto& scope : management_scopes) {
      auto microsoft = co_await microsoft_resource_token(r.accounts, r.account.id, scope, r.tenant, r.now_ms, renew);
      if (!microsoft) {
        reasons.push_back(microsoft.error().message);
        continue;
      }
      core::FormPairs form{{"grant_type", "access_token"}, {"service", r.host}, {"access_token", *microsoft}};
      if (r.tenant) form.emplace_back("tenant", *r.tenant);
      auto answer = co_await post_form(r, "/oauth2/exchange", std::move(form));
      if (!answer) co_return request_failed(fmt::format("Couldn't reach {}: {}", r.host, answer.error().message));
      const core::Json body = json_of(answer->body);
      if (answer->status >= 200 && answer->status < 300) {
        if (auto given = text_member(body, "refresh_token")) {
          refresh = std::move(given);
          break;
        }
      }
      std::string text = registry_error_text(body).value_or(fmt::format("{} answered HTTP {}", r.host, answer->status));
      // Only a refusal of the token is worth another audience. Other failures, such as a 500, end
      // the request at once with the registry's status.
      if (answer->status == 401 || answer->status == 403) {
        reasons.push_back(std::move(text));
        continue;
      }
      co_return request_failed(std::move(text), static_cast<std::uint16_t>(answer->status));
    }
    // Both audiences failed, so the message joins their reasons, which may come from Microsoft,
    // the registry or one of each.
    if (!refresh)
      co_return request_failed(fmt::format("{} didn't accept {}'s Microsoft sign-in ({}). Check that the account can open "
                                   "the registry in the Azure portal.",
                                   r.host, r.account.email, fmt::join(reasons, "; ")),
                       401);
    cache_resource_token(accounts, key, *refresh, token_expiry(*refresh, r.now_ms));
  }
  core::FormPairs form{{"grant_type", "refresh_token"}, {"service", r.host}, {"scope", r.scope}, {"refresh_token", *refresh}};
  auto answer = co_await post_form(r, "/oauth2/token", std::move(form));
  if (!answer) co_return request_failed(fmt::format("Couldn't reach {}: {}", r.host, answer.error().message));
  const core::Json body = json_of(answer->body);
  if (answer->status >= 200 && answer->status < 300) {
    if (auto access = text_member(body, "access_token")) {
      cache_resource_token(accounts, scoped, *access, token_expiry(*access, r.now_ms));
      token = std::move(*access);
      co_return ApiResponse{};
    }
  }
  // The refresh token may be what the registry rejected. Dropping it makes the next call start
  // from a new exchange instead of repeating the same failure until it expires.
  forget_tokens_with_prefix(accounts, key);
  const auto detail = registry_error_text(body);
  // Statuses from 401 up are passed on; anything lower, including a 200 that carried no access
  // token, is reported as 400.
  co_return request_failed(fmt::format("{} didn't give Talvick a read token{}", r.host, detail ? ": " + *detail : ""),
                   answer->status >= 401 ? static_cast<std::uint16_t>(answer->status) : 400);
}

}  // namespace

// Trades the account's stored refresh token for an access token for one resource. Status 0 in the
// error marks failures on this side, such as the lock, the keyring or a missing client; sign-in
// refusals go through token_refusal.
asio::awaitable<std::expected<std::string, ResourceTokenError>> microsoft_resource_token(
    std::shared_ptr<AccountsContext> accounts, std::string account_id, std::string resource,
    std::optional<std::string> tenant, std::uint64_t now_ms, bool force) {
  using Fail = std::unexpected<ResourceTokenError>;
  if (tenant && !is_directory_id(*tenant)) co_return Fail({400, "That isn't a Microsoft directory id."});
  // The tenant is part of the key because the same account and resource yield different tokens in
  // different directories.
  const std::string key = account_id + "|" + resource + "|" + tenant.value_or("");
  // The same lock as the renewals: both rewrite the account's stored refresh token.
  auto held = co_await accounts->renewal.acquire();
  if (!held) co_return Fail({0, held.error().message});
  // Looked up only after the lock is held, so a caller that waited finds the token the previous
  // holder has just cached. With force the cache is skipped, since the caller has seen the token
  // chain refused.
  if (!force)
    if (auto cached = cached_resource_token(*accounts, key, now_ms)) co_return std::move(*cached);
  auto account = load_account(*accounts, account_id);
  if (!account) co_return Fail({0, account.error().message});
  if (account->needs_relogin) co_return Fail({0, account->email + " needs you to sign in again."});
  auto provider = accounts->providers ? accounts->providers(account->provider) : nullptr;
  if (!provider) co_return Fail({0, fmt::format("Unknown provider {}.", account->provider)});
  if (!accounts->secrets) co_return Fail({0, "The system keyring isn't available."});
  auto credential = load_account_credential(*accounts->secrets, account_id);
  if (!credential || !*credential) co_return Fail({0, "Its sign-in is missing from the keyring."});
  auto client = oauth_client_for(*accounts, *provider, account->client_id);
  if (!client) co_return Fail({0, client.error().message});

  std::string token_url = accounts->token_url ? accounts->token_url(provider->id) : provider->token_url;
  // The stored address may use the shared "common" path; the 8 characters "/common/" become
  // "/organizations/" or the given tenant. An address without that segment is used unchanged,
  // whatever the tenant.
  if (auto at = token_url.find("/common/"); at != std::string::npos)
    token_url.replace(at, 8, "/" + tenant.value_or("organizations") + "/");

  const OAuthCredential& stored = **credential;
  // Stands as the answer when there is no refresh token to send: token_refusal finds no AADSTS
  // number in it, matches invalid_grant and gives a 401 asking for a new sign-in. A real refusal
  // overwrites it.
  core::OAuthError refusal{"no refresh token", std::string("invalid_grant"), 400};
  if (stored.refresh_token) {
    if (!accounts->http) co_return Fail({0, "Couldn't reach Microsoft: no HTTP client"});
    core::FormPairs form{{"grant_type", "refresh_token"},
                         {"refresh_token", *stored.refresh_token},
                         {"client_id", client->id},
                         {"scope", resource + " offline_access"}};
    if (client->secret) form.emplace_back("client_secret", *client->secret);
    auto answer = co_await core::oauth_token_request(*accounts->http, token_url, std::move(form));
    if (answer) {
      OAuthCredential fresh = core::credential_from_token_response(*answer, client->id, stored, now_ms);
      // Microsoft may replace the refresh token on use. Only that field is copied into the stored
      // credential, because the new access token and expiry belong to this one resource and go to
      // the resource cache instead.
      if (fresh.refresh_token && fresh.refresh_token != stored.refresh_token) {
        OAuthCredential kept = stored;
        kept.refresh_token = fresh.refresh_token;
        // Dropped before the write, so later reads don't go on using the replaced refresh token.
        accounts->reads.drop_secret(account_id);
        if (auto written = accounts->secrets->set(account_secret_entry(account_id), write_oauth_credential(kept));
            !written)
          co_return Fail({0, written.error().message});
      }
      cache_resource_token(*accounts, key, fresh.access_token, fresh.expires_at_ms);
      co_return fresh.access_token;
    }
    refusal = std::move(answer.error());
  }
  co_return Fail(token_refusal(refusal, account->email));
}

// Returns the host when the address is an https registry address under /acr/v1/. The name before
// the suffix must be 5 to 50 lowercase letters or digits, which also rules out extra subdomains
// and user info; a port fails the suffix test.
std::optional<std::string> is_acr_host(std::string_view address) {
  if (!address.starts_with("https://")) return std::nullopt;
  const std::string_view rest = address.substr(8);
  const auto slash = rest.find('/');
  // Position 0 would mean an empty host. A slash is required because the path check below needs
  // something to test.
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  const std::string_view host = rest.substr(0, slash);
  const std::string_view path = rest.substr(slash);
  const std::string& suffix = core::endpoints()->azure_container_registry_suffix;
  if (!host.ends_with(suffix)) return std::nullopt;
  const std::string_view name = host.substr(0, host.size() - suffix.size());
  if (name.size() < 5 || name.size() > 50 || !std::all_of(name.begin(), name.end(), is_lower_or_digit))
    return std::nullopt;
  if (!path.starts_with("/acr/v1/") || path.find("..") != std::string_view::npos ||
      path.find('#') != std::string_view::npos)
    return std::nullopt;
  return std::string(host);
}

// Builds one line from the first entry of the errors array; later entries are ignored. Message
// "authentication required" with code "UNAUTHORIZED" gives "authentication required
// (UNAUTHORIZED)".
std::optional<std::string> registry_error_text(const core::Json& body) {
  if (!body.is_object() || !body.contains("errors") || !body["errors"].is_array() || body["errors"].empty())
    return std::nullopt;
  const core::Json& first = body["errors"].front();
  const auto member = [&](const char* name) {
    return first.is_object() && first.contains(name) && first[name].is_string() ? first[name].get<std::string>()
                                                                               : std::string();
  };
  const std::string message = member("message");
  const std::string code = member("code");
  if (!message.empty() && !code.empty()) return message + " (" + code + ")";
  if (message.empty() && !code.empty()) return code;
  return message;
}

// Expects request.path to be the full address that registry_host was taken from. Provider, path
// and repository name are checked before any network call, and failures from registry_token are
// returned unchanged.
asio::awaitable<ApiResult> acr_registry_request(std::shared_ptr<AccountsContext> accounts, Account account,
                                                std::string registry_host, engine::ApiRequest request,
                                                std::uint64_t now_ms) {
  auto provider = accounts->providers ? accounts->providers("microsoft") : nullptr;
  if (!provider) co_return request_failed("Unknown provider microsoft.");
  const std::string path = request.path.substr(std::min(request.path.size(), 8 + registry_host.size()));
  if (!path.starts_with("/acr/v1/")) co_return request_failed("Not an Azure Container Registry address.", 400);
  // The part between "/acr/v1/" and the query. For "/acr/v1/team/app/_tags?n=5" the question mark
  // is at 22, so 14 characters are taken: "team/app/_tags".
  const std::string rest = path.substr(8, path.find('?') == std::string::npos ? std::string::npos : path.find('?') - 8);
  std::string scope;
  if (rest == "_catalog") {
    scope = "registry:catalog:*";
  } else {
    // The repository name ends where a segment starting with an underscore begins, as names may
    // contain slashes themselves. "team/app/_tags" gives "team/app" and the scope
    // "repository:team/app:metadata_read".
    const auto mark = rest.find("/_");
    if (mark == std::string::npos) co_return request_failed("Not an Azure Container Registry address.", 400);
    // Decoded before the check, so an escaped slash or other character is judged, and put in the
    // scope, in its real form.
    const std::string name = core::valid_utf8(core::percent_decode(rest.substr(0, mark)));
    if (!is_repository_name(name)) co_return request_failed("“" + name + "” isn't a repository name.", 400);
    scope = "repository:" + name + ":metadata_read";
  }
  // Must come before the loop, because post_form and the read below use the client without
  // checking it.
  if (!accounts->http) co_return request_failed(fmt::format("Couldn't reach {}: no HTTP client", registry_host));

  Registry r{accounts, std::move(account), registry_host,
             provider->base_override.value_or("https://") + registry_host, scope, std::nullopt, now_ms};
  for (const auto& [name, value] : request.headers)
    if (ascii_iequal(name, "x-talvick-tenant")) {
      r.tenant = value;
      break;
    }

  // Runs at most twice. The second pass has renew set, which clears the registry's cached tokens
  // and forces a new Microsoft token.
  for (bool renew = false;; renew = true) {
    std::string token;
    ApiResult got = co_await registry_token(r, renew, token);
    if (!got) co_return got;
    auto url = core::parse_url(r.origin + path);
    if (!url) co_return request_failed("bad address");
    if (!request.query.empty()) {
      const std::string pairs = core::form_urlencode(request.query);
      // The address may already carry a query, so pairs are appended: "n=5" and "last=a" become
      // "n=5&last=a".
      url->query = url->query && !url->query->empty() ? *url->query + "&" + pairs : pairs;
    }
    if (request.method != "GET" || !std::holds_alternative<engine::NoBody>(request.body))
      co_return request_failed("Talvick only reads from container registries.");
    core::HttpRequest read;
    read.url = url->text();
    read.headers = {{"Authorization", "Bearer " + token}, {"User-Agent", product_user_agent()}};
    for (const auto& [name, value] : request.headers)
      if (ascii_iequal(name, "accept")) read.headers.emplace_back(name, value);
    // Redirects stay off so the bearer token isn't carried to another host.
    read.max_redirects = 0;
    read.total_limit = kRegistryReadLimit;
    auto answer = co_await accounts->http->send(std::move(read));
    if (!answer) co_return request_failed(fmt::format("Couldn't reach {}: {}", r.host, answer.error().message));
    const core::Json body = json_of(answer->body);
    const auto status = static_cast<std::uint16_t>(answer->status);
    if (status >= 200 && status < 300) {
      ApiResponse response;
      response.headers = kept_answer_headers(*answer);
      response.body = body;
      response.status = status;
      co_return response;
    }
    // A cached token can be refused before its expiry, so the first 401 earns a retry. A second
    // one falls through to the advice about roles.
    if (status == 401 && !renew) continue;
    const auto text = registry_error_text(body);
    const std::string detail = text ? " (" + *text + ")" : std::string();
    std::string message;
    if (status == 401 || status == 403) {
      message = fmt::format(
          "{} didn't let {} read it{}. In the Azure portal, give the account the AcrPull role on the "
          "registry (Container Registry Repository Reader on registries with repository permissions).",
          r.host, r.account.email, detail);
    } else if (status == 404) {
      message = fmt::format("{} has no such repository or tag{}.", r.host, detail);
    } else {
      message = text ? *text : fmt::format("{} answered HTTP {}", r.host, status);
    }
    ApiError e = ApiError::plain(std::move(message), status);
    e.body = body;
    // Checked for every failing status, not just 429: a readable Retry-After turns the error into
    // a Wait, keeping its message, status and body.
    if (auto wait = retry_after_ms(*answer)) {
      e.kind = ApiErrorKind::Wait;
      e.wait_ms = *wait;
    }
    co_return std::unexpected(std::move(e));
  }
}

}  // namespace talvick::pipelines::auth
