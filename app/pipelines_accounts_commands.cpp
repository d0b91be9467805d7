/*
 * Answers the pages' commands about connected accounts: listing, adding, checking and removing
 * them, loading their options, and signing in. Each command reads the accounts service and its
 * arguments from the invocation, stops at the first one that fails, and leaves the work to the
 * auth or mailbox code. Commands that wait on such work are coroutines, the others return
 * directly. A single account is written by the same writer as the whole list, so pages get one
 * shape everywhere. Browser sign-in also reports its progress to the pages by event.
 */
#include "app/pipelines_accounts_commands.h"

#include "pipelines/auth/accounts.h"
#include "pipelines/auth/bot_accounts.h"
#include "pipelines/auth/check.h"
#include "pipelines/auth/clients.h"
#include "pipelines/auth/sign_in.h"
#include "pipelines/auth/slack_accounts.h"
#include "pipelines/auth/token_accounts.h"
#include "pipelines/mailbox/mail_sign_in.h"
#include "pipelines/auth/options.h"
#include "pipelines/auth/provider_list.h"
#include "core/time.h"
#include "pipelines/auth/pages.h"
#include "pipelines/auth/removal.h"
#include "pipelines/auth/renew.h"
#include "pipelines/engine/host.h"
#include "pipelines/engine/pipelines_state.h"
#include "shell/app.h"

