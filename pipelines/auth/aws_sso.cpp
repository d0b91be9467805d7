/*
 * Signs a user in to IAM Identity Center with the device flow and stores the chosen account and
 * role. One slot in the accounts context, `aws_sso_pending`, holds the sign-in between calls:
 * aws_sso_start fills it, aws_sso_wait polls AWS and adds tokens and role choices, and
 * aws_sso_finish takes it out and saves the account. aws_sso_reuse fills the slot from a stored
 * sign-in instead, so finish can follow it without a browser or a wait. A newer start or reuse
 * marks the older sign-in as cancelled, and the waiting loop checks that mark before each poll.
 */
#include "pipelines/auth/aws_sso.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "core/random.h"
#include "core/text.h"
#include "core/time.h"
#include "core/runtime.h"
#include "core/unicode.h"
#include "core/url.h"
#include "pipelines/auth/answer_reading.h"
#include "pipelines/auth/aws_accounts.h"
#include "pipelines/auth/clients.h"
#include "pipelines/auth/credentials.h"
#include "pipelines/auth/sign_in.h"

namespace talvick::pipelines::auth {

namespace asio = core::asio;

namespace {

constexpr std::string_view kPortalExample = "https://d-1234567890.awsapps.com/start";
constexpr std::string_view kStartAgain = "Start the AWS sign-in again.";
constexpr std::string_view kExpired = "The code expired before it was approved. Start again.";
// 90 days of 86,400,000 ms each, the lifetime assumed for a client registration whose answer names
// no expiry.
constexpr std::uint64_t kNinetyDaysMs = 7'776'000'000;

// Gives an empty string for a missing member, a member that isn't text, and a value that isn't an
// object, so callers need only one check for emptiness.
std::string text_of(const core::Json& object, std::string_view name) {
  if (!object.is_object()) return {};
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The "?" is added without looking at `query`, so callers pass at least one pair.
std::string portal_address(std::string_view region, std::string_view path, const AwsPairs& query) {
  return aws_portal_url(std::nullopt, region, path) + "?" + aws_form_text(query);
}

core::HttpRequest json_post(std::string url, const core::OrderedJson& body) {
  core::HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers = {{"content-type", "application/json"}};
  request.body = body.dump();
  return request;
}

// Only text is accepted: account ids can begin with zeros, which a JSON number would lose.
bool is_twelve_digits(const core::Json& value) {
  if (!value.is_string()) return false;
  const auto& s = value.get_ref<const std::string&>();
  return s.size() == 12 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Takes the pending sign-in out; none when there is none or the slot is poisoned.
std::shared_ptr<AwsSsoPending> take_pending(AccountsContext& accounts) {
  auto slot = accounts.aws_sso_pending.lock();
  if (!slot) return nullptr;
  // The slot is emptied while the lock is held, so two callers can't both receive the same
  // sign-in.
  return std::exchange(**slot, nullptr);
}

}  // namespace

// Returns the address in its normal form, or the sentence to show the user. Callers must keep the
// returned text rather than the typed one, because stored sign-ins are later matched by comparing
// these strings exactly.
std::expected<std::string, std::string> is_aws_portal_url(std::string_view text) {
  const std::string refusal = fmt::format(
      "That isn't an AWS access portal address. It looks like {} (IAM Identity Center → Settings → AWS access "
      "portal URL).",
      kPortalExample);
  std::string_view t = core::trim_white_space(text);
  while (!t.empty() && (t.back() == '/' || t.back() == '#')) t.remove_suffix(1);
  if (t.empty() || t.size() > 300 || !t.starts_with("https://")) return std::unexpected(refusal);
  auto url = core::parse_url(t);
  // The host needs a dot, and an address with a user name, a password or a query is refused.
  if (!url || !url->host || url->host->find('.') == std::string::npos || !url->username.empty() ||
      !url->password.empty() || url->query)
    return std::unexpected(refusal);
  if (core::has_white_space(t)) return std::unexpected(refusal);
  // Characters are decoded rather than bytes compared, because the bytes 0x80 to 0x9F also occur
  // inside ordinary UTF-8 characters: "À" is C3 80. Only the code points U+0080 to U+009F are
  // control characters.
  for (std::size_t i = 0; i < t.size();) {
    auto [cp, n] = core::decode_utf8(t, i);
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) return std::unexpected(refusal);
    i += n;
  }
  return std::string(t);
}

core::OrderedJson sso_choices_json(const std::vector<SsoRoleChoice>& choices) {
  core::OrderedJson list = core::OrderedJson::array();
  for (const auto& c : choices) {
    core::OrderedJson o;
    o["accountId"] = c.account_id;
    o["accountName"] = c.account_name;
    o["email"] = c.email;
    o["roleName"] = c.role_name;
    list.push_back(std::move(o));
  }
  return list;
}

// Lists the accounts first, then the roles of each account, one request after another, and returns
// one choice per account and role. The first failed request ends everything with its error, and
// what was gathered is dropped. With two pages of accounts and three pages of roles for up to 200
// accounts, it sends at most 602 requests. Region and token are taken by value, so they live in
// the coroutine for its whole run.
asio::awaitable<AwsResult<std::vector<SsoRoleChoice>>> sso_list_accounts_roles(core::HttpClient& http,
                                                                              std::string region,
                                                                              std::string access_token) {
  std::vector<core::Json> entries;
  std::optional<std::string> token;
  for (int page = 0; page < 2; ++page) {
    AwsPairs query = {{"max_result", "100"}};
    if (token) query.emplace_back("next_token", *token);
    core::HttpRequest request;
    request.url = portal_address(region, "/assignment/accounts", query);
    request.headers = {{"x-amz-sso_bearer_token", access_token}};
    auto answer = co_await aws_json_send(http, std::move(request));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    // An answer without a list counts as an empty page, not as an error.
    if (answer->is_object() && answer->contains("accountList") && (*answer)["accountList"].is_array())
      for (auto& e : (*answer)["accountList"]) entries.push_back(std::move(e));
    // Cleared before the new answer is read, so a page without `nextToken` ends the loop instead
    // of asking for the same page again.
    token.reset();
    if (answer->is_object() && answer->contains("nextToken") && (*answer)["nextToken"].is_string())
      token = (*answer)["nextToken"].get<std::string>();
    if (!token) break;
  }
  // Holds the number of role listings below within bounds even if a page brings more entries than
  // `max_result` asked for.
  if (entries.size() > 200) entries.resize(200);
  std::vector<SsoRoleChoice> choices;
  for (const auto& entry : entries) {
    // Entries without a proper account id are skipped, since the id goes into the role query and
    // later into the stored subject.
    if (!entry.is_object() || !entry.contains("accountId") || !is_twelve_digits(entry["accountId"])) continue;
    const std::string id = entry["accountId"].get<std::string>();
    // The id stands in for a missing name, so sorting and the display name have something to work
    // with.
    const std::string name = entry.contains("accountName") && entry["accountName"].is_string()
                                 ? entry["accountName"].get<std::string>()
                                 : id;
    const std::string email = text_of(entry, "emailAddress");
    std::optional<std::string> next;
    for (int page = 0; page < 3; ++page) {
      AwsPairs query = {{"account_id", id}, {"max_result", "100"}};
      if (next) query.emplace_back("next_token", *next);
      core::HttpRequest request;
      request.url = portal_address(region, "/assignment/roles", query);
      request.headers = {{"x-amz-sso_bearer_token", access_token}};
      auto answer = co_await aws_json_send(http, std::move(request));
      if (!answer) co_return std::unexpected(std::move(answer.error()));
      if (answer->is_object() && answer->contains("roleList") && (*answer)["roleList"].is_array())
        for (const auto& role : (*answer)["roleList"])
          if (role.is_object() && role.contains("roleName") && role["roleName"].is_string())
            choices.push_back({id, name, email, role["roleName"].get<std::string>()});
      next.reset();
      if (answer->is_object() && answer->contains("nextToken") && (*answer)["nextToken"].is_string())
        next = (*answer)["nextToken"].get<std::string>();
      if (!next) break;
    }
  }
  std::vector<std::pair<std::string, SsoRoleChoice>> keyed;
  // std::move is only a cast here; the pair is built after both arguments are evaluated, so the
  // key is made from a name that is still in place.
  for (auto& c : choices) keyed.emplace_back(core::to_lower(c.account_name), std::move(c));
  // Orders by account name without regard to case, then by role name. Two accounts with the same
  // name therefore mix by role, and entries equal in both keep the order AWS gave.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return a.second.role_name < b.second.role_name;
  });
  std::vector<SsoRoleChoice> sorted;
  for (auto& [k, c] : keyed) sorted.push_back(std::move(c));
  co_return sorted;
}

