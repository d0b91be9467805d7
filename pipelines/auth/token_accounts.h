// Accounts connected by a pasted token (with a key for the services that need one): the service
// is asked who owns the token, and the owner becomes the account.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/asio.h"
#include "core/result.h"
#include "pipelines/auth/renew.h"

namespace talvick::pipelines::auth {

// 1 to 1000 bytes with no white space (Unicode's) and no control character.
[[nodiscard]] bool is_pasteable_text(std::string_view text);

struct PastedToken {
  std::string provider;
  std::string token;
  std::optional<std::string> key;
  std::optional<std::string> site;
  std::optional<std::string> reconnect;
};

// Checks the paste's shape, asks the service for the token's owner and stores the account with
// the credential kind "personal-access-token"; the stored account or one sentence.
[[nodiscard]] core::asio::awaitable<core::Result<Account>> add_token_account(
    std::shared_ptr<AccountsContext> accounts, PastedToken paste, std::uint64_t now_ms);

}  // namespace talvick::pipelines::auth