namespace talvick::app {

namespace auth = pipelines::auth;

Answer pipelines_accounts(Invocation& in) {
  auto accounts = TRY(in.state<auth::AccountsContext>("accounts"));
  auto list = TRY(auth::list_account_records(*accounts));
  // The writer produces text, which is parsed back because an answer is a JSON value. Text that
  // doesn't parse comes back as the command's error.
  return core::parse_json(auth::write_account_list_json(list));
}

Answer pipelines_providers(Invocation& in) {
  auto accounts = TRY(in.state<auth::AccountsContext>("accounts"));
  auto list = TRY(auth::provider_list(*accounts));
  return core::parse_json(core::to_json_text(list));
}

// Removes an account, then tidies what depended on it. In this and the other coroutines each
// result is checked by hand and handed on with co_return, since a coroutine may not use a plain
// return. The invocation is read again after the wait, so it has to live until the coroutine ends.
core::asio::awaitable<Answer> pipelines_remove_account(Invocation& in) {
  auto accounts = in.state<auth::AccountsContext>("accounts");
  if (!accounts) co_return core::fail(accounts.error());
  auto id = in.arg<std::string>("id");
  if (!id) co_return core::fail(id.error());
  auto force = in.arg<bool>("force");
  if (!force) co_return core::fail(force.error());
  auto removed = co_await auth::revoke_account(*accounts, *id, *force ? auth::Force::Yes : auth::Force::No);
  // Looked up without failing the command: if the pipelines service isn't there, the account is
  // still removed and only the clean-up that needs the service is skipped.
  auto p = in.state<pipelines::engine::Pipelines>("pipelines");
  // Whatever the removal came to, the option lists loaded for the account are dropped.
  if (p && (*p)->option_lists) (*p)->option_lists->forget_account(*id);
  if (!removed) co_return core::fail(removed.error());
  // Steps moved onto the address's other sign-in: the triggers and the open views learn of it.
  if (removed->pipelines_moved > 0) {
    // The triggers are refreshed before the event goes out, so a view that reloads on it comes
    // after the refresh call. The event is sent even when there are no triggers to refresh.
    if (p && (*p)->triggers) (*p)->triggers->refresh();
    pipelines::engine::emit_pipelines_changed(in.app(), "accounts");
  }
  co_return core::Json{{"revoked", removed->revoked},
                       {"note", removed->note ? core::Json(*removed->note) : core::Json()}};
}

core::asio::awaitable<Answer> pipelines_check_account(Invocation& in) {
  auto accounts = in.state<auth::AccountsContext>("accounts");
  if (!accounts) co_return core::fail(accounts.error());
  auto id = in.arg<std::string>("id");
  if (!id) co_return core::fail(id.error());
  // A clock before 1970 counts as 0; cast directly, a negative time would turn into an enormous
  // unsigned one.
  const auto now = static_cast<std::uint64_t>(std::max<std::int64_t>(0, core::system_clock().now_ms()));
  // A mail account is checked by logging in to its mail server.
  auto first = auth::load_account(**accounts, *id);
  // Loaded first just to learn the provider, which decides how to check. An unknown id ends here,
  // before any server is contacted.
  if (!first) co_return core::fail(first.error());
  // A starting value only: both branches below replace it.
  core::Result<auth::Account> checked = core::fail("not checked");
  if (first->provider == "mail") {
    checked = co_await pipelines::mailbox::check_mail_account(*accounts, *id, pipelines::mailbox::MailLimits{}, now);
  } else {
    checked = co_await auth::check_account(*accounts, *id, now);
  }
  if (!checked) co_return core::fail(checked.error());
  auto list = core::parse_json(auth::write_account_list_json({*checked}));
  if (!list) co_return core::fail(list.error());
  // The list was written from one account, so its first element is the answer.
  co_return std::move((*list)[0]);
}

namespace {

using OptionList = core::asio::awaitable<core::Result<core::Json>> (*)(
    std::shared_ptr<auth::AccountsContext>, std::string, std::string);

// What every option-list command reads first: the accounts service, "accountId" and "what".
struct OptionArgs {
  std::shared_ptr<auth::AccountsContext> accounts;
  std::string account_id;
  std::string what;
};

// Reads in a fixed order, so with several arguments missing the error names the service first,
// then accountId, then what.
core::Result<OptionArgs> option_args(Invocation& in) {
  auto accounts = TRY(in.state<auth::AccountsContext>("accounts"));
  auto account_id = TRY(in.arg<std::string>("accountId"));
  auto what = TRY(in.arg<std::string>("what"));
  return OptionArgs{std::move(accounts), std::move(account_id), std::move(what)};
}

// The shared body of the Discord and Slack commands, which differ only in the function passed as
// list. The arguments stay in this coroutine's frame while the list loads.
core::asio::awaitable<Answer> channel_options(Invocation& in, OptionList list) {
  auto args = option_args(in);
  if (!args) co_return core::fail(args.error());
  co_return co_await list(args->accounts, args->account_id, args->what);
}

}  // namespace

core::asio::awaitable<Answer> pipelines_discord_options(Invocation& in) {
  co_return co_await channel_options(in, auth::discord_options);
}

core::asio::awaitable<Answer> pipelines_slack_options(Invocation& in) {
  co_return co_await channel_options(in, auth::slack_options);
}

// Takes an optional parent besides the usual three values, so it doesn't fit the OptionList
// signature and can't go through channel_options.
core::asio::awaitable<Answer> pipelines_asana_options(Invocation& in) {
  auto args = option_args(in);
  if (!args) co_return core::fail(args.error());
  auto parent = in.optional_arg<std::string>("parent");
  if (!parent) co_return core::fail(parent.error());
  co_return co_await auth::asana_options(args->accounts, args->account_id, args->what, *parent);
}

namespace {

// Builds the event that tells pages how a sign-in is going. All four keys are present each time; a
// missing reconnect or message is sent as null, as in provider "slack", reconnect null, state
// "waiting", message null.
core::Json sign_in_event(const std::string& provider, const std::optional<std::string>& reconnect,
                         std::string_view state, const std::optional<std::string>& message) {
  core::OrderedJson event = core::OrderedJson::object();
  event["provider"] = provider;
  event["reconnect"] = reconnect ? core::OrderedJson(*reconnect) : core::OrderedJson();
  event["state"] = state;
  event["message"] = message ? core::OrderedJson(*message) : core::OrderedJson();
  return core::Json::parse(event.dump());
}

// The system time in milliseconds, never below 0. Without the limit, a clock at -5 would become
// 18446744073709551611 in the cast.
std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, core::system_clock().now_ms()));
}

// Writes the account as a list of one and takes that element out, so a newly added account looks
// just like an entry of pipelines_accounts.
core::Result<core::Json> account_answer(const auth::Account& account) {
  auto list = TRY(core::parse_json(auth::write_account_list_json({account})));
  return std::move(list[0]);
}

}  // namespace

