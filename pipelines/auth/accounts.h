// Reading the connected accounts with the marks every read computes: whether an account was
// signed in through the user's own OAuth client or an earlier one, and the key that the
// accounts of one Google address share.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/sqlite.h"
#include "pipelines/engine/host.h"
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

}  // namespace talvick::pipelines::auth