// Turns an AWS error into a sentence for the user. Status 0 with no code means the message was
// made in the program, so it is passed on without AWS being named as its source. Codes are
// compared both in the OAuth spelling and as exception names.
std::string sso_error_message(const AwsError& error, std::string_view region) {
  if (error.status == 0 && error.code.empty()) return error.message;
  if (error.code == "invalid_request" || error.code == "InvalidRequestException")
    return fmt::format("AWS refused the sign-in: {}. Check the access portal URL and that IAM Identity Center is in {}.",
                       error.message, region);
  if (error.code == "InvalidClientException" || error.code == "UnauthorizedClientException")
    return "AWS no longer accepts Talvick's sign-in registration. Start again.";
  if (is_aws_throttling(error)) return "AWS asked Talvick to slow down. Try again in a minute.";
  return "IAM Identity Center said: " + error.message;
}

// Adds five seconds for each slow-down answer up to 30: 5 becomes 10, and 28 becomes 30.
std::uint64_t sso_slow_down_interval(std::uint64_t interval_s) { return std::min<std::uint64_t>(interval_s + 5, 30); }

// Without an interval from AWS it is 5 seconds. The lower bound turns 0 into 1, so that waiting
// can't become a loop without pauses, and 120 is cut to 30.
std::uint64_t sso_poll_interval(const core::Json& device_answer) {
  return std::clamp<std::uint64_t>(whole_member(device_answer, "interval").value_or(5), 1, 30);
}

