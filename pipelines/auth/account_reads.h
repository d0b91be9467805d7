// What every account request reads again, kept between requests: the annotated account records
// and the parsed keychain records of the accounts. A kept record is served only while the store
// has seen no write at all since it was read (none of its connection's own, none committed by
// another connection of the program: the store is the program's alone while it runs, one
// instance at a time); a parsed keychain record while the keychain holds the same text,
// for at most kSecretKeptMs, and never once the accounts service renewed, dropped or forgot that
// sign-in. Any write drops everything; dropped secrets are wiped.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/oauth.h"
#include "core/result.h"
#include "core/sqlite.h"
#include "pipelines/auth/accounts.h"

namespace talvick::pipelines::auth {

// How long a keychain record read for requests is used without reading the keychain again.
inline constexpr std::uint64_t kSecretKeptMs = 30'000;

// Where the store's connection stands: the same stamp, read twice, means that nothing was
// written in between (the connection's own changes, also those of a transaction still open, and
// the commits of every connection to the file).
struct StoreStamp {
  std::uint64_t connection = 0;
  std::uint64_t commits = 0;
  std::int64_t own_changes = 0;
  friend bool operator==(const StoreStamp&, const StoreStamp&) = default;
};
// The stamp of the connection now (the caller holds the store lock). Reading it asks nothing of
// SQLite's files: every account request reads one.
[[nodiscard]] StoreStamp store_stamp(core::Database& db);

// Overwrites the credential's secret texts before they are let go.
void wipe_credential(core::OAuthCredential& credential);

class AccountReads {
 public:
  AccountReads() = default;
  AccountReads(const AccountReads&) = delete;
  AccountReads& operator=(const AccountReads&) = delete;
  ~AccountReads() { drop_all(); }

  // Tells the stamp read now; a different one than before drops everything kept.
  void observe(const StoreStamp& stamp);
  // The record kept for the id, when the stamp is the one it was read at.
  [[nodiscard]] std::optional<Account> account(std::string_view id, const StoreStamp& stamp);
  void keep_account(const Account& account, const StoreStamp& stamp);

  // The keychain record kept for the id when the keychain still holds `stored`, the text it was
  // read from, and it was read less than kSecretKeptMs before now.
  [[nodiscard]] std::optional<core::OAuthCredential> secret(std::string_view id, std::string_view stored,
                                                            std::uint64_t now_ms);
  // Keeps the record read from `stored` at `now_ms` after the stamp `before` was read; nothing
  // when something was written since.
  void keep_secret(std::string_view id, std::string_view stored, const core::OAuthCredential& credential,
                   const StoreStamp& before, std::uint64_t now_ms);
  // Whether a keychain record of the id is kept (for checks).
  [[nodiscard]] bool holds_secret(std::string_view id);
  void drop_secret(std::string_view id);
  void drop_all();

 private:
  struct KeptSecret {
    std::string stored;
    core::OAuthCredential credential;
    std::uint64_t read_ms = 0;
  };
  void drop_all_locked();
  static void wipe_kept(KeptSecret& kept);

  std::mutex mutex_;
  std::optional<StoreStamp> seen_;
  std::map<std::string, Account, std::less<>> accounts_;
  std::map<std::string, KeptSecret, std::less<>> secrets_;
};

}  // namespace talvick::pipelines::auth
