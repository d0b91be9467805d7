/*
 * Supplies the AWS keys that requests are signed with, either long-lived keys kept in the keyring
 * or short-lived role keys fetched through IAM Identity Center. aws_account_credentials drives
 * this: it loads the account's credential, tries the role key cache, then under the sign-in lock
 * renews the access token if needed and trades it for role keys. Several accounts can share one
 * sign-in session, so a renewed token or an ended sign-in is written to every account found with
 * that session. Credentials are stored as JSON in the keyring, while role keys stay in the
 * context's cache.
 */
#include "pipelines/auth/aws_accounts.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "core/endpoints.h"
#include "core/json.h"
#include "core/text.h"
#include "pipelines/auth/answer_reading.h"
#include "pipelines/auth/credentials.h"

namespace talvick::pipelines::auth {

namespace asio = core::asio;

namespace {

// Cached role keys are reused only with more than five minutes left: at now_ms 1,000,000, keys
// expiring at 1,300,000 are fetched again and keys expiring at 1,300,001 are still used.
constexpr std::uint64_t kRoleKeysMarginMs = 300'000;
// An access token with a minute or less left is renewed before it is used.
constexpr std::uint64_t kTokenMarginMs = 60'000;
constexpr std::string_view kSignInEnded =
    "Your AWS sign-in (IAM Identity Center) has ended. Sign in again.";
constexpr std::string_view kMissing = "Its AWS sign-in is missing from the keyring.";

// Fills in only the first "{region}"; a pattern without one comes back unchanged, so an endpoint
// with a fixed host works too.
std::string with_region(std::string pattern, std::string_view region) {
  constexpr std::string_view kPlace = "{region}";
  if (auto at = pattern.find(kPlace); at != std::string::npos)
    pattern.replace(at, kPlace.size(), region);
  return pattern;
}

// A missing member and one of another type both give nullopt, so an oddly shaped answer ends in
// the caller's own error and not in an exception.
std::optional<std::string> text_member(const core::Json& object, std::string_view name) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The address must not have a query yet, since the "?" is added unconditionally.
std::string url_with_query(std::string address, const AwsPairs& pairs) {
  return address + "?" + aws_form_text(pairs);
}

}  // namespace

// Decides whether a failed renewal means the user must sign in again or may be a passing fault. A
// 401 is enough whatever its code; otherwise the code must match exactly, in either the OAuth or
// the exception spelling.
bool is_sso_sign_in_ended(const AwsError& error) {
  static constexpr std::string_view kCodes[] = {
      "invalid_grant",          "expired_token",         "invalid_client",
      "InvalidGrantException",  "ExpiredTokenException", "AccessDeniedException",
      "UnauthorizedException",  "InvalidClientException", "UnauthorizedClientException"};
  return error.status == 401 || std::find(std::begin(kCodes), std::end(kCodes), error.code) != std::end(kCodes);
}

// Only fetches and returns the new tokens; storing them is up to the caller. The client and the
// credential are held by reference across the wait, so both must outlive the coroutine.
asio::awaitable<AwsResult<RenewedToken>> sso_refresh_token(core::HttpClient& http,
                                                           const AwsCredential& credential,
                                                           std::uint64_t now_ms) {
  // No request is sent without a refresh token. The code given here is one that
  // is_sso_sign_in_ended knows, so the caller ends the sign-in just as if AWS had refused it.
  if (!credential.oauth.refresh_token || credential.oauth.refresh_token->empty())
    co_return std::unexpected(AwsError{"InvalidGrantException", "No refresh token", 400});
  core::HttpRequest request;
  request.method = "POST";
  request.url = aws_oidc_url(credential.sso_region, "/token");
  request.headers = {{"content-type", "application/json"}};
  core::OrderedJson body;
  body["clientId"] = credential.oidc_client_id;
  body["clientSecret"] = credential.oidc_client_secret;
  body["grantType"] = "refresh_token";
  body["refreshToken"] = *credential.oauth.refresh_token;
  request.body = body.dump();
  auto answer = co_await aws_json_send(http, std::move(request));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  RenewedToken renewed;
  renewed.access_token = text_member(*answer, "accessToken").value_or("");
  renewed.refresh_token = text_member(*answer, "refreshToken");
  // The lifetime is in seconds and counts as one hour if the answer has none.
  const std::uint64_t expires_in = whole_member(*answer, "expiresIn").value_or(3600);
  // The cap keeps the multiplication by 1000 within about half of the 64-bit range, leaving room
  // to add now_ms. In the usual case, 1,000,000 plus 3600 seconds gives 4,600,000.
  renewed.expires_at_ms = now_ms + std::min<std::uint64_t>(expires_in, std::numeric_limits<std::uint64_t>::max() / 2000) * 1000;
  if (renewed.access_token.empty()) co_return std::unexpected(plain_aws_error("AWS didn't renew the sign-in."));
  // An answer may leave out the refresh token; the old one is then kept, because saving an empty
  // one would make the next renewal impossible.
  if (!renewed.refresh_token) renewed.refresh_token = credential.oauth.refresh_token;
  co_return renewed;
}

asio::awaitable<AwsResult<CachedRoleKeys>> sso_role_credentials(core::HttpClient& http,
                                                                const AwsCredential& credential,
                                                                std::string access_token) {
  core::HttpRequest request;
  request.url = url_with_query(aws_portal_url(std::nullopt, credential.sso_region, "/federation/credentials"),
                               {{"account_id", credential.account_id}, {"role_name", credential.role_name}});
  request.headers = {{"x-amz-sso_bearer_token", std::move(access_token)}};
  auto answer = co_await aws_json_send(http, std::move(request));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // An answer without this member becomes a null value, from which each read below yields nothing,
  // so it ends in the same error as empty keys.
  const core::Json role = answer->is_object() && answer->contains("roleCredentials")
                              ? (*answer)["roleCredentials"]
                              : core::Json();
  CachedRoleKeys keys;
  keys.keys.access_key_id = text_member(role, "accessKeyId").value_or("");
  keys.keys.secret_access_key = text_member(role, "secretAccessKey").value_or("");
  keys.keys.session_token = text_member(role, "sessionToken");
  // A missing expiry becomes 0, which the cache check treats as expired: the keys serve this call
  // and are fetched again for the next.
  keys.expires_at_ms = whole_member(role, "expiration").value_or(0);
  if (keys.keys.access_key_id.empty() || keys.keys.secret_access_key.empty())
    co_return std::unexpected(plain_aws_error("AWS didn't hand out keys for that role."));
  co_return keys;
}

namespace {

// Drops write failures, because its caller is already ending a sign-in and has nothing better to
// do with them.
void write_secret_quietly(AccountsContext& accounts, const std::string& id, const AwsCredential& credential) {
  if (accounts.secrets) (void)accounts.secrets->set(account_secret_entry(id), write_aws_credential(credential));
}

// Clears the tokens of the account's record and its cached role keys.
void forget_sso_tokens(AccountsContext& accounts, const std::string& account_id) {
  if (accounts.secrets) {
    if (auto stored = load_aws_credential(*accounts.secrets, account_id); stored && *stored) {
      // Only the tokens are wiped. The session, role and client registration stay in the record,
      // so the account can still be recognised as part of its session.
      AwsCredential cleared = std::move(**stored);
      cleared.oauth.access_token.clear();
      cleared.oauth.refresh_token.reset();
      cleared.oauth.expires_at_ms = 0;
      write_secret_quietly(accounts, account_id, cleared);
    }
  }
  // Runs even without a keyring. A caller holding an Account loaded before it was marked would
  // otherwise still be given the cached keys.
  forget_role_keys(accounts, account_id);
}

}  // namespace

// Wipes the tokens of all accounts on the session, marks them as needing a new sign-in and returns
// the message to show. An empty session matches no other account, so then only this one is
// affected.
std::string end_sso_sign_in(AccountsContext& accounts, const Account& account,
                            const std::string& session, std::uint64_t now_ms) {
  std::vector<std::pair<Account, AwsCredential>> others = aws_sso_accounts_sharing(accounts, session);
  // The shared list contains the account itself, which must not be counted as an "other" or marked
  // twice. With three accounts on a session, n is 2 and the text says "2 others".
  std::erase_if(others, [&](const auto& other) { return other.first.id == account.id; });
  std::string message(kSignInEnded);
  if (!others.empty()) {
    for (auto& [other, credential] : others) {
      forget_sso_tokens(accounts, other.id);
      Account marked = other;
      marked.needs_relogin = true;
      // The others get the general sentence, since "this role" in the counted message refers to
      // the account that was being used.
      marked.status_message = std::string(kSignInEnded);
      marked.updated_ms = now_ms;
      if (accounts.store) (void)save_account(*accounts.store, marked);
    }
    const std::size_t n = others.size();
    message = fmt::format(
        "Your AWS sign-in (IAM Identity Center) has ended for this role and {} other{}. Sign in "
        "again once for all of them.",
        n, n == 1 ? "" : "s");
  }
  forget_sso_tokens(accounts, account.id);
  mark_account_needs_relogin(accounts, account, message, now_ms);
  return message;
}

// Returns nullopt on success and the error text otherwise. The account's own record is written
// first, so a failure on another one still leaves this one renewed; records written before a
// failure stay written.
std::optional<std::string> save_renewed_sso_tokens(AccountsContext& accounts, const AwsCredential& credential,
                                                   const std::string& account_id) {
  if (!accounts.secrets) return std::string("The system keyring isn't available.");
  if (auto written = accounts.secrets->set(account_secret_entry(account_id), write_aws_credential(credential));
      !written)
    return written.error().message;
  for (auto& [other, record] : aws_sso_accounts_sharing(accounts, credential.session)) {
    if (other.id == account_id) continue;
    // Only the three token fields are copied, so each account keeps its own role, account id and
    // client registration.
    record.oauth.access_token = credential.oauth.access_token;
    record.oauth.refresh_token = credential.oauth.refresh_token;
    record.oauth.expires_at_ms = credential.oauth.expires_at_ms;
    if (auto written = accounts.secrets->set(account_secret_entry(other.id), write_aws_credential(record));
        !written)
      return written.error().message;
  }
  return std::nullopt;
}


// Puts the OAuth fields and the AWS fields into one flat object, which parse_aws_credential reads
// back by the same names. The text contains the secrets in the clear, so it belongs in the keyring
// and not in a log.
std::string write_aws_credential(const AwsCredential& credential) {
  core::OrderedJson object = core::OrderedJson::object();
  core::write_oauth_credential_fields(credential.oauth, object);
  object["accountId"] = credential.account_id;
  object["accessKeyId"] = credential.access_key_id;
  object["secretAccessKey"] = credential.secret_access_key;
  object["startUrl"] = credential.start_url;
  object["ssoRegion"] = credential.sso_region;
  object["oidcClientId"] = credential.oidc_client_id;
  object["oidcClientSecret"] = credential.oidc_client_secret;
  object["oidcClientExpiresAtMs"] = credential.oidc_client_expires_at_ms;
  object["roleName"] = credential.role_name;
  object["session"] = credential.session;
  return object.dump();
}

// Reads the text twice, here for the AWS members and in core for the OAuth ones. Repeated members
// are refused, so the two readings can't settle on different values.
std::optional<AwsCredential> parse_aws_credential(std::string_view text) {
  auto json = core::parse_json(text, core::JsonReadOptions{.duplicates = core::DuplicateMembers::Refused});
  if (!json || !json->is_object()) return std::nullopt;
  auto oauth = core::parse_oauth_credential_json(text);
  // These two client ids tell stored keys from an Identity Center sign-in; a record with another
  // id isn't an AWS credential.
  if (!oauth || (oauth->client_id != "aws-keys" && oauth->client_id != "aws-sso")) return std::nullopt;
  AwsCredential credential;
  credential.oauth = std::move(*oauth);
  // Returns false only for a member of the wrong type, which rejects the whole record. A missing
  // member is accepted and leaves the field at its default.
  const auto text_field = [&](std::string_view name, std::string& out) {
    auto it = json->find(name);
    if (it == json->end()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!text_field("accountId", credential.account_id) ||
      !text_field("accessKeyId", credential.access_key_id) ||
      !text_field("secretAccessKey", credential.secret_access_key) ||
      !text_field("startUrl", credential.start_url) || !text_field("ssoRegion", credential.sso_region) ||
      !text_field("oidcClientId", credential.oidc_client_id) ||
      !text_field("oidcClientSecret", credential.oidc_client_secret) ||
      !text_field("roleName", credential.role_name) || !text_field("session", credential.session))
    return std::nullopt;
  if (auto it = json->find("oidcClientExpiresAtMs"); it != json->end()) {
    // A negative number, a fraction or a string here rejects the record too.
    if (!it->is_number_unsigned()) return std::nullopt;
    credential.oidc_client_expires_at_ms = it->get<std::uint64_t>();
  }
  return credential;
}

// Has three outcomes: an error if the keyring can't be read, an empty optional if nothing is
// stored, and the credential. A record that can't be parsed also comes back empty, so callers
// treat it as a missing sign-in.
core::Result<std::optional<AwsCredential>> load_aws_credential(platform::SecretStore& secrets,
                                                               std::string_view account_id) {
  auto stored = TRY(secrets.get(account_secret_entry(account_id)));
  if (!stored) return std::optional<AwsCredential>();
  return parse_aws_credential(*stored);
}

// A given base replaces the configured endpoint and its region. Trailing slashes are dropped
// because the path brings its own, so a base ending in "//" still gives a single slash.
std::string aws_portal_url(const std::optional<std::string>& base, std::string_view region,
                           std::string_view path) {
  std::string origin = base ? *base : with_region(core::endpoints()->aws_sso_portal, region);
  while (origin.ends_with('/')) origin.pop_back();
  return origin + std::string(path);
}

// Unlike aws_portal_url this trims nothing, so the configured endpoint must not end in a slash.
std::string aws_oidc_url(std::string_view region, std::string_view path) {
  return with_region(core::endpoints()->aws_sso_oidc, region) + std::string(path);
}

// Returns a copy made under the lock and doesn't look at the expiry, which the caller must check.
// A lock that can't be taken counts as a miss and merely costs a new fetch.
std::optional<CachedRoleKeys> cached_role_keys(AccountsContext& accounts, std::string_view account_id) {
  auto cache = accounts.role_keys.lock();
  if (!cache) return std::nullopt;
  auto it = (*cache)->find(account_id);
  if (it == (*cache)->end()) return std::nullopt;
  return it->second;
}

void cache_role_keys(AccountsContext& accounts, std::string account_id, CachedRoleKeys keys) {
  auto cache = accounts.role_keys.lock();
  if (!cache) return;
  (**cache)[std::move(account_id)] = std::move(keys);
}

void forget_role_keys(AccountsContext& accounts, std::string_view account_id) {
  auto cache = accounts.role_keys.lock();
  if (!cache) return;
  if (auto it = (*cache)->find(account_id); it != (*cache)->end()) (*cache)->erase(it);
}

// Finds accounts by reading each Identity Center account's keyring record, since the session is
// kept there. The result includes the asking account, which callers have to skip themselves.
std::vector<std::pair<Account, AwsCredential>> aws_sso_accounts_sharing(AccountsContext& accounts,
                                                                        std::string_view session) {
  std::vector<std::pair<Account, AwsCredential>> out;
  // Without this check, records with no session would all match each other and be treated as one
  // sign-in.
  if (session.empty() || !accounts.secrets) return out;
  auto all = list_account_records(accounts);
  if (!all) return out;
  for (auto& account : *all) {
    if (account.provider != "aws" || account.client_id != "aws-sso") continue;
    auto credential = load_aws_credential(*accounts.secrets, account.id);
    // A record that can't be read is passed over, so one bad entry doesn't stop the others from
    // being updated.
    if (!credential || !*credential || (*credential)->session != session) continue;
    out.emplace_back(std::move(account), std::move(**credential));
  }
  return out;
}

bool is_aws_signature_refusal(std::string_view code) {
  return code == "SignatureDoesNotMatch" || code == "InvalidSignatureException";
}

// With fresh_role_keys the cache is skipped; renew_token forces a renewal but is only looked at
// past the cache, so usable cached keys are returned first unless both are set. The context is
// shared and the account copied, which keeps both alive across the waits.
asio::awaitable<AwsResult<AwsKeys>> aws_account_credentials(std::shared_ptr<AccountsContext> accounts,
                                                            Account account, std::uint64_t now_ms,
                                                            bool fresh_role_keys, bool renew_token) {
  if (account.needs_relogin)
    co_return std::unexpected(plain_aws_error(
        fmt::format("{} needs you to sign in again (Pipelines → Accounts).", account.display_name)));
  if (!accounts->secrets) co_return std::unexpected(plain_aws_error("The system keyring isn't available."));
  auto first = load_aws_credential(*accounts->secrets, account.id);
  // A keychain that can't be read is not a missing sign-in: nothing is marked.
  if (!first) co_return std::unexpected(plain_aws_error(first.error().message));
  if (!*first) {
    mark_account_needs_relogin(*accounts, account, std::string(kMissing), now_ms);
    co_return std::unexpected(plain_aws_error(std::string(kMissing)));
  }
  // Long-lived keys need no lock, renewal or request, and carry no session token.
  if ((*first)->oauth.client_id == "aws-keys")
    co_return AwsKeys{(*first)->access_key_id, (*first)->secret_access_key, std::nullopt};

  if (!fresh_role_keys) {
    if (auto cached = cached_role_keys(*accounts, account.id);
        cached && cached->expires_at_ms > now_ms + kRoleKeysMarginMs)
      co_return cached->keys;
  }

  // Held until the coroutine ends, so one call at a time renews, stores and fetches. Calls that
  // find usable keys in the cache never wait here.
  auto held = co_await accounts->aws_sign_in.acquire();
  if (!held) co_return std::unexpected(plain_aws_error(held.error().message));
  // Read again: whoever held the lock before may have renewed the sign-in.
  auto again = load_aws_credential(*accounts->secrets, account.id);
  if (!again) co_return std::unexpected(plain_aws_error(again.error().message));
  if (!*again) co_return std::unexpected(plain_aws_error(std::string(kSignInEnded)));
  AwsCredential credential = std::move(**again);
  if (!accounts->providers || !accounts->providers("aws"))
    co_return std::unexpected(plain_aws_error("Unknown provider aws."));
  if (!accounts->http) co_return std::unexpected(plain_aws_error("Couldn't reach AWS: no HTTP client"));

  bool renewed = false;
  // The token is renewed when asked for or when it is about to expire: at now_ms 1,000,000 an
  // expiry of 1,060,000 renews and 1,060,001 doesn't.
  if (renew_token || credential.oauth.expires_at_ms <= now_ms + kTokenMarginMs) {
    auto fresh = co_await sso_refresh_token(*accounts->http, credential, now_ms);
    if (!fresh) {
      if (is_sso_sign_in_ended(fresh.error()))
        co_return std::unexpected(plain_aws_error(end_sso_sign_in(*accounts, account, credential.session, now_ms)));
      // Reached when renewal failed but the sign-in hasn't ended. If renewal was only forced and
      // the old token has more than a minute left, the error is ignored and the old token is used.
      if (credential.oauth.expires_at_ms <= now_ms + kTokenMarginMs)
        co_return std::unexpected(std::move(fresh.error()));
    } else {
      credential.oauth.access_token = fresh->access_token;
      credential.oauth.expires_at_ms = fresh->expires_at_ms;
      credential.oauth.refresh_token = fresh->refresh_token;
      // Stored before the new token is used, for every account on the session, because the others
      // would otherwise go on with the replaced tokens.
      if (auto failure = save_renewed_sso_tokens(*accounts, credential, account.id))
        co_return std::unexpected(plain_aws_error(std::move(*failure)));
      renewed = true;
    }
  }

  auto role = co_await sso_role_credentials(*accounts->http, credential, credential.oauth.access_token);
  if (!role) {
    const AwsError& e = role.error();
    // Narrower than is_sso_sign_in_ended, because a refusal at this step can concern the role
    // alone.
    if (e.status == 401 || e.code == "UnauthorizedException")
      co_return std::unexpected(plain_aws_error(end_sso_sign_in(*accounts, account, credential.session, now_ms)));
    // The sign-in itself still holds, so nothing is marked or wiped and the other roles on the
    // session keep working.
    if (e.status == 403 || e.code == "ForbiddenException")
      co_return std::unexpected(plain_aws_error(fmt::format(
          "IAM Identity Center no longer lets you use the role {} in {}. Ask your administrator, or "
          "sign in again and choose another.",
          credential.role_name, credential.account_id)));
    co_return std::unexpected(std::move(role.error()));
  }
  cache_role_keys(*accounts, account.id, *role);
  if (renewed && accounts->store) {
    // Loads the account again instead of saving the copy passed in, which could undo changes made
    // during the waits. A failed save is ignored, since the keys are already good to use.
    if (auto current = load_account(*accounts, account.id)) {
      current->last_refreshed_ms = now_ms;
      (void)save_account(*accounts->store, *current);
    }
  }
  co_return role->keys;
}

// Asks STS who the keys belong to, which also shows that AWS accepts them. The keys come as an
// argument and no keyring record is read, so they can be checked before being stored.
asio::awaitable<AwsResult<AwsCallerIdentity>> sts_caller_identity(std::shared_ptr<AccountsContext> accounts,
                                                                  const Provider& provider, AwsKeys keys,
                                                                  std::uint64_t now_ms) {
  auto endpoint = aws_endpoint_host(core::endpoints()->aws_sts + "/");
  if (!endpoint) co_return std::unexpected(plain_aws_error("The STS address isn't an AWS address Talvick reads."));
  if (!accounts->http) co_return std::unexpected(plain_aws_error("Couldn't reach AWS: no HTTP client"));
  AwsSigningRequest request;
  request.address_prefix = provider.base_override;
  request.method = "POST";
  // The accept header asks for JSON, the form in which the result is read below.
  request.headers = {{"content-type", "application/x-www-form-urlencoded; charset=utf-8"},
                     {"accept", "application/json"}};
  request.body = "Action=GetCallerIdentity&Version=2011-06-15";
  request.now_ms = now_ms;
  request.keys = std::move(keys);
  request.endpoint = std::move(*endpoint);
  auto answer = co_await sigv4_sign_and_send(*accounts->http, std::move(request));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  const core::Json::json_pointer at("/GetCallerIdentityResponse/GetCallerIdentityResult");
  const core::Json& body = answer->body;
  // The pointer is tested first because at() throws if either nested member is absent; an answer
  // of another shape then falls through to the final error.
  if (body.is_object() && body.contains(at)) {
    const core::Json& result = body.at(at);
    auto account = text_member(result, "Account");
    auto arn = text_member(result, "Arn");
    // Both values are required; an answer with just one of them is treated as no answer.
    if (account && arn) co_return AwsCallerIdentity{std::move(*account), std::move(*arn)};
  }
  co_return std::unexpected(plain_aws_error("AWS didn't say whose key that is."));
}

// Fetches role keys without caching them or saving anything. The token is passed separately, so it
// may be one that isn't in the credential yet.
asio::awaitable<AwsResult<CachedRoleKeys>> aws_sso_role_keys(core::HttpClient& http, const AwsCredential& credential,
                                                             std::string access_token) {
  auto keys = co_await sso_role_credentials(http, credential, std::move(access_token));
  co_return keys;
}

}  // namespace talvick::pipelines::auth
