/*
 * Finds the OAuth client for a sign-in from two sources, the user's own one (a store row plus a
 * keyring secret) and the configured built-in one, and saves or clears the own one. For Google,
 * choose_sign_in_client sorts an existing account by the client it came from, picks a client
 * through load_own_oauth_client or sign_in_client, and then fits the scopes to it. The row's
 * has_secret flag ties store and keyring together: set_oauth_client writes it after it has dealt
 * with the keyring, and load_own_oauth_client reads it before asking the keyring.
 */
#include "pipelines/auth/clients.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/text.h"
#include "core/unicode.h"
#include "pipelines/auth/credentials.h"
#include "pipelines/registry/schema.h"
#include "pipelines/store/records.h"

#ifndef TALVICK_GOOGLE_CLIENT_ID
#define TALVICK_GOOGLE_CLIENT_ID ""
#endif
#ifndef TALVICK_GOOGLE_CLIENT_SECRET
#define TALVICK_GOOGLE_CLIENT_SECRET ""
#endif
#ifndef TALVICK_MICROSOFT_CLIENT_ID
#define TALVICK_MICROSOFT_CLIENT_ID ""
#endif
#ifndef TALVICK_FASTMAIL_CLIENT_ID
#define TALVICK_FASTMAIL_CLIENT_ID ""
#endif

namespace talvick::pipelines::auth {

namespace {

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_client_id_text(std::string_view text) {
  if (text.empty() || text.size() > 200) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '_' || c == '.';
  });
}

std::string no_client_text(const Provider& provider) {
  return fmt::format(
      "To add a {} account, enter your own OAuth client in Settings → Accounts first.",
      provider.name);
}

bool has_gmail_scope(const std::vector<std::string>& scopes) {
  return std::any_of(scopes.begin(), scopes.end(),
                     [](const std::string& s) { return registry::is_gmail_scope(s); });
}

constexpr std::string_view kGmailNeedsOwnClient =
    "Reading Gmail needs your own Google client. Set it up in Pipelines → Accounts → Google, or "
    "use Gmail as an email account with an app password.";

}  // namespace

// Checks the bound before each read, so short or empty text ends in false instead of a read past
// the end. A hyphen is expected before the second to fifth group, which puts the hyphens at
// offsets 8, 13, 18 and 23 and the end at 36.
bool is_guid(std::string_view text) {
  constexpr std::size_t kGroups[] = {8, 4, 4, 4, 12};
  std::size_t at = 0;
  for (std::size_t g = 0; g < 5; ++g) {
    if (g > 0) {
      if (at >= text.size() || text[at] != '-') return false;
      ++at;
    }
    for (std::size_t i = 0; i < kGroups[g]; ++i, ++at)
      if (at >= text.size() || !is_hex(text[at])) return false;
  }
  return at == text.size();
}

std::optional<OAuthClient> checked_builtin_client(std::string_view provider, std::string_view id,
                                                  std::string_view secret) {
  // Google's ID only has to be non-empty and is kept untrimmed, and an empty secret becomes no
  // secret. For the other providers the `secret` argument is ignored.
  if (provider == "google") {
    if (id.empty()) return std::nullopt;
    OAuthClient client{std::string(id), std::nullopt};
    if (!secret.empty()) client.secret = std::string(secret);
    return client;
  }
  const std::string_view trimmed = core::trim(id);
  if (provider == "microsoft" && is_guid(trimmed))
    return OAuthClient{std::string(trimmed), std::nullopt};
  if (provider == "fastmail" && is_client_id_text(trimmed))
    return OAuthClient{std::string(trimmed), std::nullopt};
  return std::nullopt;
}

std::optional<OAuthClient> builtin_oauth_client(std::string_view provider) {
  if (provider == "google")
    return checked_builtin_client(provider, TALVICK_GOOGLE_CLIENT_ID, TALVICK_GOOGLE_CLIENT_SECRET);
  if (provider == "microsoft")
    return checked_builtin_client(provider, TALVICK_MICROSOFT_CLIENT_ID, "");
  if (provider == "fastmail")
    return checked_builtin_client(provider, TALVICK_FASTMAIL_CLIENT_ID, "");
  return std::nullopt;
}

core::Result<std::optional<OwnClient>> own_oauth_client_row(AccountsContext& accounts,
                                                            std::string_view provider) {
  if (!accounts.store)
    return core::fail(core::ErrorKind::Unavailable, "Pipelines are unavailable.");
  auto lock = TRY(store::lock_open_store(*accounts.store, store::Unavailable::Plain));
  return read_oauth_client_row(*lock->db, provider);
}

