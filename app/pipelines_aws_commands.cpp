#include "app/pipelines_aws_commands.h"

#include <algorithm>

#include "core/time.h"
#include "pipelines/auth/accounts.h"
#include "pipelines/auth/aws_keys.h"

namespace talvick::app {

namespace auth = pipelines::auth;

namespace {

core::Result<core::Json> account_answer(const auth::Account& account) {
  auto list = TRY(core::parse_json(auth::write_account_list_json({account})));
  return std::move(list[0]);
}

std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, core::system_clock().now_ms()));
}

}  // namespace

core::asio::awaitable<Answer> pipelines_aws_add_keys(Invocation& in) {
  auto accounts = in.state<auth::AccountsContext>("accounts");
  if (!accounts) co_return core::fail(accounts.error());
  auth::PastedAwsKeys paste;
  auto key_id = in.arg<std::string>("keyId");
  if (!key_id) co_return core::fail(key_id.error());
  paste.key_id = std::move(*key_id);
  auto secret = in.arg<std::string>("secret");
  if (!secret) co_return core::fail(secret.error());
  paste.secret = std::move(*secret);
  auto allow_root = in.arg<bool>("allowRoot");
  if (!allow_root) co_return core::fail(allow_root.error());
  paste.allow_root = *allow_root;
  auto reconnect = in.optional_arg<std::string>("reconnect");
  if (!reconnect) co_return core::fail(reconnect.error());
  paste.reconnect = std::move(*reconnect);
  auto added = co_await auth::add_aws_keys(*accounts, std::move(paste), now_ms());
  if (!added) co_return core::fail(added.error());
  co_return account_answer(*added);
}

Answer pipelines_aws_policy(Invocation&) { return core::Json(auth::aws_read_only_policy()); }

}  // namespace talvick::app
