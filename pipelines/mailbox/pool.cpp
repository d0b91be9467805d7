/*
 * Runs mail jobs so that those of one account follow each other on one cached session. run_job
 * loads the account and settles what needs no connection, then run_on_slot does the work on the
 * slot's strand while holding its lock. A refused login empties the stored password and marks the
 * account, so load_mail_account stops later jobs before they reach the server. After a job a timer
 * starts that closes the session if it has gone unused. The pool's mutex guards only the map of
 * slots and isn't held across an await.
 */
#include "pipelines/mailbox/pool.h"

#include <fmt/format.h>

#include "core/crypto.h"
#include "core/json.h"
#include "pipelines/auth/credentials.h"
#include "pipelines/auth/mail_presets.h"
#include "pipelines/auth/mail_records.h"
#include "pipelines/engine/host_services.h"

namespace talvick::pipelines::mailbox {

namespace {

namespace mail = engine::mail;

std::string needs_password(const MailAccountRow& row) {
  return row.email + " needs a new password (Pipelines → Accounts).";
}

}  // namespace

// The mark is checked before the keyring is read, so the user gets the stored reason along with
// the request for a new password.
core::Result<MailAccount> load_mail_account(MailAccounts& accounts, const std::string& account_id) {
  auto row = TRY(accounts.load_account(account_id));
  if (row.provider != "mail") return core::fail("That isn't an email account.");
  if (row.needs_relogin) {
    std::string text = needs_password(row);
    if (row.status_message) text += " " + *row.status_message;
    return core::fail(std::move(text));
  }
  auto secret = TRY(accounts.load_secret(account_id));
  // A keyring that fails has already returned above with its own error; this is the case of a
  // keyring that works but holds no record.
  if (!secret)
    return core::fail("Its password is missing from the keyring. Paste it again (Pipelines → Accounts).");
  // A refused password is stored as an empty one, so this stops the account even if the mark
  // itself wasn't saved.
  if (secret->password.empty()) return core::fail(needs_password(row));
  return MailAccount{std::move(secret->settings), std::move(secret->password)};
}

// Gives the decoded bytes of the pinned certificate. An empty optional is a success and means that
// the account pins none.
MailOutcome<std::optional<std::string>> check_pinned_certificate(const MailSettings& settings) {
  if (!settings.pinned_cert) return std::optional<std::string>();
  // Both hosts are compared as text, so "localhost" is refused as well, and one local server
  // beside a remote one isn't enough.
  if (settings.imap.host != "127.0.0.1" || settings.smtp.host != "127.0.0.1")
    return std::unexpected(mail_error(
        MailErrorKind::Encryption,
        "A pinned certificate is only used for Proton Mail Bridge on this computer."));
  auto der = core::base64_decode(*settings.pinned_cert);
  if (!der)
    return std::unexpected(mail_error(MailErrorKind::Certificate,
                                      "The saved Bridge certificate is damaged. Choose it again."));
  return std::optional<std::string>(std::move(*der));
}

// Takes the password that was refused, because the stored one may have changed while the job ran.
// If the keyring can't be read the two can't be compared, and the account is left alone.
void mark_mail_account_needs_password(MailAccounts& accounts, const std::string& account_id,
                                      std::string_view refused_password, std::uint64_t now_ms) {
  auto row = accounts.load_account(account_id);
  if (!row) return;
  auto secret = accounts.load_secret(account_id);
  if (!secret) return;
  if (*secret) {
    // If the user pasted a new password during the login, the refusal concerns the old one. The
    // new password must be neither emptied nor marked.
    if ((*secret)->password != refused_password) return;
    (void)accounts.store_password(account_id, **secret, "");
  }
  // An account already marked keeps its first message and time.
  if (row->needs_relogin) return;
  std::string name = "The mail server";
  // The first scope names the preset: "mail:gmail" gives "gmail" and so the name "Gmail".
  // Otherwise the general wording stays.
  if (!row->scopes.empty() && row->scopes[0].size() >= 5 && row->scopes[0].starts_with("mail:")) {
    if (auto preset = accounts.preset_name(std::string_view(row->scopes[0]).substr(5))) name = *preset;
  }
  accounts.mark_needs_relogin(
      account_id, now_ms,
      name + " didn't accept the password any more (it was changed or deleted). Talvick stopped "
             "trying so the account isn't locked; paste a new one.");
}

MailPool::MailPool(std::shared_ptr<MailAccounts> accounts, MailContext context)
    : accounts_(std::move(accounts)), context_(std::move(context)) {}

// Finding and creating happen under one lock, so two first jobs of an account get the same slot.
// The slot's executor is that of the job that created it.
std::shared_ptr<MailSlot> MailPool::get_mail_slot(const std::string& account_id,
                                                  const asio::any_io_executor& executor) {
  std::lock_guard guard(mutex_);
  auto& slot = slots_[account_id];
  if (!slot) slot = std::make_shared<MailSlot>(executor);
  return slot;
}

// Asks with contains, since operator[] would add an empty entry.
bool MailPool::has_slot(const std::string& account_id) {
  std::lock_guard guard(mutex_);
  return slots_.contains(account_id);
}

asio::awaitable<engine::MailResult> MailPool::run_job(std::string account_id, MailJob job) {
  std::uint64_t started_ms = context_.clock->now_ms();
  auto account = load_mail_account(*accounts_, account_id);
  if (!account) co_return std::unexpected(engine::ApiError::plain(account.error().message, 401));
  // The address needs no connection, but it comes after loading, so an account that needs a new
  // password answers with that error here too.
  if (std::holds_alternative<mail::Address>(job)) co_return mail::Text{account->settings.address};
  // Checked before the slot is fetched, so a bad certificate setting neither creates a slot nor
  // waits for a running job.
  auto pinned = check_pinned_certificate(account->settings);
  if (!pinned) co_return std::unexpected(engine::mail_api_error(pinned.error()));
  auto executor = co_await asio::this_coro::executor;
  auto slot = get_mail_slot(account_id, executor);
  // The coroutine takes its arguments by value and shares the slot, so it owns all it needs while
  // it runs on the strand.
  co_return co_await asio::co_spawn(
      slot->strand,
      run_on_slot(slot, std::move(account_id), std::move(job), std::move(*account),
                  std::move(*pinned), started_ms),
      asio::use_awaitable);
}

asio::awaitable<engine::MailResult> MailPool::run_on_slot(std::shared_ptr<MailSlot> slot,
                                                          std::string account_id, MailJob job,
                                                          MailAccount account,
                                                          std::optional<std::string> pinned,
                                                          std::uint64_t started_ms) {
  // Declared outside the block so that the lock is released before the answer goes back.
  std::optional<MailOutcome<MailReply>> result;
  {
    auto held = co_await slot->lock.acquire();
    if (!held)
      co_return std::unexpected(engine::ApiError::plain("The mail job was cancelled.", 0));
    result = co_await run_mail_operation(std::move(job), slot->state, account, std::move(pinned),
                                         context_);
    // Cancellation is looked at before the result: the session is dropped even if the job still
    // reported success, and a login error of a cancelled job doesn't mark the account.
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) {
      // Abandoned half-way: what the server still sends for it would confuse the next job.
      slot->state.session.reset();
    } else if (!*result) {
      auto kind = result->error().kind;
      // Passes the password this job logged in with, not the one stored now, so that a newer one
      // can be recognised.
      if (kind == MailErrorKind::Auth)
        mark_mail_account_needs_password(*accounts_, account_id, account.password, started_ms);
      // With the other kinds, such as an unknown message, the session itself is still good and
      // stays for the next job.
      if (kind == MailErrorKind::Auth || kind == MailErrorKind::Connection) {
        if (auto old = std::move(slot->state.session)) co_await logout_imap_session(std::move(old));
      }
    }
    // Whatever the job's outcome, a connection that lost its place in the conversation is closed:
    // the next job connects anew instead of reading the same stale bytes again.
    if (slot->state.session && slot->state.session->connection.broken()) {
      if (auto old = std::move(slot->state.session)) co_await logout_imap_session(std::move(old));
    }
    // Set while the lock is still held and after failures too, so the next job and the idle timer
    // see a time that matches the session.
    slot->state.last_used = context_.clock->monotonic_ms();
  }
  // Detached, so the caller doesn't wait for it. It gets the account's id and looks the slot up
  // again when the time is over.
  asio::co_spawn(slot->strand, close_idle_mail_session(account_id), asio::detached);
  if (!*result) co_return std::unexpected(engine::mail_api_error(result->error()));
  co_return std::move(**result);
}

