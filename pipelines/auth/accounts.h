// The connected accounts: reading them with the marks every read computes (whether an account
// was signed in through the user's own OAuth client or an earlier one, and the key that the
// accounts of one Google address share), and writing their rows. Their secrets live in the
// keychain (credentials.h).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "core/sqlite.h"
#include "pipelines/engine/account_port.h"
#include "pipelines/store/records.h"
#include "pipelines/store/store.h"

namespace talvick::pipelines::auth {

// The program's built-in OAuth client id of a provider, or none.
using BuiltinClientLookup = std::function<std::optional<std::string>(std::string_view provider)>;

// The lookup of a build that carries no built-in OAuth clients: none for every provider.
[[nodiscard]] std::optional<std::string> no_builtin_client(std::string_view provider);

// The user's own OAuth client of a provider (a row of `oauth_clients`). The secret itself lives
// in the keychain.
struct OwnClient {
  std::string client_id;
  bool has_secret = false;
  friend bool operator==(const OwnClient&, const OwnClient&) = default;
};
[[nodiscard]] core::Result<std::optional<OwnClient>> read_oauth_client_row(
    core::Database& db, std::string_view provider);

// "google:" and the first 8 bytes of the SHA-256 of the subject (of the lower-cased e-mail when
// the subject is empty) as 16 lower-case hexadecimal digits.
[[nodiscard]] std::string google_address_key(std::string_view subject, std::string_view email);

// The granted scopes of the space-separated column: split at white space, empty pieces dropped.
[[nodiscard]] std::vector<std::string> split_scopes(std::string_view column);

// The summaries of the rows, in their order, with the client marks: own client (the provider's
// own client has the account's client id), address key (Google accounts only) and earlier
// client (a Google account of neither the own nor the built-in client; without a built-in
// client, any Google account not of the own client once the user has one). The own client of
// each provider is read once per call; a database error fails the whole call.
[[nodiscard]] core::Result<std::vector<engine::AccountSummary>> annotate_account_clients(
    core::Database& db, const std::vector<store::AccountRow>& rows,
    const BuiltinClientLookup& builtin);

// Every connected account, oldest first (ties by id), annotated; under the store lock.
// "pipelines store poisoned", "Pipelines are unavailable." without a database, or the database
// error's text.
[[nodiscard]] core::Result<std::vector<engine::AccountSummary>> list_accounts(
    store::SharedStore& store, const BuiltinClientLookup& builtin = no_builtin_client);

// ---------------------------------------------------------------------------------------------
// Whole account records

// The status message of a connected Google account signed in through the user's own client
// whose sign-in has an end time.
inline constexpr std::string_view kGoogleTestingNotice =
    "Your Google project is in Testing, so Google ends this sign-in after 7 days. Publish it "
    "(Audience → Publish app) to stay signed in.";
inline constexpr std::string_view kAccountRemoved = "That account was removed.";

// One connected account. Times are milliseconds since the Unix epoch. The last three members
// are computed on every read and never stored.
struct Account {
  std::string id;
  std::string provider;
  std::string subject;
  std::string display_name;
  std::string email;
  std::optional<std::string> avatar;
  std::vector<std::string> scopes;
  bool needs_relogin = false;
  std::optional<std::string> status_message;
  std::string client_id;  // the OAuth client that issued its tokens, or the credential kind
  std::uint64_t created_ms = 0;
  std::uint64_t updated_ms = 0;
  std::optional<std::uint64_t> sign_in_expires_ms;
  std::uint64_t last_refreshed_ms = 0;
  std::optional<std::uint64_t> reminded_ms;  // the last "sign-in ends soon" reminder
  std::uint32_t picks = 0;
  std::uint64_t signed_in_ms = 0;  // the last full sign-in with consent
  bool own_client = false;
  bool earlier_client = false;
  std::string address_key;  // Google accounts only
  friend bool operator==(const Account&, const Account&) = default;
};

// The record of a stored row: negative times read as 0, only the exact status "needsRelogin"
// needs a new sign-in, picks must lie in 0..4294967295. Not annotated.
[[nodiscard]] core::Result<Account> account_from_row(const store::AccountRow& row);

// Fills own_client, earlier_client and address_key of every account, and the status message of
// Google accounts (connected ones show only the Testing notice, when it applies; marked ones keep
// the message they were marked with). The own client of each provider is read once per call.
[[nodiscard]] core::Status annotate_accounts(core::Database& db, std::vector<Account>& accounts,
                                             const BuiltinClientLookup& builtin);

// What the engine's look-ups carry of an account.
[[nodiscard]] engine::AccountSummary summary_of(const Account& account);

// The row with this id, not annotated; none when there is none.
[[nodiscard]] core::Result<std::optional<Account>> query_account_by_id(core::Database& db,
                                                                       std::string_view id);

// Every account as whole records, oldest first (ties by id), annotated; under the store lock,
// with the failures of list_accounts.
[[nodiscard]] core::Result<std::vector<Account>> list_account_records(
    store::SharedStore& store, const BuiltinClientLookup& builtin = no_builtin_client);

// One account, annotated; "That account was removed." when there is none, else the failures of
// list_accounts. The lock is let go between the read and the annotation.
[[nodiscard]] core::Result<Account> load_account(
    store::SharedStore& store, std::string_view id,
    const BuiltinClientLookup& builtin = no_builtin_client);

// Inserts the row, or updates everything of an existing id but its provider, subject and
// created_ms. Times above the signed 64-bit range are stored as its largest value; the computed
// members are not stored.
[[nodiscard]] core::Status write_account_row(core::Database& db, const Account& account);

// write_account_row under the store lock: "pipelines store poisoned", "Pipelines are
// unavailable." or the database error.
[[nodiscard]] core::Status save_account(store::SharedStore& store, const Account& account);

// The account list as the Accounts page reads it: a compact JSON array of one record per account
// (id, provider, displayName, email, avatarUrl, scopes, status, statusMessage, ownClient,
// addressKey, earlierClient, signInExpiresAt, picksSinceSignIn, createdAt, updatedAt).
[[nodiscard]] core::OrderedJson account_list_json(const std::vector<Account>& accounts);
[[nodiscard]] std::string write_account_list_json(const std::vector<Account>& accounts);

}  // namespace talvick::pipelines::auth
