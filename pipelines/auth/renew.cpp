/*
 * Hands out a usable token for an account and keeps its stored sign-in alive. A request first
 * tries the token kept in memory; failing that, it takes the renewal lock, reads the account and
 * its keychain record again, and lets the kind held in the credential's client_id pick the OAuth
 * refresh or one of the service checks. AWS accounts branch off before that lock. Where a sign-in
 * turns out to be over, the account is marked, the list published and the user notified.
 * Everything works on one shared AccountsContext, and the kept copy of a secret is dropped before
 * its keychain record is rewritten or removed, so later requests don't get the old token.
 */
#include "pipelines/auth/renew.h"


#include <fmt/format.h>

#include <array>
#include <exception>
#include <system_error>
#include <thread>

#include "core/diag.h"
#include "pipelines/auth/aws_accounts.h"
#include "pipelines/auth/bot_accounts.h"
#include "pipelines/auth/check.h"
#include "pipelines/auth/records.h"
#include "pipelines/auth/refusals.h"
#include "pipelines/auth/requests.h"
#include "pipelines/auth/slack_accounts.h"
#include "core/endpoints.h"
#include "core/json.h"
#include "pipelines/auth/clients.h"

namespace talvick::pipelines::auth {

namespace asio = core::asio;

// ---------------------------------------------------------------------------------------------
// Parts of the service

std::optional<OAuthClient> no_builtin_oauth_client(std::string_view) { return std::nullopt; }

// A key the provider table doesn't have gives the empty text rather than an error.
std::string published_token_url(std::string_view provider) {
  auto found = find_provider(provider);
  return found ? found->token_url : std::string();
}

// Nobody joins the thread, so the work has to own everything it uses. It must not let an exception
// escape either: on a std::thread that ends the program. The catch covers the thread that could
// not be started, which would otherwise throw into the code that wanted to notify.
void launch_detached(std::function<void()> work) {
  try {
    std::thread(std::move(work)).detach();
  } catch (const std::system_error& e) {
    core::diag("pipelines: ", fmt::format("account notification failed: {}", e.what()));
  }
}

NotificationSender account_notification_sender(
    std::function<core::Status(const std::string&, const std::string&)> show,
    NotificationLaunch launch) {
  return [show = std::move(show), launch = std::move(launch)](std::string title, std::string body) {
    // The title and body are moved into the work because it may run after this call has returned.
    // The show hook is copied instead, since the same sender is called again for later
    // notifications.
    launch([show, title = std::move(title), body = std::move(body)] {
      auto shown = show(title, body);
      if (!shown)
        core::diag("pipelines: ",
                   fmt::format("account notification failed: {}", shown.error().message));
    });
  };
}

// A cache that can't be locked counts as a miss. An entry too close to its end is passed over but
// not erased; it stays until a new token replaces it or its prefix is forgotten.
std::optional<std::string> cached_resource_token(AccountsContext& accounts, std::string_view key,
                                                 std::uint64_t now_ms) {
  auto cache = accounts.token_cache.lock();
  if (!cache) return std::nullopt;
  auto it = (*cache)->find(key);
  // With now at 1,000,000 an entry ending at 1,060,000 is no longer given, while one ending at
  // 1,060,001 still is.
  if (it == (*cache)->end() || it->second.expires_at_ms <= now_ms + 60'000) return std::nullopt;
  return it->second.token;
}

void cache_resource_token(AccountsContext& accounts, std::string key, std::string token,
                          std::uint64_t expires_at_ms) {
  auto cache = accounts.token_cache.lock();
  if (!cache) return;
  (**cache)[std::move(key)] = AccountsContext::CachedToken{std::move(token), expires_at_ms};
}

void forget_tokens_with_prefix(AccountsContext& accounts, std::string_view prefix) {
  auto cache = accounts.token_cache.lock();
  if (!cache) return;
  // Tests every key instead of a key range, so an empty prefix would clear the whole cache.
  std::erase_if(**cache, [&](const auto& entry) { return entry.first.starts_with(prefix); });
}

void forget_cached_tokens(AccountsContext& accounts, std::string_view account_id) {
  accounts.reads.drop_secret(account_id);
  // The "|" closes the id: forgetting account "a1" drops "a1|x" but leaves "a12|x" of another
  // account alone.
  forget_tokens_with_prefix(accounts, std::string(account_id) + "|");
}

BuiltinClientLookup AccountsContext::builtin_ids() const {
  // Captures a copy of the hook, not the context, so the lookup stays usable by itself. It gives
  // out the client's id and leaves the secret behind.
  return [builtin = builtin](std::string_view provider) -> std::optional<std::string> {
    if (!builtin) return std::nullopt;
    auto client = builtin(provider);
    if (!client) return std::nullopt;
    return client->id;
  };
}

std::string service_name(const AccountsContext& accounts, std::string_view provider) {
  if (accounts.providers) {
    if (auto found = accounts.providers(provider)) return std::string(found->name);
  }
  // Chosen to fit into a sentence: the notification title then reads "Sign in to the service
  // again".
  return "the service";
}

// ---------------------------------------------------------------------------------------------
// Accounts through the service

namespace {

// Gives a context without a database a store object to point at, so code that dereferences
// accounts.store needs no null check of its own.
std::shared_ptr<store::SharedStore> no_store() {
  return store::make_shared_store(store::PipelinesStore::unavailable("no database"));
}

// Fills the pointer on first use; after this call accounts.store is set.
store::SharedStore& store_of(AccountsContext& accounts) {
  if (!accounts.store) accounts.store = no_store();
  return *accounts.store;
}

}  // namespace

core::Result<std::vector<Account>> list_account_records(AccountsContext& accounts) {
  return list_account_records(store_of(accounts), accounts.builtin_ids());
}

namespace {

// The stamp is taken under the same store lock as the account, so whatever is kept later can be
// tied to the state of the store this account was read from.
struct StampedAccount {
  Account account;
  StoreStamp stamp;
};

// The account as load_account gives it, from the kept records while the store is unchanged.
core::Result<StampedAccount> load_stamped_account(AccountsContext& accounts, std::string_view id) {
  // Held until the return, so that the stamp and the record read after it come from one locked
  // visit to the store.
  auto lock = TRY(store::lock_open_store(store_of(accounts), store::Unavailable::Plain));
  core::Database& db = *lock->db;
  const StoreStamp stamp = store_stamp(db);
  accounts.reads.observe(stamp);
  if (auto kept = accounts.reads.account(id, stamp)) return StampedAccount{std::move(*kept), stamp};
  auto found = TRY(query_account_by_id(db, id));
  if (!found) return core::fail(core::ErrorKind::NotFound, std::string(kAccountRemoved));
  // annotate_accounts works on a list, hence the list of one. The annotated account is the one
  // kept, so a later hit above needs no second annotation.
  std::vector<Account> one{std::move(*found)};
  TRY(annotate_accounts(db, one, accounts.builtin_ids()));
  accounts.reads.keep_account(one.front(), stamp);
  return StampedAccount{std::move(one.front()), stamp};
}

}  // namespace

core::Result<Account> load_account(AccountsContext& accounts, std::string_view id) {
  auto loaded = TRY(load_stamped_account(accounts, id));
  return std::move(loaded.account);
}

void notify_accounts_changed(AccountsContext& accounts) {
  auto listed = list_account_records(accounts);
  if (!listed) return;
  if (accounts.changed) accounts.changed(std::move(*listed));
}

// The message stands in the middle of the notification body, before "Pipelines that use it", so it
// has to be a complete sentence with its full stop. The caller's account object is not changed;
// the mark goes on a copy.
void mark_account_needs_relogin(AccountsContext& accounts, const Account& account,
                                std::string message, std::uint64_t now_ms) {
  // Dropped before anything else, so the token kept in memory is gone even if the save below
  // fails.
  accounts.reads.drop_secret(account.id);
  Account marked = account;
  marked.needs_relogin = true;
  marked.status_message = message;
  marked.updated_ms = now_ms;
  // The mark is told to the user even when it could not be saved.
  (void)save_account(store_of(accounts), marked);
  // Comes after the save because the published list is read from the store, not from the marked
  // copy.
  notify_accounts_changed(accounts);
  const std::string service = service_name(accounts, account.provider);
  if (accounts.notify) {
    accounts.notify(fmt::format("Sign in to {} again", service),
                    fmt::format("{}: {} Pipelines that use it can't reach {} until you do "
                                "(Pipelines → Accounts).",
                                account.email, message, service));
  }
}

namespace {

// Why no client could be chosen: a sentence about the clients themselves (which marks the
// account), or a store or keychain that could not be read (which leaves it as it is).
struct NoClient {
  bool about_clients = false;
  core::Error error;
};

// Matches by id because a refresh token is bound to the client that obtained it. For an account
// with client id "A", an own client "B" and a built-in "A", the built-in one is taken; with own
// "B" and built-in "C" the result is the "changed" error, and with neither client the "enter your
// own" error.
std::expected<OAuthClient, NoClient> choose_client(AccountsContext& accounts,
                                                   const Provider& provider,
                                                   std::string_view client_id) {
  auto own = own_oauth_client_row(accounts, provider.id);
  if (!own) return std::unexpected(NoClient{false, own.error()});
  if (*own && (*own)->client_id == client_id) {
    // The kind of failure is told by the closing words of its message, so that sentence and the
    // comparison below have to change together.
    auto loaded = load_own_oauth_client(accounts, provider);
    // A secret gone from the keychain is about the user's client; a keychain that can't be
    // read is not.
    if (!loaded)
      return std::unexpected(
          NoClient{loaded.error().message.ends_with("Enter it again in Settings → Accounts."),
                   loaded.error()});
    // The load may give no client even though the row was there a moment ago. The built-in client
    // is then tried, and if its id doesn't fit, the "changed" error below is the answer, since the
    // row was seen.
    if (*loaded) return std::move(**loaded);
  }
  const std::optional<OAuthClient> built_in =
      accounts.builtin ? accounts.builtin(provider.id) : std::nullopt;
  if (built_in && built_in->id == client_id) return *built_in;
  if (!*own && !built_in) {
    return std::unexpected(NoClient{
        true, core::Error(core::ErrorKind::NotFound,
                          fmt::format("To add a {} account, enter your own OAuth client in "
                                      "Settings → Accounts first.",
                                      provider.name))});
  }
  return std::unexpected(NoClient{
      true, core::Error(core::ErrorKind::InvalidInput,
                        fmt::format("The {} OAuth client changed since this account signed in. "
                                    "Sign in again.",
                                    provider.name))});
}

}  // namespace

// Loses the distinction kept in NoClient and never marks the account; a caller that needs either
// uses choose_client.
core::Result<OAuthClient> oauth_client_for(AccountsContext& accounts, const Provider& provider,
                                           std::string_view client_id) {
  auto chosen = choose_client(accounts, provider, client_id);
  if (!chosen) return core::fail(std::move(chosen.error().error));
  return std::move(*chosen);
}

// ---------------------------------------------------------------------------------------------
// Renewal

namespace {

// An OAuth access token with this much life or less counts as due, so one given out unrenewed has
// more than a minute left.
constexpr std::uint64_t kTokenMarginMs = 60'000;
// A day short of the seven in the hint. A sign-in refused after 6.5 days (561,600,000 ms) gets the
// hint, one refused after 5 days (432,000,000 ms) does not.
constexpr std::uint64_t kGoogleTestingHintAfterMs = 518'400'000;  // 6 days

constexpr std::string_view kGoogleTestingHint =
    "If your Google project is in Testing, Google ends this sign-in after 7 days. Publish it "
    "(Audience → Publish app) to stay signed in.";

// The providers whose accounts can be connected by pasting a token.
bool has_token_sign_in(std::string_view provider) {
  // The size is written out by hand: a further key needs it raised, while a size too large would
  // leave empty entries that match an empty provider id. The list decides only how the error for
  // an already marked account is worded.
  constexpr std::array<std::string_view, 12> kPasted{"asana",  "github",    "notion",   "todoist",
                                                     "trello", "instagram", "whatsapp", "dockerhub",
                                                     "ghcr",   "jira",      "linear",   "fastmail"};
  for (auto key : kPasted)
    if (key == provider) return true;
  return false;
}

// Gives failures of the sign-in itself the kind PermissionDenied. In the OAuth path a missing
// keyring or HTTP client is Unavailable instead, so a caller can tell them apart.
core::Error renewal_error(std::string message) {
  return core::Error(core::ErrorKind::PermissionDenied, std::move(message));
}

// A failing removal is ignored, because the callers go on to mark the account, and a marked
// account is turned away before its keychain record is read.
void delete_sign_in(AccountsContext& accounts, std::string_view account_id) {
  accounts.reads.drop_secret(account_id);
  if (accounts.secrets) (void)accounts.secrets->remove(account_secret_entry(account_id));
}

// The refresh token is refused or missing: the sign-in is over.
core::Error end_sign_in(AccountsContext& accounts, const Account& account, const Provider& provider,
                        std::uint64_t now_ms) {
  delete_sign_in(accounts, account.id);
  std::string text = fmt::format(
      "{} ended this sign-in (revoked, expired or the password changed). Sign in again.",
      provider.name);
  // Two ways to recognise the case: a recorded end of the sign-in brings the notice whatever the
  // account's age, and without one the time since signing in decides. Other accounts get the plain
  // text.
  if (account.provider == "google" && account.own_client) {
    std::optional<std::string_view> hint;
    if (account.sign_in_expires_ms) {
      hint = kGoogleTestingNotice;
    } else {
      // A signing-in time later than now, as after the clock was set back, counts as age 0. The
      // plain unsigned subtraction would wrap to a huge age and bring the hint at once.
      const std::uint64_t since = now_ms > account.signed_in_ms ? now_ms - account.signed_in_ms : 0;
      if (since >= kGoogleTestingHintAfterMs) hint = kGoogleTestingHint;
    }
    if (hint) text = std::string(*hint) + " " + text;
  }
  mark_account_needs_relogin(accounts, account, text, now_ms);
  return renewal_error(std::move(text));
}

// Runs under the renewal lock its caller holds, so one refresh token is not sent twice at the same
// time from here. The account, provider and credential are taken by value because they have to
// outlive the network wait.
asio::awaitable<core::Result<std::string>> renew_oauth(std::shared_ptr<AccountsContext> accounts,
                                                       Account account, Provider provider,
                                                       OAuthCredential credential,
                                                       std::uint64_t now_ms, Renewal renewal) {
  // Asked again under the lock: a request that waited behind a renewal of the same account has by
  // now read the new token and returns it here without any traffic.
  if (renewal == Renewal::IfDue && credential.expires_at_ms > now_ms + kTokenMarginMs)
    co_return credential.access_token;

  // Chosen before the refresh token is looked at, so an account whose client is gone gets the
  // sentence about the client rather than the general one about an ended sign-in.
  auto client = choose_client(*accounts, provider, account.client_id);
  if (!client) {
    if (!client.error().about_clients) co_return core::fail(std::move(client.error().error));
    const std::string text = client.error().error.message;
    // Unlike end_sign_in, this leaves the keychain record in place, since nothing was said against
    // the tokens themselves.
    mark_account_needs_relogin(*accounts, account, text, now_ms);
    co_return core::fail(renewal_error(text));
  }
  if (!credential.refresh_token)
    co_return core::fail(end_sign_in(*accounts, account, provider, now_ms));

  core::FormPairs form{{"grant_type", "refresh_token"},
                 {"refresh_token", *credential.refresh_token},
                 {"client_id", client->id}};
  // A client without a secret sends no such field at all, rather than an empty one.
  if (client->secret) form.emplace_back("client_secret", *client->secret);
  const std::string token_url =
      accounts->token_url ? accounts->token_url(provider.id) : std::string();
  if (!accounts->http)
    co_return core::fail(core::ErrorKind::Unavailable, std::string(core::kCouldNotReachSignIn) +
                                                           "no HTTP client");
  auto answer = co_await core::oauth_token_request(*accounts->http, token_url, std::move(form));
  if (!answer) {
    // This is OAuth's code for a refresh token that is no longer good. Other errors, such as a
    // timeout or a server fault, leave the account and its stored sign-in untouched, so a later
    // request can try again.
    if (answer.error().code == "invalid_grant")
      co_return core::fail(end_sign_in(*accounts, account, provider, now_ms));
    co_return core::fail(core::Error(core::ErrorKind::Network, core::format_oauth_error(answer.error()))
                             .with_status(answer.error().status));
  }

  // The old credential goes in too, because OAuth lets a token response leave out the refresh
  // token.
  OAuthCredential renewed = core::credential_from_token_response(*answer, client->id, credential, now_ms);
  accounts->reads.drop_secret(account.id);
  // The keychain is written before the database row: a provider may have replaced the refresh
  // token, and losing the new one would cost the user the sign-in, while the row holds only times
  // that can be written again.
  if (accounts->secrets) {
    if (auto stored = accounts->secrets->set(account_secret_entry(account.id),
                                             write_oauth_credential(renewed));
        !stored)
      co_return core::fail(stored.error());
  } else {
    co_return core::fail(core::ErrorKind::Unavailable, "The system keyring isn't available.");
  }

  Account saved = account;
  saved.sign_in_expires_ms = renewed.refresh_expires_at_ms;
  saved.last_refreshed_ms = now_ms;
  // When this fails the caller gets the error, but the renewed credential is already in the
  // keychain and the next request finds it there.
  if (auto written = save_account(*accounts->store, saved); !written)
    co_return core::fail(written.error());
  // A routine renewal changes only last_refreshed_ms and is not announced; a moved or vanished end
  // of the sign-in is. This is why the changes went into a copy: the old value is needed here.
  if (saved.sign_in_expires_ms != account.sign_in_expires_ms) notify_accounts_changed(*accounts);
  co_return renewed.access_token;
}

// A passed check of a pasted token or a bot: the time of it saved.
core::Status record_check(AccountsContext& accounts, Account account, std::uint64_t now_ms) {
  // The whole account is saved, so changes the caller made to it beforehand, such as Slack's new
  // scopes, go into the same write.
  account.last_refreshed_ms = now_ms;
  return save_account(*accounts.store, account);
}

// A pasted token: Instagram's renewed first where it can be, then the service's word on it.
asio::awaitable<core::Result<std::string>> check_pasted_token(std::shared_ptr<AccountsContext> accounts,
                                                              Account account, Provider provider,
                                                              OAuthCredential credential, std::uint64_t now_ms) {
  if (!accounts->http) co_return core::fail(fmt::format("couldn't reach {}: no HTTP client", provider.name));
  // The renewal is an attempt only. An address that can't be parsed, a network error, a status
  // outside 200 to 299 or an answer without a non-empty access_token all fall through to the check
  // of the present token. Once a new token has arrived, though, a failure to save it is returned.
  if (provider.token_sign_in && provider.token_sign_in->refresh_url) {
    if (auto url = core::parse_url(*provider.token_sign_in->refresh_url)) {
      const std::string pairs =
          core::form_urlencode({{"grant_type", "ig_refresh_token"}, {"access_token", credential.access_token}});
      // Keeps a query the address already has: "v=1" becomes "v=1&" followed by the new pairs, and
      // an empty query is just the pairs, without a leading "&".
      url->query = url->query && !url->query->empty() ? *url->query + "&" + pairs : pairs;
      core::HttpRequest request;
      request.url = url->text();
      request.total_limit = std::chrono::milliseconds(30'000);
      auto answer = co_await accounts->http->send(std::move(request));
      if (answer && answer->status >= 200 && answer->status < 300) {
        auto json = core::parse_json(answer->body);
        if (json && json->is_object() && json->contains("access_token") && (*json)["access_token"].is_string() &&
            !(*json)["access_token"].get<std::string>().empty()) {
          // Starts from the old credential so that client_id, which holds the kind
          // "personal-access-token", survives; the next request picks its branch by it.
          OAuthCredential renewed = credential;
          renewed.access_token = (*json)["access_token"].get<std::string>();
          accounts->reads.drop_secret(account.id);
          // The keychain pointer was checked by renew_read_account_sign_in before it came here.
          if (auto stored = accounts->secrets->set(account_secret_entry(account.id), write_oauth_credential(renewed));
              !stored)
            co_return core::fail(stored.error());
          Account saved = account;
          // Cleared first, so an answer without a usable expires_in leaves no end recorded instead
          // of the old token's end.
          saved.sign_in_expires_ms.reset();
          if (auto in = json->find("expires_in"); in != json->end() && in->is_number_integer() && in->get<std::int64_t>() >= 0) {
            const auto seconds = in->get<std::uint64_t>();
            // An expires_in of 5,184,000 seconds (60 days) becomes 5,184,000,000 ms after now.
            // Both the multiplication and the addition stop at the largest value, since a wrapped
            // sum would look like an end long past.
            const std::uint64_t ms = seconds > UINT64_MAX / 1000 ? UINT64_MAX : seconds * 1000;
            saved.sign_in_expires_ms = ms > UINT64_MAX - now_ms ? UINT64_MAX : now_ms + ms;
          }
          saved.last_refreshed_ms = now_ms;
          if (auto written = save_account(*accounts->store, saved); !written) co_return core::fail(written.error());
          notify_accounts_changed(*accounts);
          // A granted renewal already proves the token, so the profile check below is skipped.
          co_return renewed.access_token;
        }
      }
    }
  }
  if (provider.id == "jira") {
    // A Jira token can be asked about only at its own site, which is kept in a separate keychain
    // record. A missing site fails the check without marking the account.
    auto jira = load_jira_credential(*accounts->secrets, account.id);
    if (!jira) co_return core::fail(jira.error());
    if (!*jira) co_return core::fail(std::string(kJiraSiteMissing));
    auto me = co_await read_jira_myself(*accounts->http, jira_api_base((*jira)->site), credential.access_token);
    if (!me) {
      // Only a 401 is taken as the end of the token. Other answers are passed on with their status
      // and say nothing about the sign-in.
      if (me.error().status == 401) {
        const std::string text = jira_error_message(me.error().login_reason);
        drop_account_sign_in(*accounts, account, text, now_ms);
        co_return core::fail(renewal_error(text));
      }
      co_return core::fail(core::Error(me.error().message).with_status(me.error().status));
    }
  } else {
    auto profile = co_await fetch_pasted_token_profile(*accounts->http, credential.access_token, provider);
    if (!profile) {
      // As with Jira, a 401 alone ends the sign-in; a 403 or 500 is returned as it came and the
      // stored token stays.
      if (profile.error().http_status == 401) {
        delete_sign_in(*accounts, account.id);
        const std::string text = fmt::format(
            "{} no longer accepts its personal access token (deleted or expired). Paste a new one.", provider.name);
        mark_account_needs_relogin(*accounts, account, text, now_ms);
        co_return core::fail(renewal_error(text));
      }
      co_return core::fail(profile.error());
    }
  }
  if (auto recorded = record_check(*accounts, std::move(account), now_ms); !recorded) co_return core::fail(recorded.error());
  co_return credential.access_token;
}

// Slack's auth.test of the bot token (and of the user token for its scopes).
asio::awaitable<core::Result<std::string>> check_slack_app_tokens(std::shared_ptr<AccountsContext> accounts,
                                                                  Account account, Provider provider,
                                                                  OAuthCredential credential, std::uint64_t now_ms) {
  if (!accounts->http) co_return core::fail("Couldn't reach Slack: no HTTP client");
  // An API base in the provider's entry goes before the program's own Slack endpoint.
  const std::string base =
      provider.api_bases.empty() ? core::endpoints()->slack_api + "/api/" : provider.api_bases.front();
  auto bot = co_await slack_api_call(*accounts->http, base, "auth.test", credential.access_token, {});
  if (!bot) {
    // Slack reports a refused token by an error code in its answer rather than by an HTTP status,
    // so the error's text is what is tested.
    if (is_slack_auth_error(bot.error().message)) {
      delete_sign_in(*accounts, account.id);
      const std::string text =
          "Slack no longer accepts this app's tokens (the app was removed, reinstalled or its tokens revoked). "
          "Paste new ones.";
      mark_account_needs_relogin(*accounts, account, text, now_ms);
      co_return core::fail(renewal_error(text));
    }
    co_return core::fail(bot.error());
  }
  // Scopes are stored in one list with a prefix for the token they belong to: a bot scope
  // chat:write becomes "bot:chat:write" and a user scope search:read becomes "user:search:read".
  std::vector<std::string> scopes;
  for (const auto& s : bot->scopes) scopes.push_back("bot:" + s);
  bool user_scopes = false;
  // The user token is asked for its scopes alone. A refusal or a failed call here neither fails
  // the check nor marks the account.
  if (auto slack = load_slack_credential(*accounts->secrets, account.id); slack && *slack) {
    auto user = co_await slack_api_call(*accounts->http, base, "auth.test", (*slack)->user_token, {});
    if (user) {
      for (const auto& s : user->scopes) scopes.push_back("user:" + s);
      user_scopes = true;
    }
  }
  // Without an answer about the user token its recorded scopes are carried over, so a passing
  // failure doesn't look like scopes taken away.
  if (!user_scopes)
    for (const auto& s : account.scopes)
      if (s.starts_with("user:")) scopes.push_back(s);
  // Added as a fixed entry; the app-level token itself is not asked about here.
  scopes.push_back("app:connections:write");
  // An answer that names no bot scopes leaves the recorded list as it is. The comparison minds the
  // order, so the same scopes in another order count as a change. It has to be made before the
  // list is moved away on the next line.
  const bool replaced = !bot->scopes.empty() && scopes != account.scopes;
  if (replaced) account.scopes = std::move(scopes);
  if (auto recorded = record_check(*accounts, std::move(account), now_ms); !recorded) co_return core::fail(recorded.error());
  // Told after the save, because the list is read from the store.
  if (replaced) notify_accounts_changed(*accounts);
  co_return credential.access_token;
}

// A bot's or webhook's token asked about at its service.
asio::awaitable<core::Result<std::string>> check_bot_token(std::shared_ptr<AccountsContext> accounts, Account account,
                                                           Provider provider, OAuthCredential credential,
                                                           std::uint64_t now_ms) {
  if (!accounts->http) co_return core::fail(fmt::format("Couldn't reach {}: no HTTP client", provider.name));
  // For these accounts the client_id field holds the kind of bot, not an OAuth client.
  const std::string& kind = credential.client_id;
  auto record = load_bot_credential(*accounts->secrets, account.id);
  // Only the webhook branch uses this record, so a bot with a token is still checked when the
  // record can't be read.
  const BotCredential bot = record && *record ? **record : BotCredential{};
  const std::string base = provider.api_bases.empty() ? std::string() : provider.api_bases.front();
  core::Status passed;
  if (kind == "discord-webhook") {
    core::HttpRequest request;
    request.url = bot.webhook_url;
    request.total_limit = std::chrono::milliseconds(30'000);
    auto answer = co_await accounts->http->send(std::move(request));
    if (!answer) {
      // Carries no HTTP status, unlike the branch below, so an unreachable Discord can't be
      // mistaken for a deleted webhook.
      passed = core::fail("Couldn't reach Discord: " + answer.error().message);
    } else if (answer->status < 200 || answer->status >= 300) {
      passed = core::fail(core::Error(fmt::format("Discord answered HTTP {}", answer->status)).with_status(answer->status));
    }
  } else {
    const bool telegram = kind == "telegram-bot";
    core::HttpRequest request;
    // Telegram takes the token as part of the path, "bot{token}/getMe", while Discord wants it in
    // the Authorization header after the word "Bot".
    if (telegram) {
      request.url = base + "bot" + credential.access_token + "/getMe";
    } else {
      request.url = base + "users/@me";
      request.headers = {{"Authorization", "Bot " + credential.access_token}};
    }
    request.headers.emplace_back("User-Agent", product_user_agent());
    auto answer = co_await bot_call(*accounts->http, std::move(request), telegram, telegram ? "Telegram" : "Discord",
                                    credential.access_token);
    if (!answer) passed = core::fail(answer.error());
  }
  if (!passed) {
    const int status = passed.error().http_status;
    // A deleted webhook answers 404 rather than 401, so both end the credential. Other failures,
    // such as a 429 or 500, are returned without a mark and the next check may pass.
    if (status == 401 || status == 404) {
      const std::string text =
          kind == "discord-webhook"
              ? "Discord no longer knows this webhook (it was deleted). Make a new one and paste its URL."
          : kind == "telegram-bot"
              ? "Telegram no longer accepts this bot's token (it was changed or revoked in @BotFather). Paste the new one."
              : "Discord no longer accepts this bot's token (it was reset). Paste the new one.";
      mark_account_needs_relogin(*accounts, account, text, now_ms);
      co_return core::fail(renewal_error(text));
    }
    co_return core::fail(passed.error());
  }
  if (auto recorded = record_check(*accounts, std::move(account), now_ms); !recorded) co_return core::fail(recorded.error());
  co_return credential.access_token;
}

// Fresh keys (renewing an IAM Identity Center sign-in), then STS's word on whose they are.
asio::awaitable<core::Result<std::string>> renew_aws(std::shared_ptr<AccountsContext> accounts,
                                                     Account account, std::uint64_t now_ms) {
  auto keys = co_await aws_account_credentials(accounts, account, now_ms, true, true);
  if (!keys) co_return core::fail(renewal_error(keys.error().message));
  auto provider = accounts->providers ? accounts->providers("aws") : nullptr;
  if (!provider) co_return core::fail(core::ErrorKind::NotFound, "Unknown provider aws.");
  auto identity = co_await sts_caller_identity(accounts, *provider, std::move(*keys), now_ms);
  if (!identity) {
    const AwsError& e = identity.error();
    // A signature mismatch may be our signing or the clock: the key stays.
    if (account.client_id == "aws-keys" && is_aws_auth_failure(e.code) && !is_aws_signature_refusal(e.code)) {
      delete_sign_in(*accounts, account.id);
      // AWS accounts get here even when already marked, so without this test every further forced
      // renewal would notify the user again.
      if (!account.needs_relogin)
        mark_account_needs_relogin(*accounts, account, std::string(kAwsKeyRefused), now_ms);
      co_return core::fail(renewal_error(std::string(kAwsKeyRefused)));
    }
    co_return core::fail(core::Error(e.message).with_status(e.status));
  }
  // Read afresh because the row may have changed during the network waits above; saving the copy
  // from before them would write its old fields back.
  auto current = load_account(*accounts, account.id);
  if (!current) co_return core::fail(current.error());
  current->last_refreshed_ms = now_ms;
  if (auto written = save_account(*accounts->store, *current); !written) co_return core::fail(written.error());
  // AWS requests are signed with keys, so there is no token to give and the empty text means
  // success.
  co_return std::string();
}

}  // namespace

asio::awaitable<core::Result<std::string>> renew_account_sign_in(
    std::shared_ptr<AccountsContext> accounts, std::string account_id, std::uint64_t now_ms,
    Renewal renewal) {
  if (!accounts->store) accounts->store = no_store();
  // A statement of its own, since the next call moves the context pointer and the id away. A
  // failed read is passed on rather than returned.
  auto first = load_account(*accounts, account_id);
  auto renewed = co_await renew_read_account_sign_in(std::move(accounts), std::move(account_id),
                                                     std::move(first), now_ms, renewal);
  co_return renewed;
}

// Still reads the keychain each time: the text found there is handed to the kept records, so a
// record rewritten since then is not answered from the old copy.
std::optional<std::string> kept_account_sign_in(AccountsContext& accounts, const std::string& account_id,
                                                const Account& first, std::uint64_t now_ms,
                                                std::string* read_from) {
  if (first.provider == "aws" || first.needs_relogin || !accounts.secrets) return std::nullopt;
  auto stored = accounts.secrets->get(account_secret_entry(account_id));
  auto kept = stored && *stored ? accounts.reads.secret(account_id, **stored, now_ms) : std::nullopt;
  if (!kept) return std::nullopt;
  const std::string& kind = kept->client_id;
  // The empty text means "nothing to renew" and differs from no value, which sends the caller on
  // to the renewal lock.
  if (kind == "mail-password") return std::string();
  // Pasted tokens, Slack app tokens and bots are given whatever expires_at_ms says. An OAuth token
  // needs more than the margin left.
  if (kind == "personal-access-token" || kind == "slack-app-tokens" || is_bot_account_kind(kind) ||
      kept->expires_at_ms > now_ms + kTokenMarginMs) {
    if (read_from) *read_from = **stored;
    return std::move(kept->access_token);
  }
  return std::nullopt;
}

// Relies on the caller's account only for the paths that skip the renewal lock. If that read
// failed, its error is not returned; the read made under the lock decides.
asio::awaitable<core::Result<std::string>> renew_read_account_sign_in(
    std::shared_ptr<AccountsContext> accounts, std::string account_id, core::Result<Account> first,
    std::uint64_t now_ms, Renewal renewal, std::string* read_from, bool kept_tried) {
  if (!accounts->store) accounts->store = no_store();
  // AWS accounts renew their role keys on their own road, without the renewal lock; only a
  // forced renewal proves them.
  if (first && first->provider == "aws") {
    // Answers without a look at the keys or at a needs_relogin mark.
    if (renewal == Renewal::IfDue) co_return std::string();
    auto proved = co_await renew_aws(accounts, std::move(*first), now_ms);
    co_return proved;
  }

  // A token that needs no renewal is used without the renewal lock: the keychain record read
  // for an earlier request while the account stayed as it is now.
  const std::string entry = account_secret_entry(account_id);
  if (renewal == Renewal::IfDue && first && !kept_tried)
    if (auto kept = kept_account_sign_in(*accounts, account_id, *first, now_ms, read_from))
      co_return std::move(*kept);

  // Held until this coroutine ends, network waits included. There is one such lock for the whole
  // context, so renewals of different accounts also wait for each other.
  auto held = co_await accounts->renewal.acquire();
  if (!held) co_return core::fail(held.error());
  // Read only now: a request that waited behind a renewal of the same account finds its token.
  auto stamped = load_stamped_account(*accounts, account_id);
  if (!stamped) co_return core::fail(stamped.error());
  const StoreStamp read_at = stamped->stamp;
  core::Result<Account> account(std::move(stamped->account));
  auto provider = accounts->providers ? accounts->providers(account->provider) : nullptr;
  if (!provider)
    co_return core::fail(core::ErrorKind::NotFound,
                         fmt::format("Unknown provider {}.", account->provider));

  // Tested before the keychain and the network, so a marked account costs neither.
  if (account->needs_relogin) {
    if (has_token_sign_in(provider->id)) {
      const std::string message =
          account->status_message ? " " + *account->status_message : std::string();
      co_return core::fail(renewal_error(
          fmt::format("{} needs a new token (Pipelines → Accounts).{}", account->email, message)));
    }
    co_return core::fail(
        renewal_error(fmt::format("{} needs you to sign in again.", account->email)));
  }

  if (!accounts->secrets)
    co_return core::fail(core::ErrorKind::Unavailable, "The system keyring isn't available.");
  // A keychain that cannot be read is not a missing sign-in: the account stays as it is.
  auto stored = accounts->secrets->get(entry);
  if (!stored) co_return core::fail(stored.error());
  std::optional<OAuthCredential> credential;
  if (*stored) credential = account_credential_of(**stored);
  // An absent record and one that yields no credential end the same way: the account is marked.
  if (!credential) {
    constexpr std::string_view kMissing = "Its sign-in is missing from the keyring.";
    mark_account_needs_relogin(*accounts, *account, std::string(kMissing), now_ms);
    co_return core::fail(renewal_error(std::string(kMissing)));
  }
  // Keeps the record for kept_account_sign_in, tied to the stamp of the account read above. It has
  // to come before the credential is moved into one of the calls below; a forced renewal skips it
  // because the record may be about to change.
  if (renewal == Renewal::IfDue) accounts->reads.keep_secret(account->id, **stored, *credential, read_at, now_ms);

  // Refers into the credential, which the branches below move away. Each of them returns at once,
  // so the kind is not read after the move.
  const std::string& kind = credential->client_id;
  // Even a forced renewal doesn't test a mail password.
  if (kind == "mail-password") co_return std::string();
  if (renewal == Renewal::IfDue &&
      (kind == "personal-access-token" || kind == "slack-app-tokens" || is_bot_account_kind(kind))) {
    if (read_from) *read_from = **stored;
    co_return credential->access_token;
  }
  if (kind == "personal-access-token") {
    auto checked = co_await check_pasted_token(accounts, std::move(*account), *provider, std::move(*credential), now_ms);
    co_return checked;
  }
  if (kind == "slack-app-tokens") {
    auto checked = co_await check_slack_app_tokens(accounts, std::move(*account), *provider, std::move(*credential), now_ms);
    co_return checked;
  }
  if (is_bot_account_kind(kind)) {
    auto checked = co_await check_bot_token(accounts, std::move(*account), *provider, std::move(*credential), now_ms);
    co_return checked;
  }
  // Any other kind is the id of a real OAuth client. For a renewal only if due this may still
  // return the stored token without a request.
  co_return co_await renew_oauth(accounts, std::move(*account), *provider, std::move(*credential),
                                 now_ms, renewal);
}

}  // namespace talvick::pipelines::auth
