// The Telegram phone link's commands and Google's file picker: each reads its arguments and hands
// them to the accounts service (pipelines/auth/telegram_link.h, sign_in.h).
#include <algorithm>

#include "app/pipelines_accounts_commands.h"
#include "core/time.h"
#include "pipelines/auth/accounts.h"
#include "pipelines/auth/sign_in.h"
#include "pipelines/auth/telegram_link.h"

namespace talvick::app {

namespace auth = pipelines::auth;

namespace {

// The clock's reading is signed but the service takes unsigned milliseconds. The cast alone would
// turn a reading of -1 into 18446744073709551615; the clamp makes it 0.
std::uint64_t link_now_ms() {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, core::system_clock().now_ms()));
}

}  // namespace

// Has to run before open, wait and confirm, which take only the account id and rely on the attempt
// begun here. A second confirm, or one after a cancel, is refused until start runs again.
Answer pipelines_telegram_link_start(Invocation& in) {
  auto accounts = TRY(in.state<auth::AccountsContext>("accounts"));
  auto id = TRY(in.arg<std::string>("accountId"));
  auto started = TRY(auth::telegram_link_start(*accounts, id));
  return core::Json{{"link", started.link}, {"code", started.code}, {"botUsername", started.bot_username}};
}

Answer pipelines_telegram_link_open(Invocation& in) {
  auto accounts = TRY(in.state<auth::AccountsContext>("accounts"));
  auto id = TRY(in.arg<std::string>("accountId"));
  TRY(auth::telegram_link_open(*accounts, id));
  return nullptr;
}

// A coroutine can't contain a plain return, so each failure is handed on with co_return rather
// than TRY. The arguments are read from `in` before the first co_await, and nothing touches it
// after the coroutine resumes.
core::asio::awaitable<Answer> pipelines_telegram_link_wait(Invocation& in) {
  auto accounts = in.state<auth::AccountsContext>("accounts");
  if (!accounts) co_return core::fail(accounts.error());
  auto id = in.arg<std::string>("accountId");
  if (!id) co_return core::fail(id.error());
  auto found = co_await auth::telegram_link_wait(*accounts, std::move(*id));
  if (!found) co_return core::fail(found.error());
  co_return core::Json{{"name", found->name}, {"username", found->username}, {"viaCode", found->via_code}};
}

core::asio::awaitable<Answer> pipelines_telegram_link_confirm(Invocation& in) {
  auto accounts = in.state<auth::AccountsContext>("accounts");
  if (!accounts) co_return core::fail(accounts.error());
  auto id = in.arg<std::string>("accountId");
  if (!id) co_return core::fail(id.error());
  auto account = co_await auth::telegram_link_confirm(*accounts, std::move(*id), link_now_ms());
  if (!account) co_return core::fail(account.error());
  // The writer takes a list, so the one account is wrapped, written, parsed back and taken out as
  // element 0.
  auto list = core::parse_json(auth::write_account_list_json({*account}));
  if (!list) co_return core::fail(list.error());
  co_return std::move((*list)[0]);
}

// Needs no account id: it ends the pending link, and a wait still suspended on it fails with
// "cancelled".
Answer pipelines_telegram_link_cancel(Invocation&) {
  auth::telegram_link_cancel();
  return nullptr;
}

core::asio::awaitable<Answer> pipelines_pick_drive_files(Invocation& in) {
  auto accounts = in.state<auth::AccountsContext>("accounts");
  if (!accounts) co_return core::fail(accounts.error());
  auto id = in.arg<std::string>("accountId");
  if (!id) co_return core::fail(id.error());
  auto types = in.optional_arg<std::string>("mimeTypes");
  if (!types) co_return core::fail(types.error());
  // Missing mimeTypes go on as an empty string; a failure to read them has already been returned
  // above.
  auto picked = co_await auth::pick_drive_files_sign_in(*accounts, std::move(*id), types->value_or(""), link_now_ms());
  if (!picked) co_return core::fail(picked.error());
  co_return std::move(*picked);
}

}  // namespace talvick::app
