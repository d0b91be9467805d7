/*
 * Runs the OAuth sign-in of an account from the browser address to the stored credential, and a
 * shorter one that lets the user pick Drive files. Both claim the shared cancel slot, open the
 * browser with a fresh PKCE challenge and state, wait for the answer and trade its code for
 * tokens; the full one can also wait for a pasted code. It then learns whose account it is, renews
 * that row or makes one, and writes the secret before the row. Cancelling and pasting come from
 * other calls and reach the waiting coroutine through the slots in AccountsContext.
 */
#include "pipelines/auth/sign_in.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/diag.h"
#include "core/json.h"
#include "core/oauth_loopback.h"
#include "core/random.h"
#include "core/runtime.h"
#include "core/text.h"
#include "core/unicode.h"
#include "core/url.h"
#include "pipelines/auth/clients.h"
#include "pipelines/auth/credentials.h"
#include "pipelines/auth/removal.h"
#include "pipelines/auth/requests.h"
#include "pipelines/auth/scopes.h"
#include "pipelines/registry/registry.h"

namespace talvick::pipelines::auth {

namespace asio = core::asio;

namespace {

// Takes the place of a loopback address when the provider shows a code to paste. It goes into the
// authorize address and again into the token request, because an OAuth server compares the two.
constexpr std::string_view kPasteRedirect = "urn:ietf:wg:oauth:2.0:oob";
constexpr std::string_view kGraphBase = "https://graph.microsoft.com/";

core::Error sign_in_error(std::string text) {
  return core::Error(core::ErrorKind::InvalidInput, std::move(text));
}

// Appends in order and skips what is already there, so the first mention of a scope fixes its
// place.
void add_missing(std::vector<std::string>& list, const std::vector<std::string>& more) {
  for (const auto& s : more)
    if (std::find(list.begin(), list.end(), s) == list.end()) list.push_back(s);
}

std::string join(const std::vector<std::string>& words) { return fmt::format("{}", fmt::join(words, " ")); }

// Only a scope written as an address can name another resource: a bare "openid" has no "://" and
// gives false, and so does anything under kGraphBase.
bool other_microsoft_resource(std::string_view scope) {
  return scope.find("://") != std::string_view::npos && !scope.starts_with(kGraphBase);
}

// The entries this sign-in put into the slots, let go of on every way out.
class SlotClaim {
 public:
  // Taking the slots ends an earlier sign-in: its cancel flag is set and, for a paste, its box is
  // marked as having no sender. So at most one sign-in holds the cancel slot, and the newest wins.
  SlotClaim(AccountsContext& accounts, bool paste) : accounts_(accounts) {
    flag_ = std::make_shared<std::atomic<bool>>(false);
    {
      std::lock_guard guard(accounts_.sign_in.cancel_mutex);
      if (accounts_.sign_in.cancel) accounts_.sign_in.cancel->store(true);
      accounts_.sign_in.cancel = flag_;
    }
    if (paste) {
      box_ = std::make_shared<PastedCode>();
      // The earlier box is kept past the block so that its own mutex is locked only after
      // paste_mutex is let go. No code here holds both at once, so their order can't cause a
      // deadlock.
      std::shared_ptr<PastedCode> earlier;
      {
        std::lock_guard guard(accounts_.sign_in.paste_mutex);
        earlier = std::exchange(accounts_.sign_in.paste, box_);
      }
      if (earlier) {
        std::lock_guard guard(earlier->mutex);
        earlier->sender_gone = true;
      }
    }
  }
  // The box is closed first, so a paste that has already taken it from the slot learns that nobody
  // reads it any more.
  ~SlotClaim() {
    if (box_) {
      {
        std::lock_guard guard(box_->mutex);
        box_->receiver_closed = true;
      }
      std::lock_guard guard(accounts_.sign_in.paste_mutex);
      // A newer sign-in may have put its own box here; only this claim's entry is cleared. The
      // cancel slot below is compared for the same reason.
      if (accounts_.sign_in.paste == box_) accounts_.sign_in.paste.reset();
    }
    std::lock_guard guard(accounts_.sign_in.cancel_mutex);
    if (accounts_.sign_in.cancel == flag_) accounts_.sign_in.cancel.reset();
  }
  // A copy would clear the slots when it is destroyed, while the first claim still waits on them.
  SlotClaim(const SlotClaim&) = delete;
  SlotClaim& operator=(const SlotClaim&) = delete;

  [[nodiscard]] const core::CancelFlag& flag() const { return flag_; }
  [[nodiscard]] const std::shared_ptr<PastedCode>& box() const { return box_; }