// `openFailure` is present only when the browser couldn't be opened. The device code isn't part of
// this; it stays in the pending sign-in.
core::OrderedJson sso_start_json(const SsoStart& start) {
  core::OrderedJson o;
  o["userCode"] = start.user_code;
  o["verificationUri"] = start.verification_uri;
  o["verificationUriComplete"] = start.verification_uri_complete;
  o["expiresInS"] = start.expires_in_s;
  if (start.open_failure) o["openFailure"] = *start.open_failure;
  return o;
}

// Checks all input before the first request, then registers a client and asks for a device code.
// The slot is changed only after both calls succeed, so a failed start leaves an earlier sign-in
// running. An account to reconnect need only exist at this point; aws_sso_finish checks that the
// chosen role matches it. Holding `accounts` by shared pointer keeps the context alive while the
// coroutine is suspended.
asio::awaitable<core::Result<SsoStart>> aws_sso_start(std::shared_ptr<AccountsContext> accounts,
                                                      std::string start_url, std::string region,
                                                      std::optional<std::string> reconnect, std::uint64_t now_ms) {
  auto provider = accounts->providers ? accounts->providers("aws") : nullptr;
  if (!provider) co_return core::fail("Unknown provider aws.");
  auto portal = is_aws_portal_url(start_url);
  if (!portal) co_return core::fail(portal.error());
  if (!is_aws_region(region)) co_return core::fail("Choose the region of your IAM Identity Center.");
  if (reconnect) {
    auto loaded = load_account(*accounts, *reconnect);
    if (!loaded) co_return core::fail(loaded.error());
  }
  if (!accounts->http) co_return core::fail("Couldn't reach AWS: no HTTP client");

  core::OrderedJson registration;
  registration["clientName"] = "Talvick";
  registration["clientType"] = "public";
  registration["scopes"] = {"sso:account:access"};
  registration["grantTypes"] = {"urn:ietf:params:oauth:grant-type:device_code", "refresh_token"};
  auto registered = co_await aws_json_send(*accounts->http, json_post(aws_oidc_url(region, "/client/register"), registration));
  if (!registered) co_return core::fail(sso_error_message(registered.error(), region));
  auto pending = std::make_shared<AwsSsoPending>();
  pending->oidc_client_id = text_of(*registered, "clientId");
  pending->oidc_client_secret = text_of(*registered, "clientSecret");
  // Both values are sent with every later token request, so a registration without either is of no
  // use.
  if (pending->oidc_client_id.empty() || pending->oidc_client_secret.empty())
    co_return core::fail("AWS didn't register Talvick for sign-in.");
  // AWS gives seconds and the field holds milliseconds. A value too large to multiply by 1000
  // becomes the largest number instead of wrapping round to an early date.
  if (auto expires = whole_member(*registered, "clientSecretExpiresAt"))
    pending->oidc_client_expires_at_ms = *expires > std::numeric_limits<std::uint64_t>::max() / 1000
                                             ? std::numeric_limits<std::uint64_t>::max()
                                             : *expires * 1000;
  else
    pending->oidc_client_expires_at_ms = now_ms + kNinetyDaysMs;

  core::OrderedJson device;
  device["clientId"] = pending->oidc_client_id;
  device["clientSecret"] = pending->oidc_client_secret;
  device["startUrl"] = *portal;
  auto answer = co_await aws_json_send(*accounts->http, json_post(aws_oidc_url(region, "/device_authorization"), device));
  if (!answer) co_return core::fail(sso_error_message(answer.error(), region));
  SsoStart start;
  pending->device_code = text_of(*answer, "deviceCode");
  start.user_code = text_of(*answer, "userCode");
  start.verification_uri = text_of(*answer, "verificationUri");
  const std::string complete = text_of(*answer, "verificationUriComplete");
  // An empty address passes this check, but one that is present must be https, as it is shown to
  // the user or opened in the browser.
  const auto not_https = [](const std::string& u) { return !u.empty() && !u.starts_with("https://"); };
  if (pending->device_code.empty() || start.user_code.empty() || not_https(start.verification_uri) || not_https(complete))
    co_return core::fail("AWS didn't start the sign-in.");
  start.expires_in_s = whole_member(*answer, "expiresIn").value_or(600);
  pending->interval_s = sso_poll_interval(*answer);
  // The cap keeps the product at about half the 64-bit range, which leaves room for adding the
  // current time.
  pending->deadline_ms = now_ms + std::min<std::uint64_t>(start.expires_in_s, std::numeric_limits<std::uint64_t>::max() / 2000) * 1000;
  // The complete address already carries the user code; without it the user opens the plain one
  // and types the code.
  start.verification_uri_complete = complete.empty() ? start.verification_uri : complete;
  pending->start_url = *portal;
  pending->region = region;
  pending->reconnect = std::move(reconnect);

  if (auto slot = accounts->aws_sso_pending.lock()) {
    // The older waiter keeps its own reference to its sign-in, so replacing the slot alone
    // wouldn't stop it; the mark does.
    if (**slot) (**slot)->cancelled->store(true);
    **slot = pending;
  }
  // A browser that can't be opened doesn't end the sign-in: the form shows the code and the
  // address to open by hand.
  if (start.verification_uri_complete.starts_with("https://") && accounts->open_url)
    if (auto opened = accounts->open_url(start.verification_uri_complete); !opened)
      start.open_failure = opened.error().message;
  co_return start;
}

