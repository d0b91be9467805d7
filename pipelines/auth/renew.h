// The accounts service every part of the program reaches accounts through, and what keeps an
// account's sign-in usable: renewing an OAuth access token with the stored refresh token,
// marking an account that must be signed in again, and telling the rest of the program that
// the accounts changed.
//
// Lock order: the renewal lock is always taken before the store lock, never after it; the store
// lock is held only while the database is read or written, never across a network wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/asio.h"
#include "core/guarded.h"
#include "core/renewal_lock.h"
#include "core/result.h"
#include "pipelines/auth/account_reads.h"
#include "pipelines/auth/accounts.h"
#include "pipelines/auth/aws_sign.h"
#include "pipelines/auth/credentials.h"
#include "pipelines/auth/providers.h"
#include "pipelines/engine/live_port.h"
#include "core/http.h"
#include "core/oauth.h"
#include "core/oauth_loopback.h"
#include "core/url.h"
#include "pipelines/store/store.h"
#include "platform/secret_store.h"

namespace talvick::pipelines::auth {

// ---------------------------------------------------------------------------------------------
// Parts of the service

// An OAuth client: its id and, where the provider wants one, its secret.
struct OAuthClient {
  std::string id;
  std::optional<std::string> secret;
  friend bool operator==(const OAuthClient&, const OAuthClient&) = default;
};
// The program's built-in OAuth client of a provider (a setting of the build), or none.
using BuiltinOAuthClients = std::function<std::optional<OAuthClient>(std::string_view provider)>;
// The clients of a build that carries none.
[[nodiscard]] std::optional<OAuthClient> no_builtin_oauth_client(std::string_view provider);

// The OAuth token endpoint of a provider; empty for providers without an OAuth sign-in.
using TokenEndpoints = std::function<std::string(std::string_view provider)>;
// The services' published token endpoints (Google, Microsoft, Asana, X, Fastmail).
[[nodiscard]] std::string published_token_url(std::string_view provider);

// The provider of a key, or none; the entry is shared, never copied per request.
using ProviderLookup = std::function<std::shared_ptr<const Provider>(std::string_view id)>;

// Receives the whole account list after a change.
using AccountsChanged = std::function<void(std::vector<Account>)>;

// Shows a desktop notification without waiting for it.
using NotificationSender = std::function<void(std::string title, std::string body)>;
// How a sender starts its short thread; tests run the work at once.
using NotificationLaunch = std::function<void(std::function<void()>)>;
void launch_detached(std::function<void()> work);
// The account notification sender around a host's desktop notification: each notification on a
// short thread of its own; a failure is the line "pipelines: account notification failed: {}"
// on standard error and nothing else.
[[nodiscard]] NotificationSender account_notification_sender(
    std::function<core::Status(const std::string& title, const std::string& body)> show,
    NotificationLaunch launch = launch_detached);

using core::RenewalLock;

// The one-shot channel that carries a pasted sign-in code to the sign-in waiting for it.
struct PastedCode {
  std::mutex mutex;
  std::optional<std::string> text;
  bool sender_gone = false;      // the slot let go of it without a text
  bool receiver_closed = false;  // the sign-in stopped waiting
};

// The waits of a browser sign-in; tests shorten them.
struct SignInLimits {
  core::LoopbackLimits loopback;             // its deadline also ends a paste wait
  std::chrono::milliseconds paste_poll{200};
};

// The Telegram update hub (telegram_link.h): one long poll of getUpdates per bot.
// The waits of the phone link; tests shorten them.
struct TelegramLimits {
  std::chrono::milliseconds link_poll{500};  // the phone link's look at its queue
  std::chrono::milliseconds link_deadline{300'000};
};

// The one pending IAM Identity Center sign-in (aws_sso.h) and the unit of its poll interval,
// which AWS gives in seconds; tests shorten it.
struct AwsSsoPending;
struct AwsSsoLimits {
  std::chrono::milliseconds interval_unit{1'000};
};

// The one accounts service: built once by the pipelines start-up and shared by every thread and
// task that reaches accounts.
struct AccountsContext {
  std::shared_ptr<store::SharedStore> store;
  std::shared_ptr<platform::SecretStore> secrets;  // none: no keychain
  AccountsChanged changed;                         // none: the change is told to nobody
  NotificationSender notify;                       // none: no notification
  ProviderLookup providers = [](std::string_view id) { return held_provider(id); };
  BuiltinOAuthClients builtin = no_builtin_oauth_client;
  TokenEndpoints token_url = published_token_url;
  std::shared_ptr<core::HttpClient> http;  // none: no request can be sent
  RenewalLock renewal;
  // The account records and keychain records that requests read, kept between them.
  AccountReads reads;
  // Tokens obtained for an account besides its sign-in, by key ("{account id}|…").
  struct CachedToken {
    std::string token;
    std::uint64_t expires_at_ms = 0;
  };
  core::Guarded<std::map<std::string, CachedToken, std::less<>>> token_cache{"token cache"};
  // The role keys of IAM Identity Center accounts, by account id.
  core::Guarded<std::map<std::string, CachedRoleKeys, std::less<>>> role_keys{"role keys"};
  // Held by every IAM Identity Center renewal and role-key fetch, of all AWS accounts.
  RenewalLock aws_sign_in;

