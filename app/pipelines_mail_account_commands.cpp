/*
 * Adds or reconnects a mail account and lets the user pick a bridge's certificate. Adding gathers
 * the typed arguments into one JSON object, which the mailbox code validates before it logs in to
 * the servers and stores the account. Picking blocks its caller until the file dialog is answered,
 * then checks the chosen file.
 */
#include "app/pipelines_mail_account_commands.h"

#include "app/dialog_wait.h"
#include "core/time.h"
#include "pipelines/auth/accounts.h"
#include "pipelines/auth/mail_certificate.h"
#include "pipelines/auth/renew.h"
#include "pipelines/mailbox/mail_sign_in.h"
#include "shell/app.h"

namespace talvick::app {

namespace auth = pipelines::auth;
namespace mailbox = pipelines::mailbox;

// A coroutine cannot use a plain return, so each failure is passed on with its own co_return.
core::asio::awaitable<Answer> pipelines_add_mail_account(Invocation& in) {
  auto accounts = in.state<auth::AccountsContext>("accounts");
  if (!accounts) co_return core::fail(accounts.error());
  auto sign_in = in.arg<core::Json>("signIn");
  if (!sign_in) co_return core::fail(sign_in.error());
  auto password = in.arg<std::string>("password");
  if (!password) co_return core::fail(password.error());
  auto certificate = in.optional_arg<std::string>("certificatePath");
  if (!certificate) co_return core::fail(certificate.error());
  auto reconnect = in.optional_arg<std::string>("reconnect");
  if (!reconnect) co_return core::fail(reconnect.error());
  core::Json args = {{"signIn", std::move(*sign_in)}, {"password", std::move(*password)}};
  // Optional arguments are added only when given, so the reader sees a missing key and not a null.
  if (*certificate) args["certificatePath"] = **certificate;
  if (*reconnect) args["reconnect"] = **reconnect;
  auto read = mailbox::read_add_mail_account(args);
  if (!read) co_return core::fail(read.error());
  // A clock before 1970 counts as 0; cast directly, -1 would become the largest unsigned value.
  const auto now = static_cast<std::uint64_t>(std::max<std::int64_t>(0, core::system_clock().now_ms()));
  auto stored = co_await mailbox::add_mail_account(*accounts, std::move(*read), mailbox::MailLimits{}, now);
  if (!stored) co_return core::fail(stored.error());
  // Written as a list of one and unpacked again, so the answer has the same form as a record of
  // the account list.
  auto list = core::parse_json(auth::write_account_list_json({*stored}));
  if (!list) co_return core::fail(list.error());
  co_return std::move((*list)[0]);
}

Answer pipelines_mail_pick_certificate(Invocation& in) {
  shell::OpenDialogSettings dialog;
  dialog.title = "Choose Bridge's certificate (cert.pem)";
  dialog.filters = {shell::FileFilter{"Certificate", {"*.pem", "*.crt", "*.cer"}}};
  dialog.parent = in.window();
  shell::App& app = in.app();
  auto path = wait_for_dialog([&](shell::OpenDialogDone done) { app.pick_open_path(dialog, std::move(done)); });
  // A cancelled dialog is an answer, null, and not a failure.
  if (!path) return nullptr;
  auto picked = TRY(auth::check_picked_certificate(*path));
  return core::Json{{"fingerprint", picked.fingerprint}, {"path", picked.path}};
}

}  // namespace talvick::app
