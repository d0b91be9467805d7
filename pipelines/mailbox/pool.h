// The road of every mail job: the account loaded, its pinned certificate checked, its slot taken
// (one job per account at a time, in the order they asked), the operation run on the cached
// session, and the session dropped after login or connection failures, an answer it couldn't
// read, or 20 s without use.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/renewal_lock.h"
#include "pipelines/auth/renew.h"
#include "pipelines/engine/mail_port.h"
#include "pipelines/mailbox/operations.h"

namespace talvick::pipelines::mailbox {

// One account's slot: a first-come-first-served lock over its cached session. Its strand runs
// every operation on the session, so the session's timers and reads never race.
struct MailSlot {
  explicit MailSlot(asio::any_io_executor executor) : strand(asio::make_strand(executor)) {}
  asio::strand<asio::any_io_executor> strand;
  core::RenewalLock lock;
  SlotState state;
};

// "{email} needs a new password (Pipelines → Accounts)." and the other texts of a job that stops
// before any server is contacted.
[[nodiscard]] core::Result<MailAccount> load_mail_account(MailAccounts& accounts,
                                                          const std::string& account_id);
// The pinned certificate's DER bytes, none when the account pins none.
[[nodiscard]] MailOutcome<std::optional<std::string>> check_pinned_certificate(
    const MailSettings& settings);
// Empties the stored password and marks the account (once) with the sentence that names its
// server, but only while `refused_password` (the one the refused login sent) is still the
// stored one: a job that waited with the old password must not undo a new one the user pasted
// meanwhile. Never fails.
void mark_mail_account_needs_password(MailAccounts& accounts, const std::string& account_id,
                                      std::string_view refused_password, std::uint64_t now_ms);

class MailPool final : public engine::MailService,
                       public std::enable_shared_from_this<MailPool> {
 public:
  MailPool(std::shared_ptr<MailAccounts> accounts, MailContext context);

  [[nodiscard]] asio::awaitable<engine::MailResult> run_job(std::string account_id,
                                                            MailJob job) override;

  [[nodiscard]] std::shared_ptr<MailSlot> get_mail_slot(const std::string& account_id,
                                                       const asio::any_io_executor& executor);
  // Whether a slot exists for the account (for tests).
  [[nodiscard]] bool has_slot(const std::string& account_id);
  [[nodiscard]] asio::awaitable<void> close_idle_mail_session(std::string account_id);

 private:
  [[nodiscard]] asio::awaitable<engine::MailResult> run_on_slot(std::shared_ptr<MailSlot> slot,
                                                                std::string account_id, MailJob job,
                                                                MailAccount account,
                                                                std::optional<std::string> pinned,
                                                                std::uint64_t started_ms);

  std::shared_ptr<MailAccounts> accounts_;
  MailContext context_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<MailSlot>> slots_;
};

// The mail accounts of the accounts core: rows from the pipelines store, the mail records
// ("mail-password" credentials with their "mail" settings) from the keychain.
[[nodiscard]] std::shared_ptr<MailAccounts> accounts_core_mail_accounts(
    std::shared_ptr<auth::AccountsContext> accounts);

}  // namespace talvick::pipelines::mailbox
