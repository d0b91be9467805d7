// A step's request on behalf of an AWS account: signed with the account's keys instead of
// carrying a token, repeated once with fresh role keys when AWS says they expired, and AWS's
// refusals worded with the operation that was refused and who was refused.
#pragma once

#include <cstdint>
#include <memory>

#include "core/asio.h"
#include "pipelines/auth/renew.h"
#include "pipelines/engine/account_port.h"

namespace talvick::pipelines::auth {

// `request.path` is a full https address of one of the AWS services Talvick reads.
[[nodiscard]] core::asio::awaitable<engine::ApiResult> send_aws_request(
    std::shared_ptr<AccountsContext> accounts, Account account, engine::ApiRequest request,
    std::uint64_t now_ms);

}  // namespace talvick::pipelines::auth