  // Opens an address in the user's browser (the desktop's default handler).
  std::function<core::Status(std::string_view url)> open_url;
  // Runs work on the blocking pool; none: on a thread of its own.
  std::function<void(std::function<void()>)> run_blocking;
  // The one pending browser sign-in or Drive pick (see sign_in.h).
  struct SignInSlots {
    std::mutex cancel_mutex;
    core::CancelFlag cancel;
    std::mutex paste_mutex;
    std::shared_ptr<PastedCode> paste;
  } sign_in;
  SignInLimits sign_in_limits;
  core::Guarded<std::shared_ptr<AwsSsoPending>> aws_sso_pending{"AWS sign-in"};
  AwsSsoLimits aws_sso_limits;
  // Made on its first use (telegram_link.cpp).
  // The bots' update hub (pipelines/live), set when the live connections start.
  std::shared_ptr<engine::LiveHub> telegram_live;
  TelegramLimits telegram_limits;

  // The built-in client ids, as the account reads mark accounts with them.
  [[nodiscard]] BuiltinClientLookup builtin_ids() const;
};

// The cached token of the key while it stays valid for more than 60 s after now.
[[nodiscard]] std::optional<std::string> cached_resource_token(AccountsContext& accounts,
                                                               std::string_view key,
                                                               std::uint64_t now_ms);
// Puts the token in place of the key's earlier one; nothing with a poisoned cache.
void cache_resource_token(AccountsContext& accounts, std::string key, std::string token,
                          std::uint64_t expires_at_ms);
// Drops every entry whose key begins with `prefix`.
void forget_tokens_with_prefix(AccountsContext& accounts, std::string_view prefix);
// Drops the account's entries ("{id}|…").
void forget_cached_tokens(AccountsContext& accounts, std::string_view account_id);

// The display name of a provider, "the service" for a key the table does not know.
[[nodiscard]] std::string service_name(const AccountsContext& accounts, std::string_view provider);

// ---------------------------------------------------------------------------------------------
// Accounts through the service

[[nodiscard]] core::Result<std::vector<Account>> list_account_records(AccountsContext& accounts);
[[nodiscard]] core::Result<Account> load_account(AccountsContext& accounts, std::string_view id);

// Reads the whole list and hands it to the changed hook; a failed read tells nobody.
void notify_accounts_changed(AccountsContext& accounts);

// Marks the account as needing a new sign-in with the message and saves it (a failing save is
// not reported), publishes the list, and notifies the user: "Sign in to {service} again" —
// "{email}: {message} Pipelines that use it can't reach {service} until you do (Pipelines →
// Accounts).".
void mark_account_needs_relogin(AccountsContext& accounts, const Account& account,
                                std::string message, std::uint64_t now_ms);

// The OAuth client that issued the account's tokens: the user's own client of the provider (its
// secret from the keychain) when it has the account's client id, else the built-in one when it
// does. "To add a {service} account, enter your own OAuth client in Settings → Accounts first."
// when the provider has neither, "The {service} OAuth client changed since this account signed
// in. Sign in again." when neither has the id, or the store's or keychain's text.
[[nodiscard]] core::Result<OAuthClient> oauth_client_for(AccountsContext& accounts,
                                                         const Provider& provider,
                                                         std::string_view client_id);

// ---------------------------------------------------------------------------------------------
// Renewal

enum class Renewal {
  IfDue,   // only when the access token ends within 60 s
  Forced,  // even while the access token stays valid
};

// Makes the account's credential usable and gives the token to use, or one error text for the
// user. OAuth accounts renew their access token at the provider's token endpoint; a refresh
// token the provider refuses ("invalid_grant"), or none at all, deletes the stored sign-in and
// marks the account as needing a new sign-in. Mail accounts give the empty text, AWS accounts
// too (a forced renewal proves their keys with STS); pasted tokens, bots and Slack app tokens
// give their stored token, and a forced renewal first asks their service about it (a token the
// service refuses marks the account). An account that already needs a new sign-in fails at
// once, without any network traffic.
[[nodiscard]] core::asio::awaitable<core::Result<std::string>> renew_account_sign_in(
    std::shared_ptr<AccountsContext> accounts, std::string account_id, std::uint64_t now_ms,
    Renewal renewal);
// The same for an account the caller has just read (`first`, the read's result): it is not read
// a second time before the renewal lock (after the lock it is, as always). `read_from`, when
// given, gets the keychain text of a token given as it is stored (none is read for it again);
// it stays empty for a token that came from a renewal or a check. `kept_tried`: the caller has
// just asked kept_account_sign_in for this account and got none, so it isn't asked again.
[[nodiscard]] core::asio::awaitable<core::Result<std::string>> renew_read_account_sign_in(
    std::shared_ptr<AccountsContext> accounts, std::string account_id, core::Result<Account> first,
    std::uint64_t now_ms, Renewal renewal, std::string* read_from = nullptr, bool kept_tried = false);
// What renew_read_account_sign_in gives at once for a renewal only if due, without the renewal
// lock, when it does: the token kept from an earlier read of the same keychain record while the
// account stays as `first` is (a mail account: the empty text). None when the renewal has more
// to do (an AWS account always has). A plain call: no coroutine frame for the common case.
[[nodiscard]] std::optional<std::string> kept_account_sign_in(AccountsContext& accounts,
                                                              const std::string& account_id,
                                                              const Account& first, std::uint64_t now_ms,
                                                              std::string* read_from = nullptr);

}  // namespace talvick::pipelines::auth
