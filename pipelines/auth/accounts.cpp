/*
 * Turns rows of the accounts table into Account records, computes the marks that are not stored,
 * and writes records back. A read goes through account_from_row, which checks and converts the
 * row, and then annotate_accounts, which compares its client id with the user's own and the
 * built-in client. The result leaves as summaries, whole records or JSON. Functions that take a
 * SharedStore lock it themselves; those that take a Database leave locking to the caller. TRY
 * passes the first failure up, so a failed list read returns no partial list.
 */
#include "pipelines/auth/accounts.h"

#include <fmt/format.h>

#include <map>

#include "core/crypto.h"
#include "core/json.h"
#include "core/text.h"
#include "core/unicode.h"

namespace talvick::pipelines::auth {

std::optional<std::string> no_builtin_client(std::string_view) { return std::nullopt; }

core::Result<std::optional<OwnClient>> read_oauth_client_row(core::Database& db,
                                                             std::string_view provider) {
  // Read for every account request: kept prepared on the connection.
  auto st = TRY(db.cached("SELECT client_id, has_secret FROM oauth_clients WHERE provider = ?1"));
  TRY(st->bind(1, provider));
  // No row is a success with an empty optional, so a caller can tell a provider without an own
  // client from a database error.
  if (!TRY(st->step())) return std::optional<OwnClient>{};
  OwnClient client;
  client.client_id = TRY(st->text(0));
  client.has_secret = TRY(st->int64(1)) != 0;
  return std::optional<OwnClient>{std::move(client)};
}

std::string google_address_key(std::string_view subject, std::string_view email) {
  const std::string source = subject.empty() ? core::to_lower(email) : std::string(subject);
  return "google:" + core::to_hex(core::sha256(source).substr(0, 8));
}

std::vector<std::string> split_scopes(std::string_view column) {
  std::vector<std::string> scopes;
  std::string current;
  for (char c : column) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      // For "a  b" the first space pushes "a", and the second finds current empty and pushes
      // nothing. The clear below is needed even after the move, which leaves the string with
      // unspecified content.
      if (!current.empty()) scopes.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  // The last scope has no white space after it to push it. An empty column reaches this point with
  // nothing collected and gives an empty list.
  if (!current.empty()) scopes.push_back(std::move(current));
  return scopes;
}

core::Result<std::vector<engine::AccountSummary>> annotate_account_clients(
    core::Database& db, const std::vector<store::AccountRow>& rows,
    const BuiltinClientLookup& builtin) {
  std::vector<Account> accounts;
  accounts.reserve(rows.size());
  // One row that cannot be converted fails the whole list; it is not skipped.
  for (const auto& row : rows) accounts.push_back(TRY(account_from_row(row)));
  TRY(annotate_accounts(db, accounts, builtin));
  std::vector<engine::AccountSummary> out;
  out.reserve(accounts.size());
  for (const auto& account : accounts) out.push_back(summary_of(account));
  return out;
}

core::Result<std::vector<engine::AccountSummary>> list_accounts(
    store::SharedStore& store, const BuiltinClientLookup& builtin) {
  auto lock = TRY(store::lock_open_store(store, store::Unavailable::Plain));
  // db refers into the locked store, so it may be used only while lock lives. Holding the lock to
  // the end also keeps other users of the store out between reading the rows and annotating them.
  core::Database& db = *lock->db;
  auto rows = TRY(store::query_accounts(db));
  return annotate_account_clients(db, rows, builtin);
}

// ---------------------------------------------------------------------------------------------
// Whole account records

namespace {

constexpr std::string_view kNeedsRelogin = "needsRelogin";
constexpr std::string_view kConnected = "connected";

// An absent time stays absent; turning it into 0 would make it a real time in 1970.
std::optional<std::uint64_t> optional_time(const std::optional<std::int64_t>& stored) {
  if (!stored) return std::nullopt;
  return store::from_db_time(*stored);
}

std::optional<std::int64_t> optional_db_time(const std::optional<std::uint64_t>& ms) {
  if (!ms) return std::nullopt;
  return store::to_db_time(*ms);
}

// The reverse of split_scopes: "a" and "b" become "a b". A scope that itself held white space
// would come back as two.
std::string join_scopes(const std::vector<std::string>& scopes) {
  std::string out;
  for (const auto& scope : scopes) {
    if (!out.empty()) out += ' ';
    out += scope;
  }
  return out;
}

}  // namespace

core::Result<Account> account_from_row(const store::AccountRow& row) {
  // Checked before the cast to 32 bits below, which would turn 4294967296 into 0. The index in the
  // message counts from 0: picks is the sixteenth value in write_account_row.
  if (row.picks < 0 || row.picks > std::int64_t{0xFFFF'FFFF})
    return core::fail(
        core::ErrorKind::InvalidInput,
        "Invalid column value " + std::to_string(row.picks) + " at index: 15, name: picks");
  Account a;
  a.id = row.id;
  a.provider = row.provider;
  a.subject = row.subject;
  a.display_name = row.display_name;
  a.email = row.email;
  a.avatar = row.avatar;
  a.scopes = split_scopes(row.scopes);
  // Any other status, even an unknown one, counts as connected, and the next write of this record
  // stores it as "connected".
  a.needs_relogin = row.status == kNeedsRelogin;
  a.status_message = row.status_message;
  a.client_id = row.client_id;
  a.created_ms = store::from_db_time(row.created_ms);
  a.updated_ms = store::from_db_time(row.updated_ms);
  a.sign_in_expires_ms = optional_time(row.sign_in_expires_ms);
  a.last_refreshed_ms = store::from_db_time(row.last_refreshed_ms);
  a.reminded_ms = optional_time(row.reminded_ms);
  a.picks = static_cast<std::uint32_t>(row.picks);
  a.signed_in_ms = store::from_db_time(row.signed_in_ms);
  return a;
}

core::Status annotate_accounts(core::Database& db, std::vector<Account>& accounts,
                               const BuiltinClientLookup& builtin) {
  // Read once per provider and call, so that a changed own client shows at the next read.
  std::map<std::string, std::optional<std::string>, std::less<>> own_clients;
  for (auto& account : accounts) {
    auto known = own_clients.find(account.provider);
    if (known == own_clients.end()) {
      auto own = TRY(read_oauth_client_row(db, account.provider));
      // A provider without an own client is remembered as an empty optional, so it too is looked
      // up only once per call.
      std::optional<std::string> id;
      if (own) id = std::move(own->client_id);
      known = own_clients.emplace(account.provider, std::move(id)).first;
    }
    const std::optional<std::string>& own_id = known->second;

    account.own_client = own_id && *own_id == account.client_id;
    // The marks are set afresh for every account, so annotating a record again leaves no old
    // values behind.
    account.earlier_client = false;
    account.address_key.clear();
    // Other providers stop here: they get own_client, but keep their stored status message even
    // while connected.
    if (account.provider != "google") continue;
    account.address_key = google_address_key(account.subject, account.email);
    if (!account.own_client) {
      // An empty std::function throws when called, so a missing lookup is treated as having no
      // built-in client.
      const std::optional<std::string> built_in =
          builtin ? builtin(account.provider) : std::optional<std::string>{};
      // With a built-in client B, an account of client C is an earlier one, whether or not the
      // user has an own client. Without a built-in client it is earlier only if the user has an
      // own client, which must be a different one, as this branch is reached only when own_client
      // is false.
      account.earlier_client = built_in ? account.client_id != *built_in : own_id.has_value();
    }
    // A connected Google account shows no stored message but the Testing notice; a marked one
    // keeps the message it was marked with.
    if (!account.needs_relogin) {
      if (account.own_client && account.sign_in_expires_ms)
        account.status_message = std::string(kGoogleTestingNotice);
      else
        account.status_message.reset();
    }
  }
  return {};
}

// The marks must have been filled by annotate_accounts first. A record straight from
// account_from_row gives false for both client marks and an empty sign_in_key, which stays empty
// for providers other than Google.
engine::AccountSummary summary_of(const Account& account) {
  engine::AccountSummary summary;
  summary.id = account.id;
  summary.email = account.email;
  summary.scopes = account.scopes;
  summary.sign_in_key = account.address_key;
  summary.own_client = account.own_client;
  summary.earlier_client = account.earlier_client;
  return summary;
}

core::Result<std::optional<Account>> query_account_by_id(core::Database& db, std::string_view id) {
  // Read for every account request: kept prepared on the connection.
  static const std::string sql = fmt::format("SELECT {} FROM accounts WHERE id = ?1", store::kAccountColumns);
  auto st = TRY(db.cached(sql));
  TRY(st->bind(1, id));
  // A missing row is not a failure here; load_account is what turns it into NotFound.
  if (!TRY(st->step())) return std::optional<Account>{};
  const store::AccountRow row = TRY(store::read_account_row(*st));
  return std::optional<Account>{TRY(account_from_row(row))};
}

core::Result<std::vector<Account>> list_account_records(store::SharedStore& store,
                                                        const BuiltinClientLookup& builtin) {
  auto lock = TRY(store::lock_open_store(store, store::Unavailable::Plain));
  core::Database& db = *lock->db;
  const auto rows = TRY(store::query_accounts(db));
  std::vector<Account> accounts;
  accounts.reserve(rows.size());
  for (const auto& row : rows) accounts.push_back(TRY(account_from_row(row)));
  TRY(annotate_accounts(db, accounts, builtin));
  return accounts;
}

core::Result<Account> load_account(store::SharedStore& store, std::string_view id,
                                   const BuiltinClientLookup& builtin) {
  std::optional<Account> found;
  {
    auto lock = TRY(store::lock_open_store(store, store::Unavailable::Plain));
    found = TRY(query_account_by_id(*lock->db, id));
  }
  if (!found) return core::fail(core::ErrorKind::NotFound, std::string(kAccountRemoved));
  // annotate_accounts works on a list, so the single record is moved into a list of one and out
  // again at the end.
  std::vector<Account> one{std::move(*found)};
  {
    // The store may have changed since the first lock, and locking can fail here even though it
    // worked before. A row deleted in between is still returned, and the own client is the one
    // found now.
    auto lock = TRY(store::lock_open_store(store, store::Unavailable::Plain));
    TRY(annotate_accounts(*lock->db, one, builtin));
  }
  // front() gives a reference, so without the move the record would be copied into the result.
  return std::move(one.front());
}

core::Status write_account_row(core::Database& db, const Account& a) {
  // The values must stand in the order of kAccountColumns, one for each of the 17 placeholders. A
  // new column needs a placeholder, a value at the same position and, if a later save may change
  // it, an entry in the update list; without that entry an existing row silently keeps its old
  // value.
  TRY(db.execute(
      fmt::format("INSERT INTO accounts ({})\n"
                  "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, "
                  "?17)\n"
                  "ON CONFLICT (id) DO UPDATE SET display_name = excluded.display_name, "
                  "email = excluded.email, avatar = excluded.avatar, scopes = excluded.scopes, "
                  "status = excluded.status, status_message = excluded.status_message, "
                  "client_id = excluded.client_id, updated_ms = excluded.updated_ms, "
                  "sign_in_expires_ms = excluded.sign_in_expires_ms, "
                  "last_refreshed_ms = excluded.last_refreshed_ms, "
                  "reminded_ms = excluded.reminded_ms, picks = excluded.picks, "
                  "signed_in_ms = excluded.signed_in_ms",
                  store::kAccountColumns),
      a.id, a.provider, a.subject, a.display_name, a.email, a.avatar, join_scopes(a.scopes),
      a.needs_relogin ? kNeedsRelogin : kConnected, a.status_message, a.client_id,
      store::to_db_time(a.created_ms), store::to_db_time(a.updated_ms),
      optional_db_time(a.sign_in_expires_ms), store::to_db_time(a.last_refreshed_ms),
      optional_db_time(a.reminded_ms), static_cast<std::int64_t>(a.picks),
      store::to_db_time(a.signed_in_ms)));
  return {};
}

// The write inserts when the id is missing, so saving a record whose row is gone creates the row
// again.
core::Status save_account(store::SharedStore& store, const Account& account) {
  auto lock = TRY(store::lock_open_store(store, store::Unavailable::Plain));
  return write_account_row(*lock->db, account);
}

core::OrderedJson account_list_json(const std::vector<Account>& accounts) {
  // Started as an array, so that no accounts give an empty list and not null.
  core::OrderedJson list = core::OrderedJson::array();
  for (const auto& a : accounts) {
    core::OrderedJson entry = core::OrderedJson::object();
    entry["id"] = a.id;
    entry["provider"] = a.provider;
    entry["displayName"] = a.display_name;
    entry["email"] = a.email;
    // A missing optional is written as null and its key stays, here and for statusMessage and
    // signInExpiresAt, so every entry has the same 15 keys.
    entry["avatarUrl"] = a.avatar ? core::OrderedJson(*a.avatar) : core::OrderedJson();
    entry["scopes"] = a.scopes;
    // Written with the same two constants as the status column, so the page and the table use the
    // same words.
    entry["status"] = a.needs_relogin ? kNeedsRelogin : kConnected;
    entry["statusMessage"] =
        a.status_message ? core::OrderedJson(*a.status_message) : core::OrderedJson();
    entry["ownClient"] = a.own_client;
    entry["addressKey"] = a.address_key;
    entry["earlierClient"] = a.earlier_client;
    entry["signInExpiresAt"] =
        a.sign_in_expires_ms ? core::OrderedJson(*a.sign_in_expires_ms) : core::OrderedJson();
    entry["picksSinceSignIn"] = a.picks;
    entry["createdAt"] = a.created_ms;
    entry["updatedAt"] = a.updated_ms;
    list.push_back(std::move(entry));
  }
  return list;
}

std::string write_account_list_json(const std::vector<Account>& accounts) {
  return core::to_json_text(account_list_json(accounts));
}

}  // namespace talvick::pipelines::auth
