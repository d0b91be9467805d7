// The engine host's accounts service in the running program: each step request goes through
// account_request_task to the accounts core's send_account_request, and the host's account
// look-ups are annotated with the client marks.
#pragma once

#include <memory>

#include "core/time.h"
#include "pipelines/auth/renew.h"
#include "pipelines/engine/host.h"
#include "pipelines/service/upkeep.h"

namespace talvick::pipelines::service {

// The sender of account_request_task that runs send_account_request on the accounts service.
[[nodiscard]] AccountRequestSender account_request_sender(
    std::shared_ptr<auth::AccountsContext> accounts);

class RunningAccounts final : public engine::AccountsService {
 public:
  RunningAccounts(std::shared_ptr<auth::AccountsContext> accounts, core::Clock& clock);
  core::asio::awaitable<engine::ApiResult> send_request(std::string account_id,
                                                        engine::ApiRequest request) override;
  core::Result<std::vector<engine::AccountSummary>> annotate(
      core::Database& db, std::vector<store::AccountRow> accounts) override;

 private:
  std::shared_ptr<auth::AccountsContext> accounts_;
  core::Clock& clock_;
  AccountRequestSender send_;
};

}  // namespace talvick::pipelines::service
