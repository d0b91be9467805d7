// Microsoft accounts reaching Azure: access tokens for resources other than Microsoft Graph
// (in the account's own or another directory), made from the stored refresh token and kept in
// memory; and reads from an Azure Container Registry, which wants tokens of its own in exchange.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/asio.h"
#include "core/json.h"
#include "pipelines/auth/renew.h"
#include "pipelines/engine/account_port.h"
#include "pipelines/registry/cloud_ids.h"

namespace talvick::pipelines::auth {

struct ResourceTokenError {
  std::uint16_t status = 0;
  std::string message;
};

// A token of the account for `resource` (a scope such as "https://management.azure.com/.default"),
// in `tenant` when given ("organizations" otherwise). `force` skips the remembered token.
[[nodiscard]] core::asio::awaitable<std::expected<std::string, ResourceTokenError>>
microsoft_resource_token(std::shared_ptr<AccountsContext> accounts, std::string account_id,
                         std::string resource, std::optional<std::string> tenant, std::uint64_t now_ms,
                         bool force);

// The registry host of an "/acr/v1/" address of an Azure Container Registry; none otherwise.
[[nodiscard]] std::optional<std::string> is_acr_host(std::string_view address);
using registry::is_repository_name;
// The first entry of a registry answer's "errors": "message (code)", the code or the message.
[[nodiscard]] std::optional<std::string> registry_error_text(const core::Json& body);

// A read from the registry with a registry access token (exchanged once, renewed after a 401).
[[nodiscard]] core::asio::awaitable<engine::ApiResult> acr_registry_request(
    std::shared_ptr<AccountsContext> accounts, Account account, std::string registry_host,
    engine::ApiRequest request, std::uint64_t now_ms);

}  // namespace talvick::pipelines::auth
