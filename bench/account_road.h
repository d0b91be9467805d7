// The road an engine thread's account call takes in the program: the blocking bridge hands the
// accounts core's request to the calling thread's own loop (engine::bridged_account_call), with
// the program's time limit. Benchmarks of checks send their requests this way.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "pipelines/auth/accounts.h"
#include "pipelines/auth/requests.h"
#include "pipelines/engine/bridges.h"
#include "pipelines/engine/host_services.h"

namespace talvick::bench {

inline pipelines::engine::ApiResult bridged_account_request(
    pipelines::engine::BridgeRuntime& bridges, std::shared_ptr<pipelines::auth::AccountsContext> accounts,
    std::string id, pipelines::engine::ApiRequest request, std::uint64_t now_ms) {
  const pipelines::engine::BridgeLimits limits;
  auto outcome = bridges.run_here<pipelines::engine::ApiResult>(
      [accounts = std::move(accounts), id = std::move(id), request = std::move(request), now_ms]() mutable {
        return pipelines::auth::send_account_request(accounts, id, std::move(request), now_ms);
      },
      limits.account_call);
  if (outcome.value) return std::move(*outcome.value);
  return std::unexpected(pipelines::engine::api_error("the bridged call didn't answer"));
}

}  // namespace talvick::bench
