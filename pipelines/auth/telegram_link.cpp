/*
 * Links a Telegram bot account to the user's own chat, so that the bot can write to them.
 * telegram_link_start puts a one-time code in a process-wide slot, telegram_link_open opens the
 * bot's page with it, telegram_link_wait polls the bot's updates until the user's Start shows up
 * and notes the chat in the slot, and telegram_link_confirm takes the link out, greets the chat
 * and stores it. The slot holds one link, so a new start ends the earlier one, and the steps after
 * it must name the same account.
 */
#include "pipelines/auth/telegram_link.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <optional>

#include "core/random.h"
#include "core/endpoints.h"
#include "core/guarded.h"
#include "core/runtime.h"
#include "core/text.h"
#include "core/time.h"
#include "pipelines/auth/bot_accounts.h"
#include "pipelines/auth/credentials.h"
#include "pipelines/auth/requests.h"

namespace talvick::pipelines::auth {

namespace asio = core::asio;
using Clock = std::chrono::steady_clock;

namespace {

core::Error refusal(std::string text) { return core::Error(core::ErrorKind::InvalidInput, std::move(text)); }

// The one phone link in progress in the process.
struct PendingPhoneLink {
  std::string account_id;
  std::string code;
  // Unset until telegram_link_wait has found the chat; telegram_link_confirm refuses the link
  // without it.
  std::optional<std::string> chat_id;
  PhoneLinkFound found;
  // Shared, because a running wait keeps its own pointer and must still see the flag after the
  // slot has been emptied or refilled.
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
};
// A function-local static is built on first use, and the language makes that safe across threads.
// The contents are reached only through with.
core::Guarded<std::optional<PendingPhoneLink>>& link_slot() {
  static core::Guarded<std::optional<PendingPhoneLink>> slot{"phone link"};
  return slot;
}

constexpr std::string_view kAgain = "Click Link my phone again.";

// Telegram turns the start parameter into a message: a link ending in "?start=abc" makes the bot
// receive "/start abc", which start_in looks for.
std::string deep_link(std::string_view username, std::string_view code) {
  return fmt::format("{}/{}?start={}", core::endpoints()->telegram_link, username, code);
}

// Checks for the key before indexing, which a const object needs. Anything but text reads as
// empty.
std::string text_member(const core::Json& o, const char* name) {
  return o.is_object() && o.contains(name) && o[name].is_string() ? o[name].get<std::string>() : std::string();
}

// The first update that is the user's Start (or the code) in a private chat with the bot.
std::optional<std::pair<std::string, PhoneLinkFound>> start_in(const std::vector<core::Json>& updates,
                                                               std::string_view code) {
  for (const auto& update : updates) {
    if (!update.is_object() || !update.contains("message") || !update["message"].is_object()) continue;
    const core::Json& message = update["message"];
    const core::Json chat = message.value("chat", core::Json::object());
    const core::Json from = message.value("from", core::Json::object());
    // In a group, anyone's message could match, and the greeting would go to the whole group.
    if (text_member(chat, "type") != "private") continue;
    if (from.is_object() && from.contains("is_bot") && from["is_bot"].is_boolean() && from["is_bot"].get<bool>())
      continue;
    const std::string text(core::trim(text_member(message, "text")));
    bool via_code = false;
    // Covers a user who types or pastes the code instead of following the link.
    if (text == code) {
      via_code = true;
    } else if (text.starts_with("/start")) {
      // Six is the length of "/start". A bare "/start" leaves nothing and is accepted with
      // via_code false; "/start" with this code sets it true; another link's code, or "/started",
      // leaves other text and is skipped.
      const std::string rest(core::trim(std::string_view(text).substr(6)));
      if (!rest.empty() && rest != code) continue;
      via_code = !rest.empty();
    } else {
      continue;
    }
    if (!chat.contains("id") || !chat["id"].is_number_integer()) continue;
    // A person's own chat with the bot has the person's id.
    if (!from.is_object() || !from.contains("id") || !from["id"].is_number_integer() ||
        from["id"].get<std::int64_t>() != chat["id"].get<std::int64_t>())
      continue;
    PhoneLinkFound found{telegram_person_name(from), text_member(from, "username"), via_code};
    // The id travels as decimal text from here on, into the greeting and the stored credential.
    return std::pair{std::to_string(chat["id"].get<std::int64_t>()), std::move(found)};
  }
  return std::nullopt;
}

}  // namespace

// Serves any bot account, so the Telegram steps check the client id themselves. An empty token
// counts as missing.
core::Result<BotCredential> load_account_token(AccountsContext& accounts, std::string_view account_id) {
  auto account = TRY(load_account(accounts, account_id));
  if (account.needs_relogin)
    return core::fail(refusal(fmt::format("{} needs a new token (Pipelines → Accounts).", account.display_name)));
  if (!accounts.secrets) return core::fail(core::ErrorKind::Unavailable, "The system keyring isn't available.");
  auto bot = TRY(load_bot_credential(*accounts.secrets, account.id));
  if (!bot || bot->oauth.access_token.empty())
    return core::fail(core::ErrorKind::NotFound, "Its token is missing from the keyring.");
  return std::move(*bot);
}

// Drops every copy of the scope, so telegram_link_confirm can append it afterwards and have it
// exactly once, also when a linked account is linked again.
std::vector<std::string> remove_linked_scope(std::vector<std::string> scopes) {
  std::erase(scopes, "telegram:linked");
  return scopes;
}

core::Result<PhoneLinkStart> telegram_link_start(AccountsContext& accounts, std::string_view account_id) {
  // The account is checked before the slot is touched, so a failed start leaves an earlier link
  // waiting.
  auto bot = TRY(load_account_token(accounts, account_id));
  if (bot.oauth.client_id != "telegram-bot") return core::fail(refusal("That isn't a Telegram account."));
  PendingPhoneLink link;
  link.account_id = std::string(account_id);
  link.code = "talvick-" + core::new_id().substr(0, 16);
  // Copied now because the link is moved into the slot below.
  const std::string code = link.code;
  TRY(link_slot().with([&](auto& slot) {
    // The flag is raised before the old link is replaced, so a wait still polling for it stops
    // with "cancelled".
    if (slot) slot->cancel->store(true);
    slot = std::move(link);
  }));
  return PhoneLinkStart{deep_link(bot.username, code), code, bot.username};
}

core::Status telegram_link_open(AccountsContext& accounts, std::string_view account_id) {
  std::string code;
  // Only the code is copied under the lock; the keyring and the browser come after it is released.
  // A code left empty means that no link waits for this account.
  auto held = link_slot().with([&](auto& slot) {
    if (slot && slot->account_id == account_id) code = slot->code;
  });
  if (!held || code.empty()) return core::fail(refusal(std::string(kAgain)));
  auto bot = TRY(load_account_token(accounts, account_id));
  if (!accounts.open_url) return core::fail(core::ErrorKind::Unavailable, "no opener");
  return accounts.open_url(deep_link(bot.username, code));
}

// Polls until one of four things happens: the Start is found, the link is cancelled, the time runs
// out or the updates can't be had. Each way out of the loop sets either match or stop, which the
// lines after it rely on.
asio::awaitable<core::Result<PhoneLinkFound>> telegram_link_wait(std::shared_ptr<AccountsContext> accounts,
                                                                 std::string account_id) {
  std::string code;
  std::shared_ptr<std::atomic<bool>> cancel;
  // Code and flag are copied out so that the lock isn't held while the coroutine sleeps.
  auto held = link_slot().with([&](auto& slot) {
    if (!slot || slot->account_id != account_id) return;
    code = slot->code;
    cancel = slot->cancel;
  });
  if (!held || !cancel) co_return core::fail(refusal(std::string(kAgain)));
  const std::string key = "link/" + account_id;
  const auto start = Clock::now();
  std::optional<std::pair<std::string, PhoneLinkFound>> match;
  std::optional<std::string> stop;
  for (;;) {
    if (cancel->load()) {
      stop = "cancelled";
      break;
    }
    if (Clock::now() - start > accounts->telegram_limits.link_deadline) {
      stop = "Nobody pressed Start in the bot within five minutes. Try again.";
      break;
    }
    if (!accounts->telegram_live) {
      stop = "Pipelines are unavailable.";
      break;
    }
    // Asked again on each round under the same key, so a failure that passes is simply retried.
    auto updates = accounts->telegram_live->subscribe(account_id, key);
    if (!updates) {
      const std::string& text = updates.error().message;
      // These failures won't mend by waiting, so their text goes to the user at once. Others are
      // retried until the deadline.
      if (text.find("Only one can") != std::string::npos || text.find("token") != std::string::npos ||
          text.find("webhook") != std::string::npos) {
        stop = text;
        break;
      }
    } else if ((match = start_in(updates->events, code))) {
      break;
    }
    co_await core::async_sleep(accounts->telegram_limits.link_poll);
  }
  // Placed after the loop so that each way out of it gives up the subscription.
  if (accounts->telegram_live) accounts->telegram_live->unsubscribe(key);
  if (!match) co_return core::fail(refusal(*stop));
  (void)link_slot().with([&](auto& slot) {
    // The slot may have been emptied or given to another account during the polling; the chat is
    // then not recorded.
    if (slot && slot->account_id == account_id) {
      slot->chat_id = match->first;
      slot->found = match->second;
    }
  });
  co_return match->second;
}

asio::awaitable<core::Result<Account>> telegram_link_confirm(std::shared_ptr<AccountsContext> accounts,
                                                             std::string account_id, std::uint64_t now_ms) {
  std::optional<PendingPhoneLink> taken;
  (void)link_slot().with([&](auto& slot) {
    if (slot && slot->account_id == account_id) {
      // Moving from an optional leaves it engaged, hence the reset. The link is used up here even
      // if a later step fails, so a second try begins with a new start.
      taken = std::move(slot);
      slot.reset();
    }
  });
  if (!taken || !taken->chat_id) co_return core::fail(refusal(std::string(kAgain)));
  engine::ApiRequest greeting;
  greeting.method = "POST";
  greeting.path = "sendMessage";
  greeting.body = engine::JsonBody{core::Json{
      {"chat_id", *taken->chat_id},
      {"text", "Talvick is linked to this chat. Your pipelines can now send you messages here."}}};
  // The greeting doubles as the test: a chat the bot can't write to is never stored.
  auto sent = co_await send_account_request(accounts, account_id, std::move(greeting), now_ms);
  if (!sent) co_return core::fail(sent.error().message);
  auto bot = load_account_token(*accounts, account_id);
  if (!bot) co_return core::fail(bot.error());
  if (bot->oauth.client_id != "telegram-bot") co_return core::fail(refusal("That isn't a Telegram account."));
  bot->me_chat = *taken->chat_id;
  bot->me_name = taken->found.name;
  accounts->reads.drop_secret(account_id);
  // load_account_token above has already refused a missing keyring, so the pointer can be used
  // here.
  if (auto written = accounts->secrets->set(account_secret_entry(account_id), write_bot_credential(*bot)); !written)
    co_return core::fail(written.error());
  auto account = load_account(*accounts, account_id);
  if (!account) co_return core::fail(account.error());
  // The row is updated after the credential, so it shows the link only once the keyring holds the
  // chat.
  account->email = telegram_link_line(bot->username, bot->me_name);
  account->scopes = remove_linked_scope(std::move(account->scopes));
  if (!bot->me_chat.empty()) account->scopes.push_back("telegram:linked");
  account->updated_ms = now_ms;
  if (!accounts->store) co_return core::fail("Pipelines are unavailable.");
  if (auto saved = save_account(*accounts->store, *account); !saved) co_return core::fail(saved.error());
  notify_accounts_changed(*accounts);
  co_return std::move(*account);
}

// Raising the flag ends a running wait; emptying the slot makes a later open, wait or confirm ask
// for a new link. With nothing pending it does nothing.
void telegram_link_cancel() {
  (void)link_slot().with([](auto& slot) {
    if (slot) slot->cancel->store(true);
    slot.reset();
  });
}

}  // namespace talvick::pipelines::auth