// Polls until the user approves, declines, cancels or runs out of time, then lists the roles. The
// sign-in stays in the slot, because aws_sso_finish takes it from there. This belongs after
// aws_sso_start: a sign-in set up by aws_sso_reuse has no device code and ends here as expired.
asio::awaitable<core::Result<std::vector<SsoRoleChoice>>> aws_sso_wait(std::shared_ptr<AccountsContext> accounts) {
  auto provider = accounts->providers ? accounts->providers("aws") : nullptr;
  if (!provider) co_return core::fail("Unknown provider aws.");
  std::shared_ptr<AwsSsoPending> pending;
  if (auto slot = accounts->aws_sso_pending.lock()) pending = **slot;
  if (!pending) co_return core::fail(std::string(kStartAgain));
  // The fields a wait reads never change after the start; its interval is its own copy.
  const auto cancelled = pending->cancelled;
  std::uint64_t interval = pending->interval_s;
  if (!accounts->http) co_return core::fail("Couldn't reach AWS: no HTTP client");
  SsoTokens tokens;
  while (true) {
    // Checked once per round, so a cancel during the request or the sleep takes effect when the
    // loop comes back here.
    if (cancelled->load()) co_return core::fail("cancelled");
    // A clock before 1970 counts as zero, since a negative number would turn into a huge unsigned
    // one. The time is taken before the request, so the token expiry computed from it errs on the
    // early side.
    const auto now = static_cast<std::uint64_t>(std::max<std::int64_t>(0, core::system_clock().now_ms()));
    if (pending->device_code.empty() || now >= pending->deadline_ms) co_return core::fail(std::string(kExpired));
    core::OrderedJson body;
    body["clientId"] = pending->oidc_client_id;
    body["clientSecret"] = pending->oidc_client_secret;
    body["grantType"] = "urn:ietf:params:oauth:grant-type:device_code";
    body["deviceCode"] = pending->device_code;
    auto answer = co_await aws_json_send(*accounts->http, json_post(aws_oidc_url(pending->region, "/token"), body));
    if (!answer) {
      const std::string& code = answer.error().code;
      // Not approved yet is the normal case: nothing changes, and the code goes on to the sleep
      // below.
      if (code == "authorization_pending" || code == "AuthorizationPendingException") {
      } else if (code == "slow_down" || code == "SlowDownException") {
        interval = sso_slow_down_interval(interval);
      } else if (code.find("AccessDenied") != std::string::npos || code == "access_denied") {
        co_return core::fail("The sign-in was declined in the browser.");
      } else if (code.find("ExpiredToken") != std::string::npos || code == "expired_token") {
        co_return core::fail(std::string(kExpired));
      } else {
        co_return core::fail(sso_error_message(answer.error(), pending->region));
      }
      // The pause comes after a poll, so the first poll goes out at once. Only the pending and
      // slow-down answers get here.
      co_await core::async_sleep(accounts->aws_sso_limits.interval_unit * static_cast<std::int64_t>(interval));
      continue;
    }
    tokens.access_token = text_of(*answer, "accessToken");
    if (tokens.access_token.empty()) co_return core::fail("AWS didn't hand over a sign-in.");
    // A refresh token is optional; without one the field stays unset rather than holding an empty
    // string.
    if (auto refresh = text_of(*answer, "refreshToken"); !refresh.empty()) tokens.refresh_token = refresh;
    const std::uint64_t expires_in = whole_member(*answer, "expiresIn").value_or(3600);
    tokens.expires_at_ms = now + std::min<std::uint64_t>(expires_in, std::numeric_limits<std::uint64_t>::max() / 2000) * 1000;
    break;
  }
  auto listed = co_await sso_list_accounts_roles(*accounts->http, pending->region, tokens.access_token);
  if (!listed) co_return core::fail(sso_error_message(listed.error(), pending->region));
  if (listed->empty())
    co_return core::fail(
        "Your IAM Identity Center user has no AWS account or role to use. Ask your administrator to assign one (a "
        "read-only permission set is enough).");
  // Stored only while this wait's own sign-in is still the pending one.
  if (auto slot = accounts->aws_sso_pending.lock())
    if (**slot == pending && !cancelled->load()) {
      // The presence of tokens is what aws_sso_finish looks for, so it refuses a sign-in whose
      // wait hasn't got this far. If another sign-in took the slot during the listing, the roles
      // are still returned but nothing is stored.
      pending->tokens = tokens;
      pending->choices = *listed;
    }
  co_return std::move(*listed);
}

