#include "app/pipelines_aws_commands.h"

#include <algorithm>

#include "core/time.h"
#include "pipelines/auth/accounts.h"
#include "pipelines/auth/aws_keys.h"
#include "pipelines/auth/aws_sso.h"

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

core::asio::awaitable<Answer> pipelines_aws_sso_start(Invocation& in) {
  auto accounts = in.state<auth::AccountsContext>("accounts");
  if (!accounts) co_return core::fail(accounts.error());
  auto start_url = in.arg<std::string>("startUrl");
  if (!start_url) co_return core::fail(start_url.error());
  auto region = in.arg<std::string>("region");
  if (!region) co_return core::fail(region.error());
  auto reconnect = in.optional_arg<std::string>("reconnect");
  if (!reconnect) co_return core::fail(reconnect.error());
  auto started = co_await auth::aws_sso_start(*accounts, std::move(*start_url), std::move(*region),
                                              std::move(*reconnect), now_ms());
  if (!started) co_return core::fail(started.error());
  co_return core::parse_json(auth::sso_start_json(*started).dump());
}

core::asio::awaitable<Answer> pipelines_aws_sso_wait(Invocation& in) {
  auto accounts = in.state<auth::AccountsContext>("accounts");
  if (!accounts) co_return core::fail(accounts.error());
  auto choices = co_await auth::aws_sso_wait(*accounts);
  if (!choices) co_return core::fail(choices.error());
  co_return core::parse_json(auth::sso_choices_json(*choices).dump());
}

core::asio::awaitable<Answer> pipelines_aws_sso_finish(Invocation& in) {
  auto accounts = in.state<auth::AccountsContext>("accounts");
  if (!accounts) co_return core::fail(accounts.error());
  auto account_id = in.arg<std::string>("accountId");
  if (!account_id) co_return core::fail(account_id.error());
  auto role_name = in.arg<std::string>("roleName");
  if (!role_name) co_return core::fail(role_name.error());
  auto finished = co_await auth::aws_sso_finish(*accounts, std::move(*account_id), std::move(*role_name), now_ms());
  if (!finished) co_return core::fail(finished.error());
  co_return account_answer(*finished);
}

Answer pipelines_aws_sso_cancel(Invocation& in) {
  auto accounts = TRY(in.state<auth::AccountsContext>("accounts"));
  auth::aws_sso_cancel(*accounts);
  return core::Json();
}

Answer pipelines_aws_sso_sessions(Invocation& in) {
  auto accounts = TRY(in.state<auth::AccountsContext>("accounts"));
  return core::parse_json(auth::sso_sessions_json(auth::aws_sso_sessions(*accounts)).dump());
}

core::asio::awaitable<Answer> pipelines_aws_sso_reuse(Invocation& in) {
  auto accounts = in.state<auth::AccountsContext>("accounts");
  if (!accounts) co_return core::fail(accounts.error());
  auto start_url = in.arg<std::string>("startUrl");
  if (!start_url) co_return core::fail(start_url.error());
  auto region = in.arg<std::string>("region");
  if (!region) co_return core::fail(region.error());
  auto choices = co_await auth::aws_sso_reuse(*accounts, std::move(*start_url), std::move(*region), now_ms());
  if (!choices) co_return core::fail(choices.error());
  if (!*choices) co_return core::Json();
  co_return core::parse_json(auth::sso_choices_json(**choices).dump());
}

}  // namespace talvick::app