 private:
  // Held by reference: the context must outlive the claim. oauth_sign_in and
  // pick_drive_files_sign_in see to it with the shared_ptr they take by value.
  AccountsContext& accounts_;
  core::CancelFlag flag_;
  // Null unless the claim was made for a paste, so wait_for_paste may only be given a claim made
  // with `paste` true.
  std::shared_ptr<PastedCode> box_;
};

using Waited = std::expected<core::RedirectParams, std::string>;

// The paste wait: the pasted text, the cancel flag or the deadline, looked at every poll.
asio::awaitable<Waited> wait_for_paste(AccountsContext& accounts, const SlotClaim& claim) {
  // A steady clock keeps the limit right when the system time is changed during the wait.
  const auto deadline = std::chrono::steady_clock::now() + accounts.sign_in_limits.loopback.deadline;
  for (;;) {
    {
      // The lock ends with this block, before the sleep: a coroutine may resume on another thread,
      // and a mutex must be unlocked by the thread that locked it. The text is looked at before
      // sender_gone, so a code that did arrive is used even if a newer sign-in has begun.
      std::lock_guard guard(claim.box()->mutex);
      if (claim.box()->text) co_return core::read_pasted_redirect(*claim.box()->text);
      if (claim.box()->sender_gone) co_return std::unexpected(std::string(core::kSignInCancelled));
    }
    co_await core::async_sleep(accounts.sign_in_limits.paste_poll);
    // Cancelling is noticed after a sleep, so it can take up to one paste_poll to show.
    if (claim.flag()->load()) co_return std::unexpected(std::string(core::kSignInCancelled));
    if (std::chrono::steady_clock::now() >= deadline)
      co_return std::unexpected(std::string(core::kSignInTimedOut));
  }
}

// A context with no opener fails the same way as an opener that reports an error, so callers have
// one message to pass on.
core::Status open_in_browser(AccountsContext& accounts, const std::string& url) {
  core::Status opened = accounts.open_url ? accounts.open_url(url)
                                          : core::fail(core::ErrorKind::Unavailable, "no opener");
  if (!opened) return core::fail(sign_in_error(fmt::format("couldn't open the browser: {}", opened.error().message)));
  return {};
}

}  // namespace

// A scope is accepted when at least one node type in the registry lists it, as needed or as maybe
// needed. The first unknown one ends the check and is named in the error; an empty list passes.
core::Status check_requested_scopes(const std::vector<std::string>& scopes) {
  const auto& types = registry::node_registry().types;
  for (const auto& scope : scopes) {
    const bool known = std::any_of(types.begin(), types.end(), [&](const registry::NodeType& t) {
      return std::find(t.scopes.begin(), t.scopes.end(), scope) != t.scopes.end() ||
             std::find(t.maybe_scopes.begin(), t.maybe_scopes.end(), scope) != t.maybe_scopes.end();
    });
    if (!known) return core::fail(sign_in_error(fmt::format("Talvick doesn't ask for {}.", scope)));
  }
  return {};
}

// Only raises the flag and returns; the sign-in ends by itself when its wait next looks at it.
// With no sign-in running this does nothing.
void cancel_sign_in(AccountsContext& accounts) {
  std::lock_guard guard(accounts.sign_in.cancel_mutex);
  if (accounts.sign_in.cancel) accounts.sign_in.cancel->store(true);
}

core::Status paste_sign_in_code(AccountsContext& accounts, std::string_view code) {
  const std::string_view trimmed = core::trim(code);
  // The limit counts bytes after trimming: 2000 pass, 2001 are refused. It is checked before the
  // slot is touched, so after a refused text the user can paste again.
  if (trimmed.empty() || trimmed.size() > 2000)
    return core::fail(sign_in_error("Paste the code the sign-in page showed."));
  std::shared_ptr<PastedCode> box;
  {
    std::lock_guard guard(accounts.sign_in.paste_mutex);
    // Taking the box out of the slot makes it good for one code: a second paste finds nothing and
    // gets the error below.
    box = std::exchange(accounts.sign_in.paste, nullptr);
  }
  if (!box) return core::fail(sign_in_error("No sign-in is waiting for a code. Start it again."));
  std::lock_guard guard(box->mutex);
  // The sign-in can end between the taking of the box and this lock. Without the check the code
  // would go into a box nobody reads and the user would be told it worked.
  if (box->receiver_closed)
    return core::fail(sign_in_error("That sign-in has already ended. Start it again."));
  box->text = std::string(trimmed);
  return {};
}

// Builds the address the browser opens. The provider's own parameters come after the standard ones
// and are appended, not merged, so a name found in both would appear twice. Parsing the result
// refuses a malformed authorize_url before the browser is opened.
core::Result<std::string> oauth_authorize_url(const Provider& provider, const OAuthClient& client,
                                              std::string_view redirect_uri,
                                              const std::vector<std::string>& scopes,
                                              std::string_view challenge, std::string_view state,
                                              const std::optional<std::string>& login_hint) {
  core::FormPairs pairs{{"client_id", client.id},
                        {"redirect_uri", std::string(redirect_uri)},
                        {"response_type", "code"},
                        {"scope", join(scopes)},
                        {"code_challenge", std::string(challenge)},
                        {"code_challenge_method", "S256"},
                        {"state", std::string(state)}};
  for (const auto& [name, value] : provider.authorize_params) pairs.emplace_back(name, value);
  if (login_hint) pairs.emplace_back("login_hint", *login_hint);
  const auto& base = provider.authorize_url;
  // A base that already carries a query is continued: one ending in "?a=1" goes on with
  // "&client_id=", one without "?" with "?client_id=".
  std::string address = base + (base.find('?') == std::string::npos ? "?" : "&") +
                        core::form_urlencode(pairs);
  auto parsed = core::parse_url(address);
  if (!parsed) return core::fail(sign_in_error("invalid URL"));
  return parsed->text();
}

// What the provider's profile answer says wins, and the ID token fills the gaps. Only a missing
// value counts as a gap for the optional fields: an empty e-mail that was fetched is kept.
Profile merge_profiles(Profile fetched, const Profile& from_id_token) {
  if (fetched.subject.empty()) fetched.subject = from_id_token.subject;
  if (!fetched.email) fetched.email = from_id_token.email;
  if (!fetched.name) fetched.name = from_id_token.name;
  if (!fetched.picture) fetched.picture = from_id_token.picture;
  return fetched;
}

// Writes to two places that share no transaction, the keyring and the database. The secret goes
// first; if the row then fails, the keyring is put back. For a renewed account the caller must
// pass `is_new` false, or a failed save would remove the secret that its old row still needs.
core::Status store_account_with_secret(AccountsContext& accounts, const Account& account,
                                       const std::string& secret, bool is_new) {
  if (!accounts.secrets)
    return core::fail(core::ErrorKind::Unavailable, "The system keyring isn't available.");
  if (!accounts.store) return core::fail("Pipelines are unavailable.");
  const std::string entry = account_secret_entry(account.id);
  // A renewed account whose row can't be written keeps the sign-in its row still describes.
  std::optional<std::string> before;
  // A keyring that can't be read ends the call here, before anything has changed.
  if (!is_new) before = TRY(accounts.secrets->get(entry));
  accounts.reads.drop_secret(account.id);
  TRY(accounts.secrets->set(entry, secret));
  if (auto saved = save_account(*accounts.store, account); !saved) {
    // A new account's entry has no row to belong to, so it is removed; a renewed one gets its
    // earlier secret back, if it had one. Both are best effort: the save error is reported
    // whatever comes of them.
    if (is_new) {
      (void)accounts.secrets->remove(entry);
    } else if (before) {
      (void)accounts.secrets->set(entry, *before);
    }
    // The database's own words name tables and columns; they go to the log, not to the user.
    core::diag("pipelines", fmt::format("couldn't save account {}: {}", account.id, saved.error().message));
    return core::fail(core::Error(core::ErrorKind::Other, "Talvick couldn't save the account. Try again."));
  }
  // Tokens cached under the earlier credential must not be used after the renewal. A new account
  // has a fresh id, so nothing is cached for it.
  if (!is_new) forget_cached_tokens(accounts, account.id);
  return {};
}

namespace {

// The stored account a sign-in renews, among the provider's accounts of the profile's subject
// (oldest first): the one of the same client; else the reconnected one (for Google not across
// the line between the user's own client and the built-in one); else for Google with an own
// client the first on the same side of that line, for the rest the first. None: a new account.
std::optional<Account> account_to_renew(std::vector<Account> candidates, std::string_view provider,
                                        const std::string& client_id,
                                        const std::optional<OwnClient>& own,
                                        const std::optional<std::string>& builtin_id,
                                        const std::optional<std::string>& reconnect) {
  const bool google = provider == "google";
  const bool uses_own = own && own->client_id == client_id;
  // False for every account when the user has no own client, which leaves all of them on one side.
  const auto own_side = [&](const Account& a) { return own && a.client_id == own->client_id; };
  // Moves the account out of the by-value list; the end iterator, also that of an empty list,
  // becomes "none".
  const auto take = [&](auto it) -> std::optional<Account> {
    if (it == candidates.end()) return std::nullopt;
    return std::move(*it);
  };
  auto same_client = std::find_if(candidates.begin(), candidates.end(),
                                  [&](const Account& a) { return a.client_id == client_id; });
  // An account of the same client comes even before the one the user asked to reconnect, so no two
  // rows come to stand for one subject and client.
  if (same_client != candidates.end()) return take(same_client);
  if (reconnect) {
    auto named = std::find_if(candidates.begin(), candidates.end(),
                              [&](const Account& a) { return a.id == *reconnect; });
    // Say the own client is A and the built-in one B. A Google sign-in through B doesn't renew a
    // named account of A, nor one through A an account of B. An account of some third client C may
    // still be renewed through A.
    const bool crosses = named != candidates.end() && google &&
                         ((own_side(*named) && !uses_own) ||
                          (uses_own && builtin_id && named->client_id == *builtin_id));
    if (named != candidates.end() && !crosses) return take(named);
  }
  // When the own client was used, an account on its side would have matched same_client above, so
  // this finds none and a new account is made. Otherwise it takes the oldest account that doesn't
  // belong to the own client.
  if (google && own)
    return take(std::find_if(candidates.begin(), candidates.end(),
                             [&](const Account& a) { return own_side(a) == uses_own; }));
  return take(candidates.begin());
}

}  // namespace

// Turns a finished sign-in into an account row and its keyring entry. Which row is decided by the
// profile's subject and the client, with `reconnect` as a wish and not an order. The lookups come
// first, so a failure there leaves everything as it was.
core::Result<Account> store_new_sign_in(AccountsContext& accounts, const Provider& provider,
                                        const OAuthCredential& credential, const Profile& profile,
                                        std::optional<std::string> picture,
                                        const std::optional<std::string>& reconnect,
                                        std::uint64_t now_ms, std::optional<std::string> record) {
  const auto own = TRY(own_oauth_client_row(accounts, provider.id));
  auto candidates = TRY(find_accounts_by_subject(accounts, provider.id, profile.subject));
  std::optional<std::string> builtin_id;
  if (accounts.builtin)
    if (auto builtin = accounts.builtin(provider.id)) builtin_id = builtin->id;
  std::optional<Account> existing = account_to_renew(std::move(candidates), provider.id, credential.client_id,
                                                     own, builtin_id, reconnect);
  Account account;
  // A renewed account keeps its id, and with it its keyring entry and its created_ms; the fields
  // set further down are overwritten for both cases.
  if (existing) {
    account = std::move(*existing);
  } else {
    account.id = core::new_id();
    account.provider = provider.id;
    account.subject = profile.subject;
    account.created_ms = now_ms;
  }
  account.email = profile.email.value_or("");
  // A name of white space alone names nobody: the e-mail stands in, else nothing (never the
  // provider's id, which means nothing to the user). A real name is kept as it came.
  account.display_name =
      profile.name && !core::trim_white_space(*profile.name).empty() ? *profile.name : account.email;
  // Without a new picture the earlier avatar stays, so a failed download doesn't wipe it.
  if (picture) account.avatar = std::move(picture);
  account.scopes = split_scopes(credential.scope);
  // From here the marks of the earlier sign-in are cleared: the request to sign in again, its
  // message, the reminder and the count of picks, which pick_drive_files_sign_in measures from the
  // last sign-in.
  account.needs_relogin = false;
  account.status_message.reset();
  account.client_id = credential.client_id;
  account.updated_ms = now_ms;
  account.last_refreshed_ms = now_ms;
  account.signed_in_ms = now_ms;
  account.sign_in_expires_ms = credential.refresh_expires_at_ms;
  account.reminded_ms.reset();
  account.picks = 0;

  // A given `record` is stored word for word in place of the written credential; the row is still
  // filled from `credential`.
  TRY(store_account_with_secret(accounts, account, record ? *record : write_oauth_credential(credential),
                                !existing));
  return load_account(accounts, account.id);
}

// Signs in and returns the stored account. Arguments are taken by value because the coroutine
// outlives the call that starts it. Each failure returns before store_new_sign_in, the only step
// that writes the account, so a broken-off sign-in leaves a reconnected account as it was.
asio::awaitable<core::Result<Account>> oauth_sign_in(std::shared_ptr<AccountsContext> accounts,
                                                     std::string provider_id,
                                                     std::optional<std::string> reconnect,
                                                     std::vector<std::string> scopes,
                                                     std::uint64_t start_ms) {
  auto provider = accounts->providers ? accounts->providers(provider_id) : nullptr;
  if (!provider || !provider->oauth)
    co_return core::fail(sign_in_error(fmt::format("Unknown provider {}.", provider_id)));
  std::optional<Account> existing;
  if (reconnect) {
    auto loaded = load_account(*accounts, *reconnect);
    if (!loaded) co_return core::fail(loaded.error());
    existing = std::move(*loaded);
  }
  // A reconnect asks again for what the account already has, so adding one scope doesn't lose the
  // others.
  std::vector<std::string> merged;
  if (existing) merged = existing->scopes;
  add_missing(merged, scopes);
  auto chosen = choose_sign_in_client(*accounts, *provider, existing, scopes, std::move(merged));
  if (!chosen) co_return core::fail(chosen.error());
  // The base scopes lead and the chosen ones follow without repeats: base "openid email" with
  // chosen "email files" asks for "openid email files".
  std::vector<std::string> final_scopes = provider->base_scopes;
  add_missing(final_scopes, chosen->scopes);
  const OAuthClient client = chosen->client;

  const bool paste = provider->redirect == RedirectKind::Paste;
  // Lives until the coroutine ends, so the slots stay claimed through the token exchange and the
  // storing. Cancelling has an effect only during the wait for the browser; later steps don't look
  // at the flag.
  SlotClaim claim(*accounts, paste);
  // Both are made anew for each sign-in. The challenge goes out with the address and the verifier
  // only with the token request, so a code caught on the way is useless without it; the state ties
  // the answer to this attempt.
  const core::PkcePair pkce = core::new_pkce_pair();
  const std::string state = core::new_oauth_state();
  const std::optional<std::string> hint =
      existing && !existing->email.empty() ? std::optional<std::string>(existing->email) : std::nullopt;

  std::string redirect_uri;
  // Only a placeholder: both branches below either replace it or return.
  Waited params = std::unexpected(std::string());
  if (paste) {
    redirect_uri = std::string(kPasteRedirect);
    auto address = oauth_authorize_url(*provider, client, redirect_uri, final_scopes, pkce.challenge,
                                       state, hint);
    if (!address) co_return core::fail(address.error());
    if (auto opened = open_in_browser(*accounts, *address); !opened)
      co_return core::fail(opened.error());
    params = co_await wait_for_paste(*accounts, claim);
  } else {
    const bool ipv6 = provider->loopback_host != "127.0.0.1";
    // Port 0 lets the system pick a free one. A provider with a set port has no such way out,
    // hence the separate message for a port in use.
    auto listeners = core::bind_loopback(provider->loopback_port.value_or(0), ipv6);
    if (!listeners) {
      if (listeners.error() == std::errc::address_in_use && provider->loopback_port)
        co_return core::fail(sign_in_error(fmt::format(
            "another app on this computer is using port {}, which {}'s sign-in needs. Quit it (or "
            "wait for it to finish) and try again.",
            *provider->loopback_port, provider->name)));
      co_return core::fail(sign_in_error(
          fmt::format("can't listen for the sign-in: {}", listeners.error().message())));
    }
    // The port is known only after binding, so the listeners must exist before the address is
    // built. They are also ready before the browser can come back.
    redirect_uri = fmt::format("http://{}:{}{}", provider->loopback_host, listeners->port,
                               provider->redirect_path);
    auto address = oauth_authorize_url(*provider, client, redirect_uri, final_scopes, pkce.challenge,
                                       state, hint);
    if (!address) co_return core::fail(address.error());
    if (auto opened = open_in_browser(*accounts, *address); !opened)
      co_return core::fail(opened.error());  // the listeners close here
    // The listeners are handed over by move; redirect_uri already holds the port, so nothing below
    // needs them.
    params = co_await core::await_loopback_redirect(
        accounts->run_blocking, std::move(*listeners), provider->redirect_path, claim.flag(),
        accounts->sign_in_limits.loopback, core::finishing_sign_in_page());
  }
  if (!params) co_return core::fail(sign_in_error(std::move(params.error())));
  auto code = core::parse_oauth_redirect(*params, state, !paste);
  if (!code) co_return core::fail(sign_in_error(std::move(code.error())));

  // redirect_uri and client_id must be the ones the browser was sent with, or the server refuses
  // the code.
  core::FormPairs form{{"grant_type", "authorization_code"},
                       {"code", *code},
                       {"code_verifier", pkce.verifier},
                       {"redirect_uri", redirect_uri},
                       {"client_id", client.id}};
  // Public clients have no secret and rely on the PKCE verifier alone.
  if (client.secret) form.emplace_back("client_secret", *client.secret);
  // Microsoft issues an access token for one resource at a time. With scopes "openid", a Graph one
  // and one of another API, the user consents to all three, but the token request names only the
  // first two.
  std::vector<std::string> other_resource;
  if (provider->id == "microsoft") {
    for (const auto& s : final_scopes)
      if (other_microsoft_resource(s)) other_resource.push_back(s);
    if (!other_resource.empty()) {
      std::vector<std::string> rest;
      for (const auto& s : final_scopes)
        if (!other_microsoft_resource(s)) rest.push_back(s);
      form.emplace_back("scope", join(rest));
    }
  }
  if (!accounts->http)
    co_return core::fail(sign_in_error(std::string(core::kCouldNotReachSignIn) + "no HTTP client"));
  const std::string token_url =
      accounts->token_url ? accounts->token_url(provider->id) : provider->token_url;
  auto answer = co_await core::oauth_token_request(*accounts->http, token_url, std::move(form));
  if (!answer) co_return core::fail(sign_in_error(core::format_oauth_error(answer.error())));

  OAuthCredential credential =
      core::credential_from_token_response(*answer, client.id, std::nullopt, start_ms);
  credential.scope = std::string(core::trim(credential.scope));
  // OAuth lets a server leave out the scope when it granted what was asked, so an empty one stands
  // for the full list.
  if (credential.scope.empty()) credential.scope = join(final_scopes);
  // The answer covers only the scopes named in the token request. Those held back were part of the
  // consent, so they are added again; otherwise the account would seem to lack them.
  if (!other_resource.empty()) {
    const auto granted = split_scopes(credential.scope);
    for (const auto& s : other_resource)
      if (std::find(granted.begin(), granted.end(), s) == granted.end()) credential.scope += " " + s;
  }
  // Checked before any profile request: without a refresh token the account would stop working
  // when its access token runs out.
  if (!credential.refresh_token)
    co_return core::fail(sign_in_error(fmt::format(
        "{} didn't allow offline access, so pipelines couldn't run while you're away. Try again.",
        provider->name)));

  // An ID token that can't be decoded leaves this empty and is no error by itself; the fetched
  // profile can still name the account.
  Profile from_token;
  if (answer->id_token) {
    if (auto claims = core::decode_jwt_payload(*answer->id_token)) {
      from_token = read_profile(*claims);
    }
  }
  Profile profile = from_token;
  auto fetched = co_await fetch_user_profile(*accounts->http, credential.access_token, *provider);
  // A failed profile request isn't fatal: the ID token's profile stands, and only a missing
  // subject ends the sign-in below.
  if (fetched) {
    // Subjects that differ mean the two answers are about different users, and merging them would
    // mix one's id with the other's name and e-mail.
    if (answer->id_token && !from_token.subject.empty() && from_token.subject != fetched->subject)
      co_return core::fail(sign_in_error("the sign-in returned two different accounts; try again"));
    profile = merge_profiles(std::move(*fetched), from_token);
  }
  if (profile.subject.empty())
    co_return core::fail(
        sign_in_error(fmt::format("{} didn't say which account signed in.", provider->name)));
  // The account named in the token answer fills in for a missing e-mail; then the credential takes
  // the profile's, so record and row agree.
  if (!profile.email && credential.account) profile.email = credential.account;
  credential.account = profile.email;

  // In a reconnect the user may pick another account in the browser. Subjects are compared, not
  // e-mails, since an address can change. The new grant is revoked because nothing will be stored
  // that could use it, and the outcome of that is ignored: the user needs the message either way.
  if (existing && profile.subject != existing->subject) {
    const std::string token = credential.refresh_token.value_or(credential.access_token);
    auto revoked = co_await revoke_oauth_token(*accounts->http, token, client, *provider);
    (void)revoked;
    co_return core::fail(sign_in_error(
        fmt::format("You signed in as {}, not {}. Sign in again and pick {}.",
                    profile.email && !profile.email->empty() ? *profile.email : "another account",
                    existing->email, existing->email)));
  }

  // The picture comes last among the requests, after the account is known to be the right one;
  // having none doesn't stop the storing.
  std::optional<std::string> picture;
  if (profile.picture && !profile.picture->empty())
    picture = co_await fetch_avatar(*accounts->http, *profile.picture);
  auto stored = store_new_sign_in(*accounts, *provider, credential, profile, std::move(picture),
                                  reconnect, start_ms);
  if (!stored) co_return core::fail(stored.error());
  // Sent only once secret and row are both written, so a listener that reads the accounts finds
  // the new state.
  notify_accounts_changed(*accounts);
  co_return std::move(*stored);
}

namespace {

constexpr std::string_view kDriveFileScope = "https://www.googleapis.com/auth/drive.file";

// The picker's "picked_file_ids": the pieces made only of letters, digits, "-" and "_".
std::vector<std::string> picked_ids(const core::RedirectParams& params) {
  // The ids are later joined into a request path, so a piece with any other character is dropped,
  // not escaped: "a1, b/2,,c-3" gives "a1" and "c-3". No parameter at all gives an empty list.
  std::vector<std::string> ids;
  auto it = params.find("picked_file_ids");
  if (it == params.end()) return ids;
  std::string_view rest = it->second;
  for (;;) {
    const auto comma = rest.find(',');
    const std::string_view piece = core::trim(rest.substr(0, comma));
    const bool clean = !piece.empty() && std::all_of(piece.begin(), piece.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
    if (clean) ids.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return ids;
}

// An absent member, or a body that is no object, becomes null, so each file in the result has the
// same members.
core::Json member_or_null(const core::Json& body, const char* name) {
  return body.is_object() && body.contains(name) ? body[name] : core::Json();
}

}  // namespace

// Opens Google's file picker through an authorization request, checks who chose, counts the pick
// and reads each file with the account's own sign-in. The picker's token serves only for the
// question who chose; it is never stored. Files come back as those readable plus a count of the
// rest.
asio::awaitable<core::Result<core::Json>> pick_drive_files_sign_in(std::shared_ptr<AccountsContext> accounts,
                                                                   std::string account_id, std::string mime_types,
                                                                   std::uint64_t now_ms) {
  auto account = load_account(*accounts, account_id);
  if (!account) co_return core::fail(account.error());
  auto provider = accounts->providers ? accounts->providers(account->provider) : nullptr;
  if (!provider) co_return core::fail(fmt::format("Unknown provider {}.", account->provider));
  if (!provider->drive_files_url)
    co_return core::fail(sign_in_error(fmt::format("{} has no file picker.", provider->name)));
  // The account's state is checked before the browser opens, so the user doesn't choose files that
  // could then not be read.
  if (account->needs_relogin)
    co_return core::fail(sign_in_error(fmt::format("{} needs you to sign in again first.", account->email)));
  if (!google_scope_covered(account->scopes, kDriveFileScope))
    co_return core::fail(
        sign_in_error(fmt::format("{} hasn't allowed Drive yet. Click “Allow in Google” first.", account->email)));
  // Stops short of Google's limit of 100: with 94 picks one more is allowed and makes 95, after
  // which a new sign-in must set the count to 0.
  if (account->picks >= 95)
    co_return core::fail(sign_in_error(fmt::format(
        "{} has chosen files {} times since it last signed in. Google keeps only 100 of these, so sign it in "
        "again first (Pipelines → Accounts → Sign in again).",
        account->email, account->picks)));
  // The client the account signed in with, since a drive.file grant belongs to the user and the
  // client together; files picked through another one would stay closed to the account.
  auto client = oauth_client_for(*accounts, *provider, account->client_id);
  if (!client) co_return core::fail(client.error());

  std::string access_token;
  std::vector<std::string> ids;
  {
    // Claimed for this block only: the slot is free again once the token is there, before the
    // Drive requests. No paste is possible here, so the box stays null.
    SlotClaim claim(*accounts, false);
    auto listeners = core::bind_loopback(0, false);
    if (!listeners)
      co_return core::fail(
          sign_in_error(fmt::format("can't listen for the picker: {}", listeners.error().message())));
    const std::string redirect_uri = fmt::format("http://127.0.0.1:{}{}", listeners->port, provider->redirect_path);
    const core::PkcePair pkce = core::new_pkce_pair();
    const std::string state = core::new_oauth_state();
    core::FormPairs pairs{{"client_id", client->id},
                          {"redirect_uri", redirect_uri},
                          {"response_type", "code"},
                          {"scope", std::string(kDriveFileScope)},
                          {"code_challenge", pkce.challenge},
                          {"code_challenge_method", "S256"},
                          {"state", state},
                          {"access_type", "offline"},
                          {"prompt", "consent"},
                          {"trigger_onepick", "true"},
                          {"allow_multiple", "true"},
                          {"login_hint", account->email}};
    // An empty filter is left out, so the picker shows its own default. Folders can be chosen only
    // when their type is among those asked for.
    const std::string types(core::trim(mime_types));
    if (!types.empty()) pairs.emplace_back("mimetypes", types);
    if (types.find("application/vnd.google-apps.folder") != std::string::npos)
      pairs.emplace_back("allow_folder_selection", "true");
    auto authorize = core::parse_url(provider->authorize_url);
    if (!authorize) co_return core::fail(sign_in_error("invalid URL"));
    const std::string address = authorize->text() + (authorize->query ? "&" : "?") + core::form_urlencode(pairs);
    if (auto opened = open_in_browser(*accounts, address); !opened) co_return core::fail(opened.error());
    auto params = co_await core::await_loopback_redirect(
        accounts->run_blocking, std::move(*listeners), provider->redirect_path, claim.flag(),
        accounts->sign_in_limits.loopback, core::finishing_sign_in_page());
    if (!params) co_return core::fail(sign_in_error(std::move(params.error())));
    auto code = core::parse_oauth_redirect(*params, state, true);
    if (!code) co_return core::fail(sign_in_error(std::move(code.error())));
    // The ids come in the same redirect as the code, and are read only after parse_oauth_redirect
    // has accepted that redirect.
    ids = picked_ids(*params);
    core::FormPairs form{{"grant_type", "authorization_code"},
                         {"code", *code},
                         {"code_verifier", pkce.verifier},
                         {"redirect_uri", redirect_uri},
                         {"client_id", client->id}};
    if (client->secret) form.emplace_back("client_secret", *client->secret);
    if (!accounts->http)
      co_return core::fail(sign_in_error(std::string(core::kCouldNotReachSignIn) + "no HTTP client"));
    const std::string token_url = accounts->token_url ? accounts->token_url(provider->id) : provider->token_url;
    auto answer = co_await core::oauth_token_request(*accounts->http, token_url, std::move(form));
    if (!answer) co_return core::fail(sign_in_error(core::format_oauth_error(answer.error())));
    if (ids.empty()) co_return core::fail(sign_in_error("No files were chosen."));
    access_token = answer->access_token;
  }

  // Who chose them, asked with the picker's own token (which is then dropped).
  core::HttpRequest about;
  about.url = *provider->drive_files_url + "/about?fields=user(emailAddress)";
  about.headers = {{"Authorization", "Bearer " + access_token}};
  about.total_limit = std::chrono::milliseconds(30'000);
  auto who = co_await accounts->http->send(std::move(about));
  access_token.clear();
  if (!who) co_return core::fail(fmt::format("couldn't reach Google Drive: {}", who.error().message));
  std::optional<std::string> chooser;
  // An answer outside 2xx, a body that isn't JSON or an address that isn't a string all leave
  // `chooser` empty and lead to the one error below.
  if (who->status >= 200 && who->status < 300) {
    auto body = core::parse_json(who->body);
    const core::Json::json_pointer at("/user/emailAddress");
    if (body && body->is_object() && body->contains(at) && body->at(at).is_string()) chooser = body->at(at).get<std::string>();
  }
  if (!chooser)
    co_return core::fail(fmt::format("Google Drive didn't say who chose the files (HTTP {}).", who->status));
  if (core::to_lower(*chooser) != core::to_lower(account->email))
    co_return core::fail(sign_in_error(fmt::format("Those files were chosen as {}, not {}. Choose them again as {}.",
                                                   *chooser, account->email, account->email)));

  // Loaded again because the picker can stay open for minutes: saving the copy from the start
  // would undo changes made to the row meanwhile.
  auto counted = load_account(*accounts, account_id);
  if (!counted) co_return core::fail(counted.error());
  // Counted before the files are read, as the grant is used up even if none of them can be opened.
  counted->picks += 1;
  counted->updated_ms = now_ms;
  if (!accounts->store) co_return core::fail("Pipelines are unavailable.");
  if (auto saved = save_account(*accounts->store, *counted); !saved) co_return core::fail(saved.error());
  notify_accounts_changed(*accounts);

  core::Json files = core::Json::array();
  std::uint64_t unreadable = 0;
  // At most 25 files are read, one request after another; of 30 ids the last 5 are left out and
  // don't count as unreadable.
  if (ids.size() > 25) ids.resize(25);
  for (const auto& id : ids) {
    engine::ApiRequest request;
    request.path = *provider->drive_files_url + "/files/" + id;
    request.query = {{"fields", "id,name,mimeType,webViewLink"}};
    auto read = co_await send_account_request(accounts, account_id, std::move(request), now_ms);
    // One unreadable file doesn't spoil the rest: it is logged, counted and passed over. If all
    // fail, the result is still a success with an empty list.
    if (!read) {
      core::diag("pipelines: ", "a picked file can't be read: " + read.error().message);
      ++unreadable;
      continue;
    }
    const core::Json& body = read->body;
    core::Json file = core::Json::object();
    // The id asked for stands in when the answer has none, so every listed file can be named
    // later.
    file["id"] = body.is_object() && body.contains("id") && body["id"].is_string() ? body["id"] : core::Json(id);
    file["mimeType"] = member_or_null(body, "mimeType");
    file["name"] = member_or_null(body, "name");
    file["webViewLink"] = member_or_null(body, "webViewLink");
    files.push_back(std::move(file));
  }
  core::OrderedJson result = core::OrderedJson::object();
  result["files"] = core::OrderedJson::parse(files.dump());
  result["unreadable"] = unreadable;
  result["picksSinceSignIn"] = counted->picks;
  // Warns from 80 picks on, which leaves 15 more before the refusal at 95.
  result["signInSoon"] = counted->picks >= 80;
  co_return core::Json::parse(result.dump());
}

}  // namespace talvick::pipelines::auth