// Turns the pending sign-in into a stored account. The sign-in is taken out of the slot first, so
// it is used up even when a later step fails, and the user has to begin again. The order after
// that is to check the choice, fetch role keys, store the account with its secret, and then share
// the new tokens with related accounts.
asio::awaitable<core::Result<Account>> aws_sso_finish(std::shared_ptr<AccountsContext> accounts, std::string account_id,
                                                      std::string role_name, std::uint64_t now_ms) {
  auto provider = accounts->providers ? accounts->providers("aws") : nullptr;
  if (!provider) co_return core::fail("Unknown provider aws.");
  auto pending = take_pending(*accounts);
  if (!pending || !pending->tokens) co_return core::fail(std::string(kStartAgain));
  // Only a pair from the listing is accepted, so account and role can't be ones this sign-in
  // wasn't offered.
  auto chosen = std::find_if(pending->choices.begin(), pending->choices.end(), [&](const SsoRoleChoice& c) {
    return c.account_id == account_id && c.role_name == role_name;
  });
  if (chosen == pending->choices.end()) co_return core::fail("Choose one of the roles listed.");
  // Account and role together identify the stored account: "123456789012/ReadOnly" and
  // "123456789012/Admin" are two accounts, while signing in to the same pair again updates the
  // first.
  const std::string subject = account_id + "/" + role_name;
  if (pending->reconnect) {
    auto loaded = load_account(*accounts, *pending->reconnect);
    if (!loaded) co_return core::fail(loaded.error());
    if (loaded->subject != subject)
      co_return core::fail(fmt::format(
          "That's a different account or role than {}. Choose {} again, or add this one as a new account.",
          loaded->display_name, loaded->display_name));
  }
  AwsCredential credential;
  credential.oauth.client_id = "aws-sso";
  credential.oauth.access_token = pending->tokens->access_token;
  credential.oauth.refresh_token = pending->tokens->refresh_token;
  credential.oauth.expires_at_ms = pending->tokens->expires_at_ms;
  credential.oauth.scope = "sso:account:access";
  credential.oauth.account = account_id;
  credential.account_id = account_id;
  credential.start_url = pending->start_url;
  credential.sso_region = pending->region;
  credential.oidc_client_id = pending->oidc_client_id;
  credential.oidc_client_secret = pending->oidc_client_secret;
  credential.oidc_client_expires_at_ms = pending->oidc_client_expires_at_ms;
  credential.role_name = role_name;
  // A sign-in from aws_sso_reuse brings its session along, so the accounts made from it share one
  // id; a browser sign-in starts a new one.
  credential.session = pending->session ? *pending->session : core::new_id();
  if (!accounts->http) co_return core::fail("Couldn't reach AWS: no HTTP client");
  // Fetched before anything is stored, so a role that yields no keys doesn't become an account.
  auto role_keys = co_await aws_sso_role_keys(*accounts->http, credential, credential.oauth.access_token);
  if (!role_keys) co_return core::fail(sso_error_message(role_keys.error(), pending->region));

  auto found = find_accounts_by_subject(*accounts, provider->id, subject);
  if (!found) co_return core::fail(found.error());
  const bool is_new = found->empty();
  Account account;
  // An existing account keeps its id and creation time; the assignments below overwrite the rest
  // of what they name, including marks left by an expired sign-in.
  if (!is_new) {
    account = std::move(found->front());
  } else {
    account.id = core::new_id();
    account.provider = provider->id;
    account.subject = subject;
    account.created_ms = now_ms;
  }
  account.display_name = fmt::format("{} ({})", chosen->account_name, role_name);
  account.email = fmt::format("{} · {}", account_id, role_name);
  account.scopes = {"aws:read", "aws:sso"};
  account.client_id = "aws-sso";
  account.avatar.reset();
  account.status_message.reset();
  account.sign_in_expires_ms.reset();
  account.reminded_ms.reset();
  account.needs_relogin = false;
  account.picks = 0;
  account.updated_ms = now_ms;
  account.last_refreshed_ms = now_ms;
  account.signed_in_ms = now_ms;
  if (auto stored = store_account_with_secret(*accounts, account, write_aws_credential(credential), is_new); !stored)
    co_return core::fail(stored.error());
  // Cached only once the account is stored, so no keys are kept for an account that failed to
  // save.
  cache_role_keys(*accounts, account.id, std::move(*role_keys));

  // Earlier accounts of the same portal and region whose role is still listed share the new
  // sign-in, and lose their "sign in again" mark.
  if (!pending->session && accounts->secrets) {
    // From here on, failures are passed over: the new account is already stored, and another
    // account that can't be updated shouldn't make the sign-in fail.
    if (auto all = list_account_records(*accounts)) {
      for (auto& other : *all) {
        if (other.id == account.id || other.provider != provider->id) continue;
        auto record = load_aws_credential(*accounts->secrets, other.id);
        if (!record || !*record) continue;
        AwsCredential& old = **record;
        // Records that already carry this session are left alone, and so are those of another
        // portal or region, for which the new tokens weren't issued.
        if (old.oauth.client_id != "aws-sso" || old.session == credential.session || old.start_url != credential.start_url ||
            old.sso_region != credential.sso_region)
          continue;
        // An account whose role is no longer listed keeps its old tokens and its mark, since the
        // new sign-in doesn't reach that role.
        if (std::none_of(pending->choices.begin(), pending->choices.end(), [&](const SsoRoleChoice& c) {
              return c.account_id == old.account_id && c.role_name == old.role_name;
            }))
          continue;
        // The client registration is copied together with the tokens, because a refresh token
        // works only with the client it was issued to. Account id and role name stay as they were.
        old.oauth.client_id = credential.oauth.client_id;
        old.oauth.access_token = credential.oauth.access_token;
        old.oauth.refresh_token = credential.oauth.refresh_token;
        old.oauth.expires_at_ms = credential.oauth.expires_at_ms;
        old.oauth.scope = credential.oauth.scope;
        old.oauth.refresh_expires_at_ms = credential.oauth.refresh_expires_at_ms;
        old.oidc_client_id = credential.oidc_client_id;
        old.oidc_client_secret = credential.oidc_client_secret;
        old.oidc_client_expires_at_ms = credential.oidc_client_expires_at_ms;
        old.session = credential.session;
        if (!accounts->secrets->set(account_secret_entry(other.id), write_aws_credential(old))) continue;
        // The mark is cleared only after the new secret has been written; a failed write has
        // already moved on to the next account.
        if (other.needs_relogin && accounts->store) {
          other.needs_relogin = false;
          other.status_message.reset();
          other.updated_ms = now_ms;
          other.last_refreshed_ms = now_ms;
          (void)save_account(*accounts->store, other);
        }
      }
    }
  }
  notify_accounts_changed(*accounts);
  // Read back from storage, so the caller gets the account as it was saved.
  co_return load_account(*accounts, account.id);
}

