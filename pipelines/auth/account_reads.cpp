/*
 * Keeps account records and parsed credentials in two maps behind one mutex, both tied to the last
 * store stamp observed. A caller takes a stamp with store_stamp, hands it to observe, then asks
 * for or offers records with it; with any other stamp, account finds nothing and neither keep
 * method stores. secret takes no stamp: it relies on an earlier observe having emptied the maps
 * after a write.
 */
#include "pipelines/auth/account_reads.h"

#include <cstring>

namespace talvick::pipelines::auth {

namespace {

// Kept records of this many accounts at most; more drops them all.
constexpr std::size_t kKeptAccounts = 512;

// The overwrite must come before clear, which sets the size to 0; a plain memset here could be
// optimized away.
void wipe(std::string& text) {
  if (!text.empty()) explicit_bzero(text.data(), text.size());
  text.clear();
}

}  // namespace

StoreStamp store_stamp(core::Database& db) {
  return StoreStamp{db.serial(), db.file_commits(), db.total_changes()};
}

void wipe_credential(core::OAuthCredential& credential) {
  wipe(credential.access_token);
  if (credential.refresh_token) wipe(*credential.refresh_token);
  credential.refresh_token.reset();
}

void AccountReads::wipe_kept(KeptSecret& kept) {
  wipe(kept.stored);
  wipe_credential(kept.credential);
}

void AccountReads::observe(const StoreStamp& stamp) {
  std::lock_guard lock(mutex_);
  // seen_ starts empty and so differs from any stamp: the first call always sets it.
  if (seen_ != stamp) {
    drop_all_locked();
    seen_ = stamp;
  }
}

std::optional<Account> AccountReads::account(std::string_view id, const StoreStamp& stamp) {
  std::lock_guard lock(mutex_);
  if (seen_ != stamp) return std::nullopt;
  auto it = accounts_.find(id);
  if (it == accounts_.end()) return std::nullopt;
  return it->second;
}

void AccountReads::keep_account(const Account& account, const StoreStamp& stamp) {
  std::lock_guard lock(mutex_);
  if (seen_ != stamp) return;
  // Replacing a kept id does not grow the map, so only a new id at the limit empties both maps:
  // the 513th account is then kept alone.
  if (accounts_.size() >= kKeptAccounts && !accounts_.contains(account.id)) drop_all_locked();
  accounts_.insert_or_assign(account.id, account);
}

std::optional<core::OAuthCredential> AccountReads::secret(std::string_view id, std::string_view stored,
                                                          std::uint64_t now_ms) {
  std::lock_guard lock(mutex_);
  auto it = secrets_.find(id);
  if (it == secrets_.end()) return std::nullopt;
  // With read_ms at 1,000 the entry is served up to 30,999 and wiped at 31,000. A clock that went
  // back ends it too.
  if (it->second.stored != stored || now_ms < it->second.read_ms || now_ms - it->second.read_ms >= kSecretKeptMs) {
    wipe_kept(it->second);
    secrets_.erase(it);
    return std::nullopt;
  }
  return it->second.credential;
}

void AccountReads::keep_secret(std::string_view id, std::string_view stored, const core::OAuthCredential& credential,
                               const StoreStamp& before, std::uint64_t now_ms) {
  std::lock_guard lock(mutex_);
  if (seen_ != before) return;
  if (secrets_.size() >= kKeptAccounts && !secrets_.contains(id)) drop_all_locked();
  auto [it, added] = secrets_.try_emplace(std::string(id));
  // try_emplace leaves an existing entry as it was, so its old texts are wiped here before the
  // assignments below replace them.
  if (!added) wipe_kept(it->second);
  it->second.stored = std::string(stored);
  it->second.credential = credential;
  it->second.read_ms = now_ms;
}

bool AccountReads::holds_secret(std::string_view id) {
  std::lock_guard lock(mutex_);
  return secrets_.contains(id);
}

void AccountReads::drop_secret(std::string_view id) {
  std::lock_guard lock(mutex_);
  auto it = secrets_.find(id);
  if (it == secrets_.end()) return;
  wipe_kept(it->second);
  secrets_.erase(it);
}

void AccountReads::drop_all() {
  std::lock_guard lock(mutex_);
  drop_all_locked();
}

// The caller must hold mutex_, which the same thread cannot lock twice. seen_ stays, so keeping
// can go on at the same stamp.
void AccountReads::drop_all_locked() {
  for (auto& [id, kept] : secrets_) wipe_kept(kept);
  secrets_.clear();
  accounts_.clear();
}

}  // namespace talvick::pipelines::auth