// None lets callers fall back to another client, while an error stops them, since they pass it on
// through TRY. So a required secret that got lost is reported instead of silently switching
// clients.
core::Result<std::optional<OAuthClient>> load_own_oauth_client(AccountsContext& accounts,
                                                               const Provider& provider) {
  const auto row = TRY(own_oauth_client_row(accounts, provider.id));
  if (!row) return std::optional<OAuthClient>{};
  if (!row->has_secret) {
    if (provider.secret_required) return std::optional<OAuthClient>{};
    return std::optional<OAuthClient>{OAuthClient{row->client_id, std::nullopt}};
  }
  std::optional<std::string> secret;
  if (accounts.secrets) secret = TRY(accounts.secrets->get(client_secret_entry(provider.id)));
  // No keyring, no entry and an empty entry are treated alike. A provider that can do without a
  // secret then gets its client with the ID alone, although the row claims a secret.
  if (!secret || secret->empty()) {
    if (provider.secret_required)
      return core::fail(core::ErrorKind::NotFound,
                        fmt::format("Your {} client secret is missing from the keyring. Enter it "
                                    "again in Settings → Accounts.",
                                    provider.name));
    return std::optional<OAuthClient>{OAuthClient{row->client_id, std::nullopt}};
  }
  return std::optional<OAuthClient>{OAuthClient{row->client_id, std::move(*secret)}};
}

namespace {

std::optional<OAuthClient> builtin_of(AccountsContext& accounts, const Provider& provider) {
  return accounts.builtin ? accounts.builtin(provider.id) : std::nullopt;
}

}  // namespace

core::Result<OAuthClient> own_or_builtin_client(AccountsContext& accounts,
                                                const Provider& provider) {
  if (auto own = TRY(load_own_oauth_client(accounts, provider))) return std::move(*own);
  if (auto built_in = builtin_of(accounts, provider)) return std::move(*built_in);
  return core::fail(core::ErrorKind::NotFound, no_client_text(provider));
}

// For Google the scopes decide the order. A single Gmail scope rules out the built-in client, so
// the own one is returned or the call fails. Otherwise the own client is loaded only when there is
// no built-in one, so a lost own secret doesn't disturb a plain sign-in.
core::Result<OAuthClient> sign_in_client(AccountsContext& accounts, const Provider& provider,
                                         const std::vector<std::string>& scopes) {
  if (provider.id != "google") return own_or_builtin_client(accounts, provider);
  if (has_gmail_scope(scopes)) {
    auto own = TRY(load_own_oauth_client(accounts, provider));
    if (!own) return core::fail(core::ErrorKind::InvalidInput, std::string(kGmailNeedsOwnClient));
    return std::move(*own);
  }
  if (auto built_in = builtin_of(accounts, provider)) return std::move(*built_in);
  if (auto own = TRY(load_own_oauth_client(accounts, provider))) return std::move(*own);
  return core::fail(core::ErrorKind::NotFound, no_client_text(provider));
}

// Keeps the order of the account list. Provider and subject must both match, so equal subjects at
// two providers stay apart.
core::Result<std::vector<Account>> find_accounts_by_subject(AccountsContext& accounts,
                                                            std::string_view provider,
                                                            std::string_view subject) {
  auto listed = TRY(list_account_records(accounts));
  std::vector<Account> found;
  for (auto& a : listed)
    if (a.provider == provider && a.subject == subject) found.push_back(std::move(a));
  return found;
}

core::Result<ChosenClient> choose_sign_in_client(AccountsContext& accounts,
                                                 const Provider& provider,
                                                 const std::optional<Account>& existing,
                                                 const std::vector<std::string>& requested,
                                                 std::vector<std::string> merged) {
  if (provider.id != "google")
    return ChosenClient{TRY(own_or_builtin_client(accounts, provider)), std::move(merged)};

  const auto row = TRY(own_oauth_client_row(accounts, provider.id));
  const auto built_in = builtin_of(accounts, provider);
  // None is a new sign-in, KeepOwn an account that belongs with the own client, Plain the rest. An
  // account whose client ID matches neither current client is sorted by its stored scopes: a Gmail
  // scope makes it KeepOwn, since sign_in_client serves Gmail from the own client alone.
  enum class Class { None, KeepOwn, Plain } kind = Class::None;
  if (existing) {
    if (row && row->client_id == existing->client_id) kind = Class::KeepOwn;
    else if (!built_in || built_in->id != existing->client_id)
      kind = has_gmail_scope(existing->scopes) ? Class::KeepOwn : Class::Plain;
    else kind = Class::Plain;
  }

  std::optional<OAuthClient> chosen;
  if (has_gmail_scope(requested)) {
    chosen = TRY(sign_in_client(accounts, provider, requested));
  } else {
    if (kind == Class::KeepOwn) chosen = TRY(load_own_oauth_client(accounts, provider));
    if (!chosen) {
      // KeepOwn can also end up here, when no own client is usable. A Gmail scope left in the list
      // would make sign_in_client insist on the own client, although this request doesn't ask for
      // Gmail.
      std::vector<std::string> plain;
      for (const auto& s : merged)
        if (!registry::is_gmail_scope(s)) plain.push_back(s);
      chosen = TRY(sign_in_client(accounts, provider, plain));
    }
  }

  // Gmail scopes survive only with the own client: of openid, documents and gmail.readonly, the
  // built-in client is asked for the first two. An own client chosen for a new sign-in or a
  // KeepOwn account enters neither branch and keeps the merged list whole.
  if (!row || chosen->id != row->client_id) {
    std::erase_if(merged, [](const std::string& s) { return registry::is_gmail_scope(s); });
  } else if (kind == Class::Plain) {
    // The account moves to the own client: ask for what that client already holds for the same
    // person, and the new scopes; what only the built-in client was granted is not asked again.
    std::vector<std::string> moved;
    const auto add = [&moved](const std::string& s) {
      if (std::find(moved.begin(), moved.end(), s) == moved.end()) moved.push_back(s);
    };
    // `existing` is set here because Plain is assigned only for an existing account, and `row` is
    // set because the branch above takes the case without one.
    for (const auto& sibling : TRY(find_accounts_by_subject(accounts, provider.id, existing->subject)))
      if (sibling.client_id == row->client_id)
        for (const auto& s : sibling.scopes) add(s);
    for (const auto& s : requested) add(s);
    merged = std::move(moved);
  }
  return ChosenClient{std::move(*chosen), std::move(merged)};
}

}  // namespace talvick::pipelines::auth