namespace {

// The usable IAM Identity Center accounts with their records, in account order.
std::vector<std::pair<Account, AwsCredential>> usable_sso_accounts(AccountsContext& accounts) {
  // Leaves out accounts that need a new sign-in and those whose record is missing or can't be
  // read. A failed listing also gives an empty result, so a caller that must tell the two apart
  // has to list the accounts itself.
  std::vector<std::pair<Account, AwsCredential>> out;
  if (!accounts.secrets) return out;
  auto all = list_account_records(accounts);
  if (!all) return out;
  for (auto& account : *all) {
    if (account.provider != "aws" || account.client_id != "aws-sso" || account.needs_relogin) continue;
    auto record = load_aws_credential(*accounts.secrets, account.id);
    if (!record || !*record) continue;
    out.emplace_back(std::move(account), std::move(**record));
  }
  return out;
}

}  // namespace

// Returns each pair of portal and region once, in account order: three roles of one portal in one
// region give a single entry.
std::vector<SsoSession> aws_sso_sessions(AccountsContext& accounts) {
  std::vector<SsoSession> out;
  for (const auto& [account, record] : usable_sso_accounts(accounts)) {
    SsoSession session{record.start_url, record.sso_region};
    if (std::find(out.begin(), out.end(), session) == out.end()) out.push_back(std::move(session));
  }
  return out;
}

