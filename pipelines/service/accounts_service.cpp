/*
 * Wraps the accounts core's send_account_request as a sender and offers it to the engine host as
 * its accounts service. A step request goes to account_request_task with the stored sender and the
 * clock, while rows are annotated using the built-in client ids of the same shared context.
 */
#include "pipelines/service/accounts_service.h"

#include "pipelines/auth/accounts.h"
#include "pipelines/auth/requests.h"

namespace talvick::pipelines::service {

AccountRequestSender account_request_sender(std::shared_ptr<auth::AccountsContext> accounts) {
  return [accounts = std::move(accounts)](std::string account_id, engine::ApiRequest request,
                                          std::uint64_t now_ms) {
    return auth::send_account_request(accounts, std::move(account_id), std::move(request), now_ms);
  };
}

// accounts_ is declared before send_, so it is set first and the sender can copy the pointer from
// the member; the parameter is null after the move.
RunningAccounts::RunningAccounts(std::shared_ptr<auth::AccountsContext> accounts, core::Clock& clock)
    : accounts_(std::move(accounts)), clock_(clock), send_(account_request_sender(accounts_)) {}

core::asio::awaitable<engine::ApiResult> RunningAccounts::send_request(std::string account_id,
                                                                       engine::ApiRequest request) {
  co_return co_await account_request_task(send_, clock_, std::move(account_id), std::move(request));
}

core::Result<std::vector<engine::AccountSummary>> RunningAccounts::annotate(
    core::Database& db, std::vector<store::AccountRow> rows) {
  return auth::annotate_account_clients(db, rows, accounts_->builtin_ids());
}

}  // namespace talvick::pipelines::service