// Signs in through the provider's own page. Once the arguments are accepted, pages get a "waiting"
// event followed by one of "done", "cancelled" or "failed"; a call turned down for its arguments
// sends no event. The caller gets the outcome as the command's answer as well.
core::asio::awaitable<Answer> pipelines_add_account(Invocation& in) {
  auto accounts = in.state<auth::AccountsContext>("accounts");
  if (!accounts) co_return core::fail(accounts.error());
  auto provider = in.arg<std::string>("provider");
  if (!provider) co_return core::fail(provider.error());
  auto reconnect = in.optional_arg<std::string>("reconnect");
  if (!reconnect) co_return core::fail(reconnect.error());
  auto scopes = in.optional_arg<std::vector<std::string>>("scopes");
  if (!scopes) co_return core::fail(scopes.error());
  const std::vector<std::string> asked = scopes->value_or(std::vector<std::string>{});
  // Checked before "waiting" is sent, so a scope that isn't accepted never leaves a page showing a
  // sign-in that hasn't begun.
  if (auto known = auth::check_requested_scopes(asked); !known) co_return core::fail(known.error());

  shell::App& app = in.app();
  app.emit("pipelines_signin", sign_in_event(*provider, *reconnect, "waiting", std::nullopt));
  auto signed_in = co_await auth::oauth_sign_in(*accounts, *provider, *reconnect, asked, now_ms());
  if (!signed_in) {
    // A cancelled sign-in is told from a failed one by its message alone. The text has to arrive
    // here exactly as kSignInCancelled, or the pages would be shown a failure.
    const std::string& text = signed_in.error().message;
    if (text == core::kSignInCancelled)
      app.emit("pipelines_signin", sign_in_event(*provider, *reconnect, "cancelled", std::nullopt));
    else
      app.emit("pipelines_signin", sign_in_event(*provider, *reconnect, "failed", text));
    co_return core::fail(signed_in.error());
  }
  app.emit("pipelines_signin", sign_in_event(*provider, *reconnect, "done", std::nullopt));
  co_return account_answer(*signed_in);
}

// Adds an account from a token the user pasted. The provider and token are required; key, site and
// reconnect may be left out. Nothing is handed to the accounts code until every argument has been
// read.
core::asio::awaitable<Answer> pipelines_add_token_account(Invocation& in) {
  auto accounts = in.state<auth::AccountsContext>("accounts");
  if (!accounts) co_return core::fail(accounts.error());
  auth::PastedToken paste;
  auto provider = in.arg<std::string>("provider");
  if (!provider) co_return core::fail(provider.error());
  paste.provider = std::move(*provider);
  auto token = in.arg<std::string>("token");
  if (!token) co_return core::fail(token.error());
  paste.token = std::move(*token);
  auto key = in.optional_arg<std::string>("key");
  if (!key) co_return core::fail(key.error());
  paste.key = std::move(*key);
  auto site = in.optional_arg<std::string>("site");
  if (!site) co_return core::fail(site.error());
  paste.site = std::move(*site);
  auto reconnect = in.optional_arg<std::string>("reconnect");
  if (!reconnect) co_return core::fail(reconnect.error());
  paste.reconnect = std::move(*reconnect);
  auto added = co_await auth::add_token_account(*accounts, std::move(paste), now_ms());
  if (!added) co_return core::fail(added.error());
  co_return account_answer(*added);
}

core::asio::awaitable<Answer> pipelines_add_bot_account(Invocation& in) {
  auto accounts = in.state<auth::AccountsContext>("accounts");
  if (!accounts) co_return core::fail(accounts.error());
  auto provider = in.arg<std::string>("provider");
  if (!provider) co_return core::fail(provider.error());
  auto token = in.arg<std::string>("token");
  if (!token) co_return core::fail(token.error());
  auto reconnect = in.optional_arg<std::string>("reconnect");
  if (!reconnect) co_return core::fail(reconnect.error());
  // The strings are moved into the call, so provider, token and reconnect must not be read after
  // this point.
  auto added = co_await auth::add_bot_account(*accounts, std::move(*provider), std::move(*token),
                                              std::move(*reconnect), now_ms());
  if (!added) co_return core::fail(added.error());
  co_return account_answer(*added);
}

