/*
 * Ends an account's sign-in and then deletes what is stored for it. revoke_account loads the
 * account, its provider and its credential, and the credential's kind picks the branch: a note for
 * the user, Slack's or AWS's own call, or revoke_oauth_token. The branches fill one `removal`, and
 * a failure in them returns before the keychain entry or the row is touched, so the removal can be
 * tried again. After that the order is fixed: secret, cached tokens, row, notification, and last
 * the move of steps to the sibling, which was looked up at the start.
 */
#include "pipelines/auth/removal.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/diag.h"
#include "core/http.h"
#include "core/json.h"
#include "core/url.h"
#include "pipelines/auth/aws_accounts.h"
#include "pipelines/auth/credentials.h"
#include "pipelines/auth/mail_presets.h"
#include "pipelines/auth/mail_records.h"
#include "pipelines/auth/records.h"
#include "pipelines/auth/refusals.h"

namespace talvick::pipelines::auth {

namespace asio = core::asio;

namespace {

// Applies to one request, not to the whole removal: a Slack account with a bot token and a user
// token makes two requests in turn and can wait twice this long.
constexpr std::chrono::milliseconds kRevokeLimit{30'000};

// auth.revoke with the token; a token Slack already refuses counts as revoked.
asio::awaitable<core::Status> slack_auth_revoke(core::HttpClient& http, const std::string& base,
                                                const std::string& token) {
  core::HttpRequest request;
  request.method = "POST";
  // The method name is appended as it is, so `base` has to end with a slash already.
  request.url = base + "auth.revoke";
  request.headers = {{"Authorization", "Bearer " + token},
                     {"Content-Type", "application/x-www-form-urlencoded"}};
  request.total_limit = kRevokeLimit;
  auto answer = co_await http.send(std::move(request));
  if (!answer) co_return core::fail(core::ErrorKind::Network, "couldn't reach Slack: " + answer.error().message);
  auto json = core::parse_json(answer->body);
  if (answer->status >= 200 && answer->status < 300 && json && json->is_object() &&
      json->value("ok", false) == true)
    co_return core::Status{};
  // Stands in when the answer is no JSON or names no error. It is not one of the auth codes, so
  // such an answer counts as a failure and not as a revoked token.
  std::string code = "unknown_error";
  if (json && json->is_object() && json->contains("error") && (*json)["error"].is_string())
    code = (*json)["error"].get<std::string>();
  if (is_slack_auth_error(code)) co_return core::Status{};
  co_return core::fail(core::ErrorKind::Network, "Slack wouldn't revoke it: " + code);
}

}  // namespace

asio::awaitable<core::Result<Revocation>> revoke_oauth_token(core::HttpClient& http, std::string token,
                                                             std::optional<OAuthClient> client,
                                                             const Provider& provider) {
  // Without an endpoint nothing is sent. CannotRevoke is a normal result and not an error, so
  // revoke_account goes on to delete the account without needing Force::Yes.
  if (!provider.revoke_url) co_return Revocation::CannotRevoke;
  core::FormPairs form{{"token", std::move(token)}};
  // The client is named only to providers marked for it, and a client without a secret sends its
  // id alone.
  if (client && provider.revoke_sends_client) {
    form.emplace_back("client_id", client->id);
    if (client->secret) form.emplace_back("client_secret", *client->secret);
  }
  core::HttpRequest request;
  request.method = "POST";
  request.url = *provider.revoke_url;
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  request.body = core::form_urlencode(form);
  request.total_limit = kRevokeLimit;
  auto answer = co_await http.send(std::move(request));
  if (!answer)
    co_return core::fail(core::ErrorKind::Network,
                         fmt::format("couldn't reach {}: {}", provider.name, answer.error().message));
  if (answer->status >= 200 && answer->status < 300) co_return Revocation::Revoked;
  auto json = core::parse_json(answer->body);
  std::string error;
  if (json && json->is_object() && json->contains("error") && (*json)["error"].is_string())
    error = (*json)["error"].get<std::string>();
  // Both the status and the code must match. Any other refusal, such as a 400 with
  // "invalid_client", is a failure, because the token may still work.
  if (answer->status == 400 && error == "invalid_token") co_return Revocation::AlreadyRevoked;
  // The code is added only when the body had one: "(HTTP 503)" or "(HTTP 400, invalid_client)".
  co_return core::fail(core::ErrorKind::Network,
                       fmt::format("{} didn't revoke the sign-in (HTTP {}{})", provider.name,
                                   answer->status, error.empty() ? "" : ", " + error));
}

namespace {

// Another sign-in of the account's Google address that steps can move to: of the same address,
// not of an earlier client, preferring the built-in client's; none when the list can't be read.
std::optional<std::string> sibling_of(AccountsContext& accounts, std::string_view account_id) {
  if (!accounts.store) return std::nullopt;
  auto list = list_account_records(*accounts.store, accounts.builtin_ids());
  if (!list) return std::nullopt;
  auto self = std::find_if(list->begin(), list->end(), [&](const Account& a) { return a.id == account_id; });
  // Accounts without an address key must not be compared: two empty keys would be equal and steps
  // could move to an unrelated account.
  if (self == list->end() || self->address_key.empty()) return std::nullopt;
  // Remembers the first sibling with a client of its own, used only if the loop finds none with
  // the built-in client. With B (own client) listed before C (built-in), C is returned; with B
  // alone, B is.
  const Account* first = nullptr;
  for (const Account& a : *list) {
    if (a.id == account_id || a.address_key != self->address_key || a.earlier_client) continue;
    if (!a.own_client) return a.id;
    if (!first) first = &a;
  }
  return first ? std::optional<std::string>(first->id) : std::nullopt;
}

// Where a removed mail account's password still works: its provider's app-password page, the
// Bridge for Proton, else the provider in general (also when the record can't be read).
std::string mail_removal_note(platform::SecretStore& secrets, std::string_view account_id) {
  auto record = load_mail_account_secret(secrets, account_id);
  // The record can fail to load or load as empty, so both levels are tested before the preset is
  // looked up. In either case `preset` is null and the general note at the end is used.
  const MailPreset* preset = record && *record ? mail_preset((*record)->mail.preset) : nullptr;
  if (preset && preset->password_url)
    return fmt::format("Removed from Talvick. The password still works until you delete it at {} ({}).",
                       preset->name, *preset->password_url);
  if (preset && preset->id == "proton")
    return "Removed from Talvick. To end its access, change the Bridge password in Bridge.";
  return "Removed from Talvick. The password still works until you change or delete it at your provider.";
}

// Moves every step on `from` onto `to`; the number of pipelines saved, or why it stopped (the
// pipelines saved before stay saved).
core::Result<std::size_t> move_steps(store::SharedStore& shared, std::string_view from, const std::string& to) {
  // Held until the function returns, so loading, changing and saving happen under one lock. A
  // caller must have let go of its own lock on the store first.
  auto lock = store::lock_open_store(shared);
  if (!lock) return core::fail(lock.error());
  auto workflows = store::load_workflows(*(*lock)->db);
  if (!workflows) return core::fail(workflows.error());
  std::size_t saved = 0;
  for (store::Workflow& w : *workflows) {
    bool changed = false;
    for (store::Node& n : w.nodes) {
      if (n.account_ref && *n.account_ref == from) {
        n.account_ref = to;
        changed = true;
      }
    }
    // Pipelines without a step on `from` are neither written nor counted. One with three such
    // steps is saved once and adds 1 to the result.
    if (!changed) continue;
    if (auto written = store::save_workflow(*(*lock)->db, w); !written) return core::fail(written.error());
    ++saved;
  }
  return saved;
}

// The AWS way: the cached role keys dropped; an IAM Identity Center sign-in that no other
// account shares is signed out at the access portal.
struct AwsEnding {
  bool revoked = false;
  // Says what the user should know when no sign-out was attempted. A sign-out that was tried sets
  // `revoked` or `reason` instead.
  std::optional<std::string> note;
  std::optional<std::string> reason;  // why the sign-out failed
};

asio::awaitable<core::Result<AwsEnding>> end_aws_sign_in(std::shared_ptr<AccountsContext> accounts,
                                                         std::string account_id, const Provider& provider) {
  // Comes before anything that can fail, so the cached role keys are gone even if the removal then
  // stops.
  forget_role_keys(*accounts, account_id);
  auto credential = load_aws_credential(*accounts->secrets, account_id);
  if (!credential) co_return core::fail(credential.error());
  AwsEnding ending;
  if (!*credential) {
    ending.note = "There was no sign-in left to end.";
    co_return ending;
  }
  // Access keys have no portal session to sign out of, so this case ends with a note and no
  // request.
  if ((*credential)->oauth.client_id == "aws-keys") {
    ending.note = fmt::format(
        "Removed from Talvick. The access key itself still works until you deactivate or delete "
        "it in IAM ({}).", provider.permissions_url);
    co_return ending;
  }
  auto sharing = aws_sso_accounts_sharing(*accounts, (*credential)->session);
  // The account being removed may be in the list itself; left there, it would count as another
  // user of the session and the sign-out would be skipped.
  std::erase_if(sharing, [&](const auto& other) { return other.first.id == account_id; });
  if (!sharing.empty()) {
    // Picks the wording: one other account gives "the other role that uses it", two give "the
    // other roles that use it".
    const bool one = sharing.size() == 1;
    ending.note = fmt::format("Removed from Talvick. The AWS sign-in stays for the other role{} that use{} it.",
                              one ? "" : "s", one ? "s" : "");
    co_return ending;
  }
  if (!accounts->http) co_return core::fail("Couldn't reach AWS: no HTTP client");
  core::HttpRequest request;
  request.method = "POST";
  request.url = aws_portal_url(provider.base_override, (*credential)->sso_region, "/logout");
  request.headers = {{"x-amz-sso_bearer_token", (*credential)->oauth.access_token}};
  request.total_limit = std::chrono::milliseconds(20'000);
  auto answer = co_await accounts->http->send(std::move(request));
  if (!answer) {
    ending.reason = "Couldn't reach AWS: " + answer.error().message;
  } else if ((answer->status >= 200 && answer->status < 300) || answer->status == 401) {
    // A 401 counts as success too: the portal no longer accepts the token, so there is no session
    // left to end with it.
    ending.revoked = true;
  } else {
    ending.reason = aws_error_from_body(static_cast<std::uint16_t>(answer->status), std::nullopt,
                                        aws_answer_body(answer->body))
                        .message;
  }
  co_return ending;
}

}  // namespace

asio::awaitable<core::Result<Removal>> revoke_account(std::shared_ptr<AccountsContext> accounts,
                                                      std::string account_id, Force force) {
  // Looked up before anything is deleted, because sibling_of finds the address through this
  // account's own row.
  const std::optional<std::string> sibling = sibling_of(*accounts, account_id);
  auto account = load_account(*accounts, account_id);
  if (!account) co_return core::fail(account.error());
  auto provider = accounts->providers ? accounts->providers(account->provider) : nullptr;
  if (!provider) co_return core::fail(fmt::format("Unknown provider {}.", account->provider));
  if (!accounts->secrets) co_return core::fail(core::ErrorKind::Unavailable, "The system keyring isn't available.");
  // A keychain that can't be read stops the removal: the sign-in may still be there.
  auto credential = load_account_credential(*accounts->secrets, account_id);
  if (!credential) co_return core::fail(credential.error());

  Removal removal;
  // Decides what a failed revocation means. Without force it becomes an error starting with
  // kRevokeFailed, which marks the failures that Force::Yes gets past; with force, the note is
  // stored in `removal` and the deletion goes on. Errors returned without going through here stop
  // the removal even when it is forced.
  const auto refused = [&](const std::string& reason, std::string forced_note) -> core::Result<Removal> {
    if (force == Force::No) return core::fail(std::string(kRevokeFailed) + reason);
    removal.note = std::move(forced_note);
    return removal;
  };
  if (provider->id == "aws") {
    auto ended = co_await end_aws_sign_in(accounts, account_id, *provider);
    // Only a failed sign-out, given in `reason`, can be forced. An error in the result itself,
    // such as an unreadable credential, ends the removal here.
    if (!ended) co_return core::fail(ended.error());
    auto outcome = ended->reason ? refused(*ended->reason,
                                           fmt::format("{}. Removed from Talvick anyway; its sign-in ends "
                                                       "on its own when your organisation's session time is up.",
                                                       *ended->reason))
                                 : core::Result<Removal>(Removal{ended->revoked, ended->note, 0});
    if (!outcome) co_return core::fail(outcome.error());
    removal = std::move(*outcome);
  } else if (!*credential) {
    removal.note = "There was no sign-in left to revoke.";
  } else {
    // For sign-ins that aren't OAuth, client_id holds a fixed word naming the kind of token. A
    // value that matches none of the words below is taken as a real OAuth client and goes to the
    // last branch, so a new kind of token needs its own case here.
    const std::string& kind = (*credential)->client_id;
    const std::string& page = provider->permissions_url;
    if (kind == "discord-webhook") {
      removal.note =
          "Removed from Talvick. The webhook URL still works until you delete the webhook in the "
          "channel's settings → Integrations.";
    } else if (kind == "telegram-bot") {
      removal.note =
          "Removed from Talvick. The bot's token still works until you change it: send /token (or "
          "/revoke) to @BotFather.";
    } else if (kind == "discord-bot") {
      removal.note = fmt::format(
          "Removed from Talvick. The bot's token still works until you reset it (Developer Portal "
          "→ your app → Bot), and the bot stays in its servers: {}.", page);
    } else if (kind == "personal-access-token") {
      removal.note =
          provider->id == "fastmail"
              ? std::string("Removed from Talvick. The API token itself still works until you "
                            "remove it in Fastmail (Settings → Privacy & Security → Manage API tokens).")
              : fmt::format("Removed from Talvick. The token itself still works until you delete it "
                            "in {}'s developer console ({}).", provider->name, page);
    } else if (kind == "mail-password") {
      removal.note = mail_removal_note(*accounts->secrets, account_id);
    } else if (kind == "slack-app-tokens") {
      if (!accounts->http) co_return core::fail("couldn't reach Slack: no HTTP client");
      const std::string base = provider->api_bases.empty() ? std::string() : provider->api_bases.front();
      auto slack = load_slack_credential(*accounts->secrets, account_id);
      const std::string user_token = slack && *slack ? (*slack)->user_token : std::string();
      auto bot_done = co_await slack_auth_revoke(*accounts->http, base, (*credential)->access_token);
      // A default Status is a success, so an account without a user token depends on the bot
      // token's result alone. When there is one, it is tried even if the bot token failed. A
      // second attempt can finish a half-done removal, since a token revoked the first time is
      // then refused and counts as done.
      core::Status user_done;
      if (!user_token.empty()) user_done = co_await slack_auth_revoke(*accounts->http, base, user_token);
      if (bot_done && user_done) {
        removal.revoked = true;
        removal.note = fmt::format(
            "Its tokens are revoked. To delete the Talvick app from Slack too, open {}.", page);
      } else {
        const std::string reason = !bot_done ? bot_done.error().message : user_done.error().message;
        auto outcome = refused(reason, fmt::format("{}. Removed from Talvick anyway; to end its "
                                                   "access, delete the app at {}.", reason, page));
        if (!outcome) co_return core::fail(outcome.error());
      }
    } else {
      if (!accounts->http) co_return core::fail("couldn't reach the provider: no HTTP client");
      // Prefers the refresh token, as it can be used to get new access tokens; the access token is
      // sent only when there is no refresh token.
      const std::string token = (*credential)->refresh_token.value_or((*credential)->access_token);
      std::optional<OAuthClient> client;
      // A client that can't be found doesn't stop the removal: the request then goes out without
      // client fields, and the provider's answer decides.
      if (auto found = oauth_client_for(*accounts, *provider, account->client_id)) client = *found;
      auto revoked = co_await revoke_oauth_token(*accounts->http, token, client, *provider);
      if (revoked && *revoked == Revocation::Revoked) {
        removal.revoked = true;
      } else if (revoked && *revoked == Revocation::AlreadyRevoked) {
        removal.revoked = true;
        removal.note = "It had already been signed out.";
      } else if (revoked) {
        removal.note = fmt::format("{} can't revoke sign-ins from apps; remove Talvick's access at {}.",
                                   provider->name, page);
      } else {
        const std::string reason = revoked.error().message;
        // When forced, the lambda has already put the note into `removal`, so the outcome is only
        // checked for an error here.
        auto outcome = refused(reason, fmt::format("{}. Removed from Talvick anyway; to end its access, "
                                                   "visit {}.", reason, page));
        if (!outcome) co_return core::fail(outcome.error());
      }
    }
  }

  // The secret first: a row without a secret is harmless, a secret without its row is lost.
  if (auto removed = accounts->secrets->remove(account_secret_entry(account_id)); !removed)
    co_return core::fail(removed.error());
  forget_cached_tokens(*accounts, account_id);
  {
    // The inner block releases the store lock before the notification and before move_steps, which
    // takes the same lock itself.
    auto lock = store::lock_open_store(*accounts->store);
    if (!lock) co_return core::fail(lock.error());
    if (auto deleted = (*lock)->db->execute("DELETE FROM accounts WHERE id = ?1", account_id); !deleted)
      co_return core::fail(deleted.error());
  }
  // Sent after the row is deleted, so that a list read in response no longer has the account.
  notify_accounts_changed(*accounts);
  // The account is already gone at this point, so a failed move is only logged and the removal
  // still succeeds, with pipelines_moved left at 0.
  if (sibling) {
    auto moved = move_steps(*accounts->store, account_id, *sibling);
    if (moved)
      removal.pipelines_moved = *moved;
    else
      core::diag("pipelines: boxes not moved off a signed-out account: ", moved.error().message);
  }
  co_return removal;
}

}  // namespace talvick::pipelines::auth
