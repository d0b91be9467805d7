// AWS accounts connected by a pasted access key of an IAM user: the key's shape is checked, STS
// says whose key it is, and the owner becomes an "aws-keys" account; and the read-only policy
// such a user is given.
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

// "Root user" for an account's root ARN; else the role name of an assumed role, the user name
// of a user (with or without a path), or the resource as it stands.
[[nodiscard]] std::string aws_arn_short_name(std::string_view arn);
[[nodiscard]] bool is_aws_root_arn(std::string_view arn);

// The policy document of the IAM user the root-keys message recommends (two-space indented).
[[nodiscard]] std::string aws_read_only_policy();

struct PastedAwsKeys {
  std::string key_id;
  std::string secret;
  bool allow_root = false;
  std::optional<std::string> reconnect;
};

// The refusal of root keys without `allow_root` begins with this marker (the form asks again).
inline constexpr std::string_view kAwsRootKeysMarker = "AWS_ROOT_KEYS: ";

// Checks the paste, asks STS whose key it is and stores (or updates) the account and its keys.
[[nodiscard]] core::asio::awaitable<core::Result<Account>> add_aws_keys(
    std::shared_ptr<AccountsContext> accounts, PastedAwsKeys paste, std::uint64_t now_ms);

}  // namespace talvick::pipelines::auth
