// What the mail transport's tests share: the runtime, an in-memory accounts core, and the
// settings of an account on a test server.
#pragma once

#include <map>
#include <mutex>

#include "core/runtime.h"
#include "pipelines/mailbox/pool.h"

namespace talvick::pipelines::mailbox::testing {

// Accounts kept in memory, with counts of what the mail jobs did to them.
class MemoryAccounts final : public MailAccounts {
 public:
  // The row and the secret are kept apart because the mail code loads them through separate calls.
  struct Entry {
    MailAccountRow row;
    std::optional<MailSecret> secret;
  };
  // Adding an id again replaces the whole entry, so an earlier needs_relogin mark is gone
  // afterwards; the count of marks stays.
  void add(std::string id, MailSettings settings, std::string password,
           std::vector<std::string> scopes = {}) {
    std::lock_guard g(mutex_);
    Entry e;
    // The row has to copy the address before the next line moves the settings away.
    e.row = MailAccountRow{id, "mail", settings.address, std::move(scopes), false, std::nullopt};
    e.secret = MailSecret{std::move(settings), std::move(password), {}};
    entries_[id] = std::move(e);
  }
  // Gives a copy, so a test can look at it without holding the lock while jobs go on. An unknown
  // id throws.
  Entry entry(const std::string& id) {
    std::lock_guard g(mutex_);
    return entries_.at(id);
  }
  // Changes the secret alone and leaves needs_relogin as it is, like a new password arriving while
  // a job still runs with the old one.
  void set_password(const std::string& id, std::string password) {
    std::lock_guard g(mutex_);
    entries_.at(id).secret->password = std::move(password);
  }
  void set_settings(const std::string& id, MailSettings settings) {
    std::lock_guard g(mutex_);
    entries_.at(id).secret->settings = std::move(settings);
  }
  // Counts the calls of mark_needs_relogin, not the accounts marked, so a second mark of the same
  // account shows.
  int marks() {
    std::lock_guard g(mutex_);
    return marks_;
  }

  core::Result<MailAccountRow> load_account(const std::string& id) override {
    std::lock_guard g(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return core::fail("That account was removed.");
    return it->second.row;
  }
  // An unknown id is a success without a value, which callers tell apart from a keyring that
  // failed.
  core::Result<std::optional<MailSecret>> load_secret(const std::string& id) override {
    std::lock_guard g(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return std::optional<MailSecret>();
    return it->second.secret;
  }
  // The secret passed in is ignored and only the password replaced, so settings changed by
  // set_settings meanwhile stay.
  core::Status store_password(const std::string& id, const MailSecret&, const std::string& password) override {
    std::lock_guard g(mutex_);
    entries_.at(id).secret->password = password;
    return {};
  }
  void mark_needs_relogin(const std::string& id, std::uint64_t, const std::string& message) override {
    std::lock_guard g(mutex_);
    auto& row = entries_.at(id).row;
    row.needs_relogin = true;
    row.status_message = message;
    ++marks_;
  }
  // Two presets are enough to test named messages; with other ids the caller falls back to its
  // general wording.
  std::optional<std::string> preset_name(std::string_view id) override {
    if (id == "gmail") return std::string("Gmail");
    if (id == "fastmail") return std::string("Fastmail");
    return std::nullopt;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, Entry> entries_;
  int marks_ = 0;
};

inline MailSettings settings_for(std::uint16_t imap_port, std::string imap_security,
                                 std::uint16_t smtp_port = 1, std::string smtp_security = "tls",
                                 std::string login = "alice") {
  MailSettings s;
  s.preset = "";
  s.address = login + "@example.test";
  s.imap = Server{"127.0.0.1", imap_port, std::move(imap_security)};
  s.smtp = Server{"127.0.0.1", smtp_port, std::move(smtp_security)};
  s.imap_login = login;
  s.smtp_login = login;
  return s;
}

// Short limits, so that a silent peer fails a test in moments.
inline MailLimits quick_limits() {
  // The idle limit isn't set here and keeps the default of MailLimits; a test of idle closing sets
  // its own.
  MailLimits l;
  using std::chrono::milliseconds;
  l.connect = milliseconds(3000);
  l.plain_read = milliseconds(1500);
  l.plain_exchange = milliseconds(3000);
  l.handshake = milliseconds(3000);
  l.imap_step = milliseconds(3000);
  l.imap_long = milliseconds(5000);
  l.smtp_greeting = milliseconds(3000);
  l.smtp_auth = milliseconds(3000);
  l.smtp_transaction = milliseconds(1500);
  l.goodbye = milliseconds(1000);
  return l;
}

}  // namespace talvick::pipelines::mailbox::testing