asio::awaitable<void> MailPool::close_idle_mail_session(std::string account_id) {
  // Keeps the pool alive while the timer runs, as nobody else waits for this coroutine.
  auto self = shared_from_this();
  asio::steady_timer timer(co_await asio::this_coro::executor, context_.limits.idle);
  // as_tuple gives a cancelled wait as an error code instead of an exception.
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  // The slot is copied out so that the mutex is free again before the wait for the slot's lock,
  // which can last as long as a job.
  std::shared_ptr<MailSlot> slot;
  {
    std::lock_guard guard(mutex_);
    auto it = slots_.find(account_id);
    if (it == slots_.end()) co_return;
    slot = it->second;
  }
  auto held = co_await slot->lock.acquire();
  if (!held) co_return;
  auto& st = slot->state;
  auto now = context_.clock->monotonic_ms();
  // Measured again under the lock, because another job may have used the session while the timer
  // ran or this waited. The first comparison keeps the difference from going below zero.
  if (st.last_used && now >= *st.last_used &&
      now - *st.last_used >= static_cast<core::Millis>(context_.limits.idle.count())) {
    if (auto old = std::move(st.session)) co_await logout_imap_session(std::move(old));
  }
}

// ---------------------------------------------------------------------------------------------
// The accounts core's mail accounts