namespace talvick::pipelines::auth {

namespace {

// The statement names no columns, so the values must follow the table's column order. The row
// records only whether there is a secret; the secret itself goes to the keyring.
core::Status write_own_client_row(AccountsContext& accounts, std::string_view provider,
                                  std::string_view client_id, bool has_secret) {
  if (!accounts.store)
    return core::fail(core::ErrorKind::Unavailable, "Pipelines are unavailable.");
  auto lock = TRY(store::lock_open_store(*accounts.store, store::Unavailable::Plain));
  TRY(lock->db->execute("INSERT OR REPLACE INTO oauth_clients VALUES (?1, ?2, ?3)", provider,
                        client_id, static_cast<std::int64_t>(has_secret ? 1 : 0)));
  return {};
}

core::Status refuse(std::string text) {
  return core::fail(core::ErrorKind::InvalidInput, std::move(text));
}

}  // namespace

// A malformed ID or secret is refused before store or keyring changes. A new secret is in the
// keyring before the row claims it, so a failed keyring write leaves the old row in place.
core::Status set_oauth_client(AccountsContext& accounts, std::string_view provider_id,
                              std::string_view client_id_text,
                              const std::optional<std::string>& client_secret) {
  auto provider = accounts.providers ? accounts.providers(provider_id) : nullptr;
  if (!provider) return refuse(fmt::format("Unknown provider {}.", provider_id));
  if (!accounts.secrets)
    return core::fail(core::ErrorKind::Unavailable, "The system keyring isn't available.");
  const std::string entry = client_secret_entry(provider->id);
  const std::string_view client_id = core::trim(client_id_text);
  // Clearing has to come before the shape checks: the digits check, for one, would accept empty
  // text, because std::all_of is true for an empty range.
  if (client_id.empty()) {
    TRY(accounts.secrets->remove(entry));
    if (!accounts.store)
      return core::fail(core::ErrorKind::Unavailable, "Pipelines are unavailable.");
    auto lock = TRY(store::lock_open_store(*accounts.store, store::Unavailable::Plain));
    TRY(lock->db->execute("DELETE FROM oauth_clients WHERE provider = ?1", provider->id));
    return {};
  }
  if (client_id.size() > 200 || core::has_white_space(client_id))
    return refuse("That doesn't look like a client ID.");
  if (provider->client_id_suffix && !client_id.ends_with(*provider->client_id_suffix))
    return refuse(
        fmt::format("A {} client ID ends with {}.", provider->name, *provider->client_id_suffix));
  if (provider->client_id_digits &&
      !std::all_of(client_id.begin(), client_id.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return refuse(fmt::format("A {} client ID is a number.", provider->name));
  if (provider->client_id_guid && !is_guid(client_id))
    return refuse(fmt::format(
        "A {} Application (client) ID looks like 00000000-0000-0000-0000-000000000000.",
        provider->name));

  const auto row = TRY(own_oauth_client_row(accounts, provider->id));
  const bool same_with_secret = row && row->has_secret && row->client_id == client_id;
  bool has_secret = false;
  // An absent secret and a blank one differ. Absent keeps the saved secret if the ID is unchanged
  // and removes it otherwise, so a new ID isn't paired with the old client's secret; blank removes
  // it in either case.
  if (client_secret) {
    const std::string_view secret = core::trim(*client_secret);
    if (secret.empty()) {
      TRY(accounts.secrets->remove(entry));
    } else if (secret.size() <= 500 && !core::has_white_space(secret)) {
      TRY(accounts.secrets->set(entry, std::string(secret)));
      has_secret = true;
    } else {
      return refuse("That doesn't look like a client secret.");
    }
  } else if (same_with_secret) {
    has_secret = true;
  } else {
    TRY(accounts.secrets->remove(entry));
  }
  TRY(write_own_client_row(accounts, provider->id, client_id, has_secret));
  // The row is already saved with has_secret 0 when this error is returned. Until a secret is
  // added, load_own_oauth_client treats that row as no own client.
  if (!has_secret && provider->secret_required)
    return refuse(
        fmt::format("Saved the client ID. {} also needs the client secret.", provider->name));
  return {};
}

}  // namespace talvick::pipelines::auth