core::asio::awaitable<Answer> pipelines_add_discord_webhook(Invocation& in) {
  auto accounts = in.state<auth::AccountsContext>("accounts");
  if (!accounts) co_return core::fail(accounts.error());
  auto url = in.arg<std::string>("url");
  if (!url) co_return core::fail(url.error());
  auto reconnect = in.optional_arg<std::string>("reconnect");
  if (!reconnect) co_return core::fail(reconnect.error());
  auto added = co_await auth::add_discord_webhook(*accounts, std::move(*url), std::move(*reconnect), now_ms());
  if (!added) co_return core::fail(added.error());
  co_return account_answer(*added);
}

// All three tokens have to be passed: a call without any one of them fails before the accounts
// code is reached.
core::asio::awaitable<Answer> pipelines_add_slack_account(Invocation& in) {
  auto accounts = in.state<auth::AccountsContext>("accounts");
  if (!accounts) co_return core::fail(accounts.error());
  auto app_token = in.arg<std::string>("appToken");
  if (!app_token) co_return core::fail(app_token.error());
  auto bot_token = in.arg<std::string>("botToken");
  if (!bot_token) co_return core::fail(bot_token.error());
  auto user_token = in.arg<std::string>("userToken");
  if (!user_token) co_return core::fail(user_token.error());
  auto reconnect = in.optional_arg<std::string>("reconnect");
  if (!reconnect) co_return core::fail(reconnect.error());
  auto added = co_await auth::add_slack_account(*accounts, std::move(*app_token), std::move(*bot_token),
                                                std::move(*user_token), std::move(*reconnect), now_ms());
  if (!added) co_return core::fail(added.error());
  co_return account_answer(*added);
}

Answer pipelines_discord_invite(Invocation& in) {
  auto accounts = TRY(in.state<auth::AccountsContext>("accounts"));
  auto id = TRY(in.arg<std::string>("accountId"));
  auto address = TRY(auth::discord_invite_address(*accounts, id));
  // The opener is a part of the accounts service that may be unset, so it is tested before the
  // call and its absence reported as Unavailable.
  if (!accounts->open_url) return core::fail(core::ErrorKind::Unavailable, "no opener");
  TRY(accounts->open_url(address));
  return nullptr;
}

// Succeeds in every case: without the accounts service there is no sign-in to cancel, so the page
// needn't handle an error.
Answer pipelines_cancel_sign_in(Invocation& in) {
  if (auto accounts = in.state<auth::AccountsContext>("accounts")) auth::cancel_sign_in(**accounts);
  return nullptr;
}

Answer pipelines_paste_sign_in_code(Invocation& in) {
  auto accounts = TRY(in.state<auth::AccountsContext>("accounts"));
  auto code = TRY(in.arg<std::string>("code"));
  TRY(auth::paste_sign_in_code(*accounts, code));
  return nullptr;
}

Answer pipelines_set_oauth_client(Invocation& in) {
  auto accounts = TRY(in.state<auth::AccountsContext>("accounts"));
  auto provider = TRY(in.arg<std::string>("provider"));
  auto client_id = TRY(in.arg<std::string>("clientId"));
  auto secret = TRY(in.optional_arg<std::string>("clientSecret"));
  TRY(auth::set_oauth_client(*accounts, provider, client_id, secret));
  // Read again after the change is stored, so the page gets the provider's entry as it now stands
  // and needn't reload the list.
  auto entry = TRY(auth::provider_entry(*accounts, provider));
  return core::parse_json(core::to_json_text(entry));
}

// Needs no accounts service: the address is worked out from the provider, page and optional
// project. The page names what it wants and doesn't pass an address, and a combination that yields
// none ends in an error before anything opens.
Answer pipelines_open_provider_page(Invocation& in) {
  auto provider = TRY(in.arg<std::string>("provider"));
  auto page = TRY(in.arg<std::string>("page"));
  auto project = TRY(in.optional_arg<std::string>("project"));
  auto address = TRY(auth::provider_page_address(provider, page, project));
  TRY(in.app().open_url(address));
  return nullptr;
}

Answer pipelines_trello_authorize(Invocation& in) {
  auto key = TRY(in.arg<std::string>("key"));
  auto address = TRY(auth::trello_authorize_address(key));
  TRY(in.app().open_url(address));
  // The page shows the address too, for a browser that didn't come up.
  return address;
}

}  // namespace talvick::app