namespace {

// Connects the pool to the accounts core and its keyring. The context is shared, so it lives at
// least as long as this object.
class CoreMailAccounts final : public MailAccounts {
 public:
  explicit CoreMailAccounts(std::shared_ptr<auth::AccountsContext> accounts)
      : accounts_(std::move(accounts)) {}

  core::Result<MailAccountRow> load_account(const std::string& id) override {
    auto a = TRY(auth::load_account(*accounts_, id));
    return MailAccountRow{a.id, a.provider, a.email, a.scopes, a.needs_relogin, a.status_message};
  }

  core::Result<std::optional<MailSecret>> load_secret(const std::string& id) override {
    // Having no keyring is an error, not an empty result, so it isn't taken for a missing
    // password.
    if (!accounts_->secrets) return core::fail("no keyring");
    auto record = TRY(auth::load_mail_account_secret(*accounts_->secrets, id));
    if (!record) return std::optional<MailSecret>();
    // The password is kept in the access_token field of the stored record. Braces evaluate from
    // left to right, so it is copied before oauth is moved away.
    return std::optional<MailSecret>(
        MailSecret{std::move(record->mail), record->oauth.access_token, std::move(record->oauth)});
  }

  // Writes the whole record again from the secret given, with only the password replaced. The
  // caller must therefore pass the secret it has just loaded, or other stored values would be
  // overwritten.
  core::Status store_password(const std::string& id, const MailSecret& secret,
                              const std::string& password) override {
    if (!accounts_->secrets) return core::fail("no keyring");
    auth::MailCredential record{secret.oauth, secret.settings};
    record.oauth.access_token = password;
    return accounts_->secrets->set(auth::account_secret_entry(id),
                                   auth::write_mail_credential(record));
  }

  void mark_needs_relogin(const std::string& id, std::uint64_t now_ms,
                          const std::string& message) override {
    // An account removed in the meantime has nothing to mark, so this ends quietly.
    auto a = auth::load_account(*accounts_, id);
    if (!a) return;
    auth::mark_account_needs_relogin(*accounts_, *a, message, now_ms);
  }

  std::optional<std::string> preset_name(std::string_view preset_id) override {
    if (const auto* preset = auth::mail_preset(preset_id)) return std::string(preset->name);
    return std::nullopt;
  }

 private:
  std::shared_ptr<auth::AccountsContext> accounts_;
};

}  // namespace

std::shared_ptr<MailAccounts> accounts_core_mail_accounts(
    std::shared_ptr<auth::AccountsContext> accounts) {
  return std::make_shared<CoreMailAccounts>(std::move(accounts));
}

}  // namespace talvick::pipelines::mailbox
