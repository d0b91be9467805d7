/*
 * Turns a pasted Telegram bot token, Discord bot token or Discord webhook address into a stored
 * account. Each way in checks the shape of the text locally, asks the service about it through
 * bot_call, fills a NewBotAccount and ends in store_bot_account, which writes the credential to
 * the keyring and then the account to the store. The service's own id forms the subject, so
 * pasting again for the same bot updates its account. Secrets travel in addresses or headers, so
 * bot_call hides them in its error texts.
 */
#include "pipelines/auth/bot_accounts.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "core/endpoints.h"
#include "core/json.h"
#include "core/random.h"
#include "core/text.h"
#include "core/url.h"
#include "pipelines/auth/check.h"
#include "pipelines/auth/credentials.h"
#include "pipelines/auth/refusals.h"
#include "pipelines/auth/secret_texts.h"

namespace talvick::pipelines::auth {

namespace asio = core::asio;

namespace {

core::Error refusal(std::string text) { return core::Error(core::ErrorKind::InvalidInput, std::move(text)); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '_' || c == '-';
}
// Empty text passes, so callers check the length or emptiness themselves.
bool all_of(std::string_view text, bool (*pred)(char)) { return std::all_of(text.begin(), text.end(), pred); }

// Gives an empty string for a missing key, a value of another type such as null, or JSON that
// isn't an object, so callers need just one check for an optional field.
std::string text_at(const core::Json& object, std::string_view key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Filled completely before anything is stored. The subject is "bot/" or "webhook/" plus the
// service's id; second_line ends up in the account's email field; reconnect is the id of the
// account to renew, if any.
struct NewBotAccount {
  BotCredential credential;
  std::string subject;
  std::string second_line;
  std::string display_name;
  std::optional<std::string> picture;
  std::vector<std::string> scopes;
  std::optional<std::string> reconnect;
};

// Saves the account and returns it as read back from the store. An earlier account is matched by
// provider and subject, not by token, so a bot whose token was reset keeps its account id and
// creation time.
asio::awaitable<core::Result<Account>> store_bot_account(AccountsContext& accounts, const Provider& provider,
                                                         NewBotAccount record, std::uint64_t now_ms) {
  // Renewing "bot/11" with the token of "bot/22" stops here, before anything is written, so one
  // bot's credential can't replace another's.
  if (record.reconnect) {
    auto earlier = load_account(accounts, *record.reconnect);
    if (!earlier) co_return core::fail(earlier.error());
    if (earlier->subject != record.subject)
      co_return core::fail(refusal(fmt::format(
          "That's a different {} than {}. Paste the token of the same one, or add it as a new account.",
          record.subject.starts_with("webhook/") ? "webhook" : "bot", earlier->display_name)));
  }
  std::optional<Account> existing;
  auto listed = list_account_records(accounts);
  if (!listed) co_return core::fail(listed.error());
  for (auto& a : *listed)
    if (a.provider == provider.id && a.subject == record.subject) existing = std::move(a);
  // A fresh Telegram credential knows nothing of a linked chat, so the chat and name are carried
  // over from the earlier one, with the line and scope that show the link. If the earlier
  // credential can't be read or has no chat, saving goes on without a link.
  if (existing && accounts.secrets && record.credential.oauth.client_id == "telegram-bot") {
    auto earlier = load_bot_credential(*accounts.secrets, existing->id);
    if (earlier && *earlier && !(*earlier)->me_chat.empty()) {
      record.credential.me_chat = (*earlier)->me_chat;
      record.credential.me_name = (*earlier)->me_name;
      record.second_line = telegram_link_line(record.credential.username, record.credential.me_name);
      record.scopes.push_back("telegram:linked");
    }
  }
  std::optional<std::string> picture;
  if (record.picture && accounts.http) picture = co_await fetch_avatar(*accounts.http, *record.picture);

  Account account;
  account.id = existing ? existing->id : core::new_id();
  account.provider = provider.id;
  account.subject = record.subject;
  account.display_name = record.display_name;
  account.email = record.second_line;
  // A new picture wins, then the earlier avatar, so a failed download doesn't clear the one
  // already shown.
  account.avatar = picture ? picture : existing ? existing->avatar : std::nullopt;
  account.scopes = record.scopes;
  account.client_id = record.credential.oauth.client_id;
  account.created_ms = existing ? existing->created_ms : now_ms;
  account.updated_ms = account.last_refreshed_ms = account.signed_in_ms = now_ms;

  if (!accounts.secrets) co_return core::fail(core::ErrorKind::Unavailable, "The system keyring isn't available.");
  accounts.reads.drop_secret(account.id);
  // The keyring comes first: if it refuses, no account is saved without its credential behind it.
  if (auto written = accounts.secrets->set(account_secret_entry(account.id), write_bot_credential(record.credential));
      !written)
    co_return core::fail(written.error());
  if (auto saved = save_account(*accounts.store, account); !saved) co_return core::fail(saved.error());
  notify_accounts_changed(accounts);
  co_return load_account(accounts, account.id);
}

// Fits a bot secret into the OAuth credential shape. The kind goes into client_id, which other
// code here compares to tell bots from webhooks. The expiry is the largest 64-bit number, so the
// token never counts as run out, and no refresh token is set.
BotCredential bot_credential(std::string kind, std::string token, std::string scope, std::string account) {
  BotCredential bot;
  bot.oauth.client_id = std::move(kind);
  bot.oauth.access_token = std::move(token);
  bot.oauth.expires_at_ms = std::numeric_limits<std::uint64_t>::max();
  bot.oauth.scope = std::move(scope);
  bot.oauth.account = std::move(account);
  return bot;
}

// Callers append paths such as "users/@me" straight to the result, so a base has to end in a
// slash. Without bases it is empty.
std::string api_base(const Provider& provider) {
  return provider.api_bases.empty() ? std::string() : provider.api_bases.front();
}

asio::awaitable<core::Result<Account>> add_telegram_bot(AccountsContext& accounts, const Provider& provider,
                                                        std::string_view pasted,
                                                        std::optional<std::string> reconnect, std::uint64_t now_ms) {
  const std::string token(core::trim(pasted));
  if (token.empty()) co_return core::fail(refusal("Paste the token @BotFather gave you."));
  const auto colon = token.find(':');
  const std::string_view digits = std::string_view(token).substr(0, colon);
  const std::string_view rest = colon == std::string::npos ? std::string_view() : std::string_view(token).substr(colon + 1);
  // The number needs 3 to 20 digits and the part after the first colon 20 to 100 characters. A
  // second colon fails, as it is no token character.
  if (colon == std::string::npos || digits.size() < 3 || digits.size() > 20 || !all_of(digits, is_digit) ||
      rest.size() < 20 || rest.size() > 100 || !all_of(rest, is_token_char))
    co_return core::fail(refusal(
        "That doesn't look like a Telegram bot token (a number, a colon, then letters, such as 123456:ABC…)."));
  core::HttpRequest request;
  request.method = "POST";
  request.url = api_base(provider) + "bot" + token + "/getMe";
  request.headers = {{"Content-Type", "application/json"}};
  request.body = "{}";
  auto me = co_await bot_call(*accounts.http, std::move(request), true, "Telegram", token);
  if (!me) {
    if (me.error().http_status == 401 || me.error().http_status == 404)
      co_return core::fail(refusal("Telegram didn't accept that token. Copy it again from @BotFather."));
    co_return core::fail(me.error());
  }
  const core::Json& id = (*me)["id"];
  if (!me->is_object() || !id.is_number_integer() || !(*me).value("is_bot", false))
    co_return core::fail(refusal("Telegram didn't say which bot that token is for."));
  const std::string bot_id = std::to_string(id.get<std::int64_t>());
  const std::string username = text_at(*me, "username");
  const std::string first_name = text_at(*me, "first_name");
  NewBotAccount record;
  record.credential = bot_credential("telegram-bot", token, "telegram:bot", "@" + username);
  record.credential.bot_id = bot_id;
  record.credential.username = username;
  record.subject = "bot/" + bot_id;
  // Replaced in store_bot_account when the same bot was linked earlier.
  record.second_line = fmt::format("@{} · not linked to your phone yet", username);
  record.display_name = first_name.empty() ? "@" + username : first_name;
  record.scopes = {"telegram:bot"};
  record.reconnect = std::move(reconnect);
  co_return co_await store_bot_account(accounts, provider, std::move(record), now_ms);
}

// Takes the token with or without its "Bot " prefix and checks its shape, then makes two calls:
// one for the bot user, one for the application with its name and owner. Both must succeed before
// anything is stored.
asio::awaitable<core::Result<Account>> add_discord_bot(AccountsContext& accounts, const Provider& provider,
                                                       std::string_view pasted,
                                                       std::optional<std::string> reconnect, std::uint64_t now_ms) {
  std::string_view token = core::trim(pasted);
  if (token.starts_with("Bot ")) token = core::trim(token.substr(4));
  if (token.empty())
    co_return core::fail(refusal("Paste your bot's token (Developer Portal → your app → Bot → Reset Token)."));
  // Tested before the shape, which a webhook address would fail too, but with a less helpful
  // message.
  if (token.find("/webhooks/") != std::string_view::npos)
    co_return core::fail(refusal("That's a webhook URL. Paste it in the webhook box below."));
  bool shaped = token.size() >= 50 && token.size() <= 120;
  if (shaped) {
    // Counts dots, because the loop's step runs only when another part follows: a.b.c ends with
    // parts at 2. An empty part, as in a..c, fails even with the right count.
    std::size_t parts = 0;
    for (std::string_view left = token;; ++parts) {
      const auto dot = left.find('.');
      const std::string_view part = left.substr(0, dot);
      if (part.empty() || !all_of(part, is_token_char)) shaped = false;
      if (dot == std::string_view::npos) break;
      left.remove_prefix(dot + 1);
    }
    shaped = shaped && parts == 2;
  }
  if (!shaped)
    co_return core::fail(
        refusal("That doesn't look like a Discord bot token. Copy it from your app's Bot page (Reset Token)."));
  // An owned copy, since the lambda below refers to it through both awaited calls.
  const std::string secret(token);
  const auto get = [&](std::string path) {
    core::HttpRequest request;
    request.url = api_base(provider) + path;
    request.headers = {{"Authorization", "Bot " + secret}};
    return bot_call(*accounts.http, std::move(request), false, "Discord", secret);
  };
  const auto refused = [](const core::Error& e) -> core::Error {
    if (e.http_status == 401 || e.http_status == 403)
      return refusal("Discord didn't accept that token. Copy it again (Bot → Reset Token).");
    return e;
  };
  auto user = co_await get("users/@me");
  if (!user) co_return core::fail(refused(user.error()));
  const std::string user_id = text_at(*user, "id");
  // An answer without "bot" set to true belongs to a person's account and is refused.
  if (user_id.empty() || !user->is_object() || !(*user).value("bot", false))
    co_return core::fail(refusal("That token isn't a bot's. Copy it from your app's Bot page."));
  auto app = co_await get("applications/@me");
  if (!app) co_return core::fail(refused(app.error()));
  const std::string username = text_at(*user, "username");
  const std::string avatar = text_at(*user, "avatar");
  const std::string app_name = text_at(*app, "name");
  const core::Json owner = app->is_object() ? app->value("owner", core::Json()) : core::Json();
  const core::Json team = app->is_object() ? app->value("team", core::Json()) : core::Json();
  std::string owner_name = text_at(owner, "global_name");
  if (owner_name.empty()) owner_name = text_at(owner, "username");

  NewBotAccount record;
  record.credential = bot_credential("discord-bot", secret, "discord:bot", username);
  record.credential.bot_id = user_id;
  record.credential.username = username;
  // Falls back to the bot's user id when the application gives none; the invite address sends this
  // as client_id.
  record.credential.app_id = text_at(*app, "id").empty() ? user_id : text_at(*app, "id");
  // For a team's application the team's owner_user_id wins; otherwise the application's owner is
  // used.
  record.credential.owner_id = text_at(team, "owner_user_id");
  if (record.credential.owner_id.empty()) record.credential.owner_id = text_at(owner, "id");
  record.credential.me_name = owner_name;
  record.subject = "bot/" + user_id;
  record.second_line = owner_name.empty() ? fmt::format("{} (bot)", username)
                                          : fmt::format("{} (bot) · owned by {}", username, owner_name);
  record.display_name = app_name.empty() ? username : app_name;
  // A null avatar arrives here as empty text and leaves the picture unset.
  if (!avatar.empty())
    record.picture = fmt::format("{}/avatars/{}/{}.png?size=128", core::endpoints()->discord_cdn, user_id, avatar);
  record.scopes = {"discord:bot"};
  record.reconnect = std::move(reconnect);
  co_return co_await store_bot_account(accounts, provider, std::move(record), now_ms);
}

// Compared with the whole host name, so a longer name that merely ends in one of these is not
// accepted.
constexpr std::string_view kWebhookHosts[] = {"discord.com",        "discordapp.com",
                                              "canary.discord.com", "canary.discordapp.com",
                                              "ptb.discord.com",    "ptb.discordapp.com"};

// The webhook's id and token, when the address is one of Discord's webhook addresses.
std::optional<std::pair<std::string, std::string>> webhook_parts(std::string_view text) {
  auto url = core::parse_url(core::trim(text));
  if (!url || url->scheme != "https") return std::nullopt;
  const std::string host = url->host_name();
  if (std::find(std::begin(kWebhookHosts), std::end(kWebhookHosts), host) == std::end(kWebhookHosts))
    return std::nullopt;
  std::string_view path = url->path;
  if (!path.starts_with('/')) return std::nullopt;
  path.remove_prefix(1);
  std::vector<std::string_view> segments;
  for (;;) {
    const auto slash = path.find('/');
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  if (segments.empty() || segments[0] != "api") return std::nullopt;
  // A version part may stand between the two: /api/v10/webhooks/1/abc splits into api, v10,
  // webhooks, 1, abc. Three parts must remain from "webhooks" on, so that hooks[1] and hooks[2]
  // exist; parts after the token are ignored.
  auto hooks = std::find(segments.begin(), segments.end(), "webhooks");
  if (hooks == segments.end() || segments.end() - hooks < 3) return std::nullopt;
  const std::string_view id = hooks[1], token = hooks[2];
  if (id.empty() || id.size() > 25 || !all_of(id, is_digit) || token.size() < 20 || token.size() > 200 ||
      !all_of(token, is_token_char))
    return std::nullopt;
  // Copied, as the views point into url, which ends with this function.
  return std::pair{std::string(id), std::string(token)};
}

}  // namespace

// Writes the OAuth fields first and the bot's own after them in a fixed order; fields a kind
// doesn't use are written empty rather than left out.
std::string write_bot_credential(const BotCredential& bot) {
  core::OrderedJson object = core::OrderedJson::object();
  write_oauth_credential_fields(bot.oauth, object);
  object["botId"] = bot.bot_id;
  object["username"] = bot.username;
  object["appId"] = bot.app_id;
  object["ownerId"] = bot.owner_id;
  object["meChat"] = bot.me_chat;
  object["meName"] = bot.me_name;
  object["webhookUrl"] = bot.webhook_url;
  return object.dump();
}

std::string telegram_link_line(std::string_view username, std::string_view me_name) {
  if (me_name.empty()) return fmt::format("@{} · not linked to your phone yet", username);
  return fmt::format("@{} · sends to {}", username, me_name);
}

// Chooses the way in by provider id. This frame holds the context and the token text while the
// inner coroutine works with a reference and a view of them, so that coroutine must be awaited
// here and not started on its own.
asio::awaitable<core::Result<Account>> add_bot_account(std::shared_ptr<AccountsContext> accounts,
                                                       std::string provider_id, std::string token,
                                                       std::optional<std::string> reconnect,
                                                       std::uint64_t now_ms) {
  auto provider = accounts->providers ? accounts->providers(provider_id) : nullptr;
  if (!provider) co_return core::fail(refusal(fmt::format("Unknown provider {}.", provider_id)));
  if (provider->id != "telegram" && provider->id != "discord")
    co_return core::fail(refusal(fmt::format("{} doesn't use bot tokens.", provider->name)));
  if (!accounts->http) co_return core::fail(core::ErrorKind::Unavailable, "no HTTP client");
  if (provider->id == "telegram")
    co_return co_await add_telegram_bot(*accounts, *provider, token, std::move(reconnect), now_ms);
  co_return co_await add_discord_bot(*accounts, *provider, token, std::move(reconnect), now_ms);
}

asio::awaitable<core::Result<Account>> add_discord_webhook(std::shared_ptr<AccountsContext> accounts,
                                                           std::string url, std::optional<std::string> reconnect,
                                                           std::uint64_t now_ms) {
  auto provider = accounts->providers ? accounts->providers("discord") : nullptr;
  if (!provider) co_return core::fail(refusal("Unknown provider discord."));
  auto parts = webhook_parts(url);
  if (!parts)
    co_return core::fail(refusal(
        "That doesn't look like a Discord webhook URL (https://discord.com/api/webhooks/…)."));
  if (!accounts->http) co_return core::fail(core::ErrorKind::Unavailable, "no HTTP client");
  const auto& [id, token] = *parts;
  core::HttpRequest request;
  // Built from the id and token instead of the pasted text, so another accepted host or extra path
  // parts reach neither the request nor the stored webhook_url.
  request.url = fmt::format("{}webhooks/{}/{}", api_base(*provider), id, token);
  auto hook = co_await bot_call(*accounts->http, std::move(request), false, "Discord", token);
  if (!hook) {
    if (hook.error().http_status == 401 || hook.error().http_status == 404)
      co_return core::fail(refusal(
          "Discord doesn't know that webhook (it was deleted, or the URL is cut short). Copy it again."));
    co_return core::fail(hook.error());
  }
  std::string name = text_at(*hook, "name");
  if (name.empty()) name = "Webhook";
  NewBotAccount record;
  record.credential = bot_credential("discord-webhook", token, "discord:webhook", name);
  record.credential.bot_id = id;
  record.credential.username = name;
  record.credential.webhook_url = fmt::format("{}webhooks/{}/{}", api_base(*provider), id, token);
  // The prefix keeps a webhook apart from a bot with the same number, and store_bot_account reads
  // it to word its refusal.
  record.subject = "webhook/" + id;
  record.second_line = fmt::format("Webhook: posts to one channel ({})", text_at(*hook, "channel_id"));
  record.display_name = name;
  record.scopes = {"discord:webhook"};
  record.reconnect = std::move(reconnect);
  co_return co_await store_bot_account(*accounts, *provider, std::move(record), now_ms);
}

// Builds the address for adding the bot to a server without asking Discord anything. The
// credential must be in the keyring, because the application id is kept there.
core::Result<std::string> discord_invite_address(AccountsContext& accounts, std::string_view account_id) {
  auto account = TRY(load_account(accounts, account_id));
  if (!accounts.secrets) return core::fail(core::ErrorKind::Unavailable, "The system keyring isn't available.");
  auto bot = TRY(load_bot_credential(*accounts.secrets, account.id));
  if (!bot) return core::fail(core::ErrorKind::NotFound, "Its sign-in is missing from the keyring.");
  if (bot->oauth.client_id != "discord-bot") return core::fail(refusal("Only a bot can be added to a server."));
  // Six separate bits that add up to 117824, the number sent as "permissions".
  constexpr std::uint64_t kPermissions = (1u << 6) | (1u << 10) | (1u << 11) | (1u << 14) | (1u << 15) | (1u << 16);
  return fmt::format("{}/oauth2/authorize?{}", core::endpoints()->discord_api,
                     core::form_urlencode({{"client_id", bot->app_id},
                                           {"scope", "bot"},
                                           {"permissions", std::to_string(kPermissions)}}));
}

// Takes the first of these that has text: first and last name, title, @username. Trimming removes
// the space left when one name is missing, so "Ann" alone stays "Ann". With none of them the
// result is empty.
std::string telegram_person_name(const core::Json& person) {
  std::string name(core::trim(text_at(person, "first_name") + " " + text_at(person, "last_name")));
  if (name.empty()) name = text_at(person, "title");
  if (name.empty() && !text_at(person, "username").empty()) name = "@" + text_at(person, "username");
  return name;
}

// Sends one request and returns the JSON answer, for Telegram the content of its "result". When
// the service refuses, the error carries the HTTP status, which callers use to tell a wrong token
// from other trouble.
asio::awaitable<core::Result<core::Json>> bot_call(core::HttpClient& http, core::HttpRequest request,
                                                   bool telegram, std::string service, std::string token) {
  request.total_limit = std::chrono::milliseconds(30'000);
  // Gathered before the request is moved away, since the Authorization value lives in its headers.
  // The token is added separately because for Telegram and webhooks it is part of the address.
  SecretTexts sent;
  sent.add(token);
  for (const auto& [name, value] : request.headers)
    if (core::iequals_ascii(name, "authorization")) sent.add_authorization(value);
  auto answer = co_await http.send(std::move(request));
  if (!answer) co_return core::fail(sent.hide(fmt::format("Couldn't reach {}: {}", service, answer.error().message)));
  // An unreadable body becomes null, so even a 200 with such a body ends in the refusal below.
  auto json = core::parse_json(answer->body);
  const core::Json body = json ? std::move(*json) : core::Json();
  if (answer->status >= 200 && answer->status < 300 && json) {
    if (telegram) {
      // A 2xx answer with "ok" false or no "result" falls through to the refusal as well.
      if (body.value("ok", false) && body.contains("result")) co_return body["result"];
    } else {
      co_return body;
    }
  }
  const auto status = static_cast<std::uint16_t>(answer->status);
  std::string message;
  if (telegram) {
    message = telegram_refusal_message(status, text_at(body, "description"));
  } else {
    // 0 stands for no code: missing, negative or not a whole number.
    const std::uint64_t code = body.is_object() && body.contains("code") && body["code"].is_number_unsigned()
                                   ? body["code"].get<std::uint64_t>()
                                   : 0;
    message = discord_refusal_message(status, code, text_at(body, "message"));
  }
  // The kind is the same for every status, so callers look at http_status. The message may quote
  // the service's own words, so it is passed through hide() too.
  co_return core::fail(core::Error(core::ErrorKind::PermissionDenied, sent.hide(message)).with_status(status));
}

}  // namespace talvick::pipelines::auth