// Holds just portal and region, the two values aws_sso_reuse needs to find the sign-in again; no
// tokens go out.
core::OrderedJson sso_sessions_json(const std::vector<SsoSession>& sessions) {
  core::OrderedJson out = core::OrderedJson::array();
  for (const auto& s : sessions) {
    core::OrderedJson entry;
    entry["startUrl"] = s.start_url;
    entry["region"] = s.region;
    out.push_back(std::move(entry));
  }
  return out;
}

// Tries to offer the roles of a portal without a browser. An empty optional means there is no
// stored sign-in that still works and the caller should go through aws_sso_start; an error means
// something else failed. On success the slot holds a sign-in that already has tokens, so
// aws_sso_finish can come next.
asio::awaitable<core::Result<std::optional<std::vector<SsoRoleChoice>>>> aws_sso_reuse(
    std::shared_ptr<AccountsContext> accounts, std::string start_url, std::string region, std::uint64_t now_ms) {
  using Choices = std::optional<std::vector<SsoRoleChoice>>;
  auto provider = accounts->providers ? accounts->providers("aws") : nullptr;
  if (!provider) co_return core::fail("Unknown provider aws.");
  auto portal = is_aws_portal_url(start_url);
  if (!portal) co_return core::fail(portal.error());
  // usable_sso_accounts hides a listing failure behind an empty result, so it is asked for here
  // first and reported as an error.
  if (auto listed = list_account_records(*accounts); !listed) co_return core::fail(listed.error());
  std::optional<Account> chosen;
  // The first matching account in account order lends its sign-in; the exact comparison relies on
  // the normal form from is_aws_portal_url.
  for (auto& [account, record] : usable_sso_accounts(*accounts))
    if (record.start_url == *portal && record.sso_region == region) {
      chosen = std::move(account);
      break;
    }
  if (!chosen) co_return Choices{};
  if (!accounts->http) co_return core::fail("Couldn't reach AWS: no HTTP client");

  // The lock covers reading, renewing and storing the tokens, never the listing: a step that
  // needs role keys meanwhile only waits for the renewal.
  AwsCredential credential;
  {
    auto held = co_await accounts->aws_sign_in.acquire();
    if (!held) co_return core::fail(held.error().message);
    // Read again under the lock, because another task may have renewed the tokens since the search
    // above, and the earlier copy could hold a refresh token that has been replaced.
    auto again = accounts->secrets ? load_aws_credential(*accounts->secrets, chosen->id)
                                   : core::Result<std::optional<AwsCredential>>(std::nullopt);
    if (!again) co_return core::fail(again.error());
    // The record disappeared between the search and the lock, which counts as having no sign-in.
    if (!*again) co_return Choices{};
    credential = std::move(**again);
    // A record without a session gets one, and it is saved at once: the same id goes into the
    // pending sign-in and is used when the sign-in is ended.
    if (credential.session.empty()) {
      credential.session = core::new_id();
      if (auto failure = save_renewed_sso_tokens(*accounts, credential, chosen->id)) co_return core::fail(*failure);
    }
    // Renews up to a minute ahead, so the token doesn't run out during the listing: with 50
    // seconds left it is renewed, with 61 it is used as it is.
    if (credential.oauth.expires_at_ms <= now_ms + 60'000) {
      auto fresh = co_await sso_refresh_token(*accounts->http, credential, now_ms);
      if (!fresh) {
        // Only a sign-in that has ended leads back to the browser. Other failures, such as
        // throttling, are reported and leave the stored sign-in in place.
        if (is_sso_sign_in_ended(fresh.error())) {
          (void)end_sso_sign_in(*accounts, *chosen, credential.session, now_ms);
          co_return Choices{};
        }
        co_return core::fail(sso_error_message(fresh.error(), region));
      }
      credential.oauth.access_token = fresh->access_token;
      credential.oauth.refresh_token = fresh->refresh_token;
      credential.oauth.expires_at_ms = fresh->expires_at_ms;
      // Saved before the lock is released, so the next holder reads the new tokens.
      if (auto failure = save_renewed_sso_tokens(*accounts, credential, chosen->id)) co_return core::fail(*failure);
    }
  }

  auto listed = co_await sso_list_accounts_roles(*accounts->http, region, credential.oauth.access_token);
  if (!listed) {
    // AWS can refuse a token whose stored expiry still lies ahead, so the sign-in is ended here
    // too and the caller is told to start afresh.
    if (listed.error().status == 401 || listed.error().code == "UnauthorizedException") {
      (void)end_sso_sign_in(*accounts, *chosen, credential.session, now_ms);
      co_return Choices{};
    }
    co_return core::fail(sso_error_message(listed.error(), region));
  }
  auto pending = std::make_shared<AwsSsoPending>();
  pending->start_url = *portal;
  pending->region = region;
  pending->oidc_client_id = credential.oidc_client_id;
  pending->oidc_client_secret = credential.oidc_client_secret;
  pending->oidc_client_expires_at_ms = credential.oidc_client_expires_at_ms;
  pending->choices = *listed;
  pending->tokens = SsoTokens{credential.oauth.access_token, credential.oauth.refresh_token,
                              credential.oauth.expires_at_ms};
  // A set session tells aws_sso_finish to keep this id and to skip sharing tokens with other
  // accounts.
  pending->session = credential.session;
  // Interval and deadline are zero and there is no device code, because nothing is left to poll
  // for.
  pending->interval_s = 0;
  pending->deadline_ms = 0;
  if (auto slot = accounts->aws_sso_pending.lock()) {
    if (**slot) (**slot)->cancelled->store(true);
    **slot = pending;
  }
  co_return Choices{std::move(*listed)};
}

// Empties the slot and sets the mark, which reaches a running aws_sso_wait through its own
// reference. Without a pending sign-in it does nothing.
void aws_sso_cancel(AccountsContext& accounts) {
  if (auto pending = take_pending(accounts)) pending->cancelled->store(true);
}

}  // namespace talvick::pipelines::auth
