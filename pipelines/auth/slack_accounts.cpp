/*
 * Calls Slack's Web API to check pasted tokens, then keeps them as an account: the credential in
 * the keyring, the rest in a row of the store. add_slack_account drives the work:
 * check_slack_tokens tests shapes locally and then asks Slack through slack_api_call, and its
 * result fills both records. load_slack_account is the way back and refuses an account whose two
 * halves don't fit. The fixed client id "slack-app-tokens" ties them together: it is written on
 * the way in and demanded on the way out.
 */
#include "pipelines/auth/slack_accounts.h"

#include <fmt/format.h>

#include <array>
#include <limits>

#include "core/random.h"
#include "core/text.h"
#include "pipelines/auth/credentials.h"
#include "pipelines/auth/refusals.h"
#include "pipelines/auth/secret_texts.h"

namespace talvick::pipelines::auth {

namespace asio = core::asio;

namespace {

core::Error refusal(std::string text) { return core::Error(core::ErrorKind::InvalidInput, std::move(text)); }

// Tab and the range from space to '~' pass. Bytes above 0x7f fail whether char is signed (then
// they are negative) or unsigned (then they exceed '~').
bool printable_header(std::string_view value) {
  for (char c : value)
    if (!(c == '\t' || (c >= ' ' && c <= '~'))) return false;
  return true;
}

// A missing header, or one with unprintable bytes, gives no scopes rather than a failure. Blank
// pieces are dropped: "chat:write, ,users:read" gives "chat:write" and "users:read".
std::vector<std::string> header_scopes(std::optional<std::string_view> value) {
  std::vector<std::string> scopes;
  if (!value || !printable_header(*value)) return scopes;
  std::string_view rest = *value;
  for (;;) {
    const auto comma = rest.find(',');
    const std::string_view piece = core::trim(rest.substr(0, comma));
    if (!piece.empty()) scopes.emplace_back(piece);
    // The last piece has no comma after it; substr has already taken the whole rest, so the loop
    // ends only after that piece is kept.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return scopes;
}

// A missing member, a member that isn't text and a value that isn't an object all read as empty,
// so callers need a single empty check.
std::string text_at(const core::Json& object, std::string_view key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

struct Kind {
  std::string_view label;
  std::string_view prefix;
};
// The order is part of the contract: tokens_shape passes 0, 1 and 2 as indexes into this table.
constexpr std::array<Kind, 3> kKinds{{{"app-level token", "xapp-"}, {"bot token", "xoxb-"}, {"user token", "xoxp-"}}};

// Returns the sentence to show, or nothing when the shape is right. Only the text is looked at
// here; whether Slack accepts the token is found out later.
std::optional<std::string> token_shape(std::string_view token, std::size_t kind) {
  const Kind& k = kKinds[kind];
  if (token.empty()) return fmt::format("Paste the {}.", k.label);
  bool odd = token.size() > 500;
  // The cast keeps bytes above 0x7f from counting as control characters where char is signed. A
  // token of 500 characters still passes the length test, one of 501 doesn't.
  for (char c : token)
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) odd = true;
  if (odd) return fmt::format("That doesn't look like a {}.", k.label);
  if (token.starts_with(k.prefix)) return std::nullopt;
  // A token in the wrong box gets a more helpful answer: "xoxp-1" given as the bot token is told
  // that bot tokens start with xoxb- and that this one starts with xoxp-.
  for (std::size_t other = 0; other < kKinds.size(); ++other)
    if (other != kind && token.starts_with(kKinds[other].prefix))
      return fmt::format("The {} starts with {}; that one starts with {}. Check which box it went in.", k.label,
                         k.prefix, kKinds[other].prefix);
  return fmt::format("The {} starts with {}.", k.label, k.prefix);
}

// Reports just the first problem, in the order app-level, bot, user.
std::optional<std::string> tokens_shape(std::string_view app, std::string_view bot, std::string_view user) {
  if (auto wrong = token_shape(app, 0)) return wrong;
  if (auto wrong = token_shape(bot, 1)) return wrong;
  return token_shape(user, 2);
}

// An auth.test failure in the words of the token it was for.
core::Error token_refused(const core::Error& e, std::string_view label) {
  // No HTTP status means the request got no answer. The message is then already a whole sentence
  // from slack_api_call and says nothing about the token, so it passes unchanged.
  if (e.http_status == 0) return e;
  if (is_slack_auth_error(e.message))
    return refusal(fmt::format("Slack didn't accept the {}. Copy it again from your app's settings.", label));
  return refusal(fmt::format("Slack refused the {}: {}.", label, e.message));
}

}  // namespace

// Strings and pairs are taken by value because the coroutine outlives the caller's expression; the
// client is only referenced and must live until the call ends. Base and method are joined as they
// are, so the base needs its closing slash. A failure to reach Slack carries no status, while a
// refusal carries the answer's, and callers tell the two apart by that.
asio::awaitable<core::Result<SlackAnswer>> slack_api_call(core::HttpClient& http, std::string base, std::string method,
                                                          std::string token, core::FormPairs pairs) {
  core::HttpRequest request;
  request.method = "POST";
  request.url = base + method;
  request.headers = {{"Authorization", "Bearer " + token},
                     {"Content-Type", "application/x-www-form-urlencoded"}};
  request.body = core::form_urlencode(pairs);
  request.total_limit = std::chrono::milliseconds(30'000);
  // Slack's error code is read as the failure's text: a Slack that repeats the token there (or
  // anything else) must not have it shown, logged or kept.
  SecretTexts sent;
  sent.add(token);
  auto answer = co_await http.send(std::move(request));
  if (!answer)
    co_return core::fail(core::ErrorKind::Network, sent.hide("Couldn't reach Slack: " + answer.error().message));
  auto parsed = core::parse_json(answer->body);
  // An answer that isn't JSON becomes a null value, which fails the tests below and ends as "Slack
  // answered HTTP 502" or the like.
  const core::Json body = parsed ? std::move(*parsed) : core::Json();
  const auto fail = [&](std::string message) {
    // The status is attached even when it is 200, since Slack reports refusals with "ok": false
    // under that status too. Without it a refusal would look like a network failure to
    // token_refused.
    return core::fail(core::Error(core::ErrorKind::PermissionDenied, sent.hide(message))
                          .with_status(static_cast<int>(answer->status)));
  };
  // Tested before the body, so a rate limit has the same code whatever the body says.
  if (answer->status == 429) co_return fail("ratelimited");
  // The test through value comes first because indexing a const object needs the key to be there.
  if (body.is_object() && body.value("ok", false) == true && body["ok"].is_boolean())
    co_return SlackAnswer{body, header_scopes(answer->header("x-oauth-scopes"))};
  if (!text_at(body, "error").empty()) co_return fail(text_at(body, "error"));
  co_return fail(fmt::format("Slack answered HTTP {}", answer->status));
}

std::string write_slack_credential(const SlackCredential& slack) {
  core::OrderedJson object = core::OrderedJson::object();
  write_oauth_credential_fields(slack.oauth, object);
  object["appToken"] = slack.app_token;
  object["userToken"] = slack.user_token;
  object["teamId"] = slack.team_id;
  object["team"] = slack.team;
  object["userId"] = slack.user_id;
  object["botUserId"] = slack.bot_user_id;
  object["botId"] = slack.bot_id;
  return object.dump();
}

// Runs from the cheapest test to the dearest: shapes first, so a mistyped token is never sent,
// then the bot and user tokens, then the app-level one, then the person's profile. The first
// failure ends it, and nothing is stored here.
asio::awaitable<core::Result<CheckedSlackTokens>> check_slack_tokens(core::HttpClient& http, std::string base,
                                                                     std::string app_token, std::string bot_token,
                                                                     std::string user_token) {
  // The trimmed copies are what is checked, sent and later stored, so blanks picked up in pasting
  // don't reach the keyring.
  const std::string app(core::trim(app_token)), bot(core::trim(bot_token)), user(core::trim(user_token));
  if (auto wrong = tokens_shape(app, bot, user)) co_return core::fail(refusal(std::move(*wrong)));

  auto bot_test = co_await slack_api_call(http, base, std::string("auth.test"), bot, core::FormPairs());
  if (!bot_test) co_return core::fail(token_refused(bot_test.error(), "bot token"));
  auto user_test = co_await slack_api_call(http, base, std::string("auth.test"), user, core::FormPairs());
  if (!user_test) co_return core::fail(token_refused(user_test.error(), "user token"));
  const std::string team_id = text_at(bot_test->body, "team_id");
  const std::string user_team = text_at(user_test->body, "team_id");
  // Has to come before the comparison: two missing ids would be equal and pass as the same
  // workspace.
  if (team_id.empty() || user_team.empty())
    co_return core::fail(refusal("Slack didn't say which workspace these tokens are for."));
  if (team_id != user_team)
    co_return core::fail(
        refusal("The bot token and the user token are from different workspaces. Copy both from the same app."));

  // The app-level token is tried by opening a connection, the call that needs its scope and Socket
  // Mode. The answer's content isn't used; only success matters.
  auto opened = co_await slack_api_call(http, base, std::string("apps.connections.open"), app, core::FormPairs());
  if (!opened) {
    const auto& code = opened.error().message;
    // Without a status Slack never answered, so blaming the token or its settings would mislead.
    if (opened.error().http_status == 0) co_return core::fail(opened.error());
    if (code == "invalid_auth" || code == "not_authed")
      co_return core::fail(refusal("Slack didn't accept the app-level token. Make one under Basic Information → "
                                   "App-Level Tokens with the connections:write scope."));
    if (code == "missing_scope") co_return core::fail(refusal("The app-level token needs the connections:write scope."));
    if (code == "not_allowed_token_type")
      co_return core::fail(refusal("That isn't an app-level token. It's under Basic Information → App-Level Tokens."));
    co_return core::fail(refusal(fmt::format(
        "Slack wouldn't open a live connection ({}). Check that Socket Mode is on in your app's settings.", code)));
  }

  // The account stands for the owner of the user token, but the lookup is made with the bot token,
  // which is why a failure below names the bot token.
  const std::string user_id = text_at(user_test->body, "user_id");
  core::FormPairs who;
  who.emplace_back(std::string("user"), user_id);
  auto info = co_await slack_api_call(http, base, std::string("users.info"), bot, std::move(who));
  if (!info) co_return core::fail(token_refused(info.error(), "bot token"));
  // Absent members become empty objects, so the lookups below give empty text instead of failing.
  const core::Json person = info->body.value("user", core::Json::object());
  const core::Json profile = person.value("profile", core::Json::object());

  CheckedSlackTokens checked;
  // The workspace is part of the identity: user U2 in workspace T1 becomes "T1/U2", distinct from
  // the same id in another workspace. add_slack_account finds an existing account by this text.
  checked.profile.subject = team_id + "/" + user_id;
  std::string name = text_at(profile, "real_name");
  if (name.empty()) name = text_at(person, "real_name");
  if (name.empty()) name = text_at(profile, "display_name");
  if (name.empty()) name = text_at(person, "name");
  checked.profile.name = name;
  checked.profile.email = text_at(profile, "email");
  if (auto picture = text_at(profile, "image_192"); !picture.empty()) checked.profile.picture = picture;
  // The prefix keeps the two tokens' rights apart. With chat:write on both, the list holds
  // "bot:chat:write" and "chat:write".
  for (const auto& s : bot_test->scopes) checked.scopes.push_back("bot:" + s);
  for (const auto& s : user_test->scopes) checked.scopes.push_back(s);
  // Not read from a header: the connection opened above, which needs this scope.
  checked.scopes.push_back("app:connections:write");

  SlackCredential& slack = checked.credential;
  slack.oauth.client_id = "slack-app-tokens";
  slack.oauth.access_token = bot;
  // The largest value stands for no expiry, so no clock reading lies past it.
  slack.oauth.expires_at_ms = std::numeric_limits<std::uint64_t>::max();
  slack.oauth.scope = fmt::format("{}", fmt::join(checked.scopes, " "));
  slack.oauth.account = checked.profile.email;
  slack.app_token = app;
  slack.user_token = user;
  slack.team_id = team_id;
  slack.team = text_at(bot_test->body, "team");
  slack.user_id = user_id;
  slack.bot_user_id = text_at(bot_test->body, "user_id");
  slack.bot_id = text_at(bot_test->body, "bot_id");
  co_return checked;
}

// Adds an account or renews one. The fallible checks and network calls come before the first
// write, so a refused token leaves an existing account as it was.
asio::awaitable<core::Result<Account>> add_slack_account(std::shared_ptr<AccountsContext> accounts,
                                                         std::string app_token, std::string bot_token,
                                                         std::string user_token, std::optional<std::string> reconnect,
                                                         std::uint64_t now_ms) {
  auto provider = accounts->providers ? accounts->providers("slack") : nullptr;
  if (!provider) co_return core::fail(refusal("Unknown provider slack."));
  std::optional<Account> earlier;
  // Loaded before Slack is asked, so an unknown account fails without any request.
  if (reconnect) {
    auto loaded = load_account(*accounts, *reconnect);
    if (!loaded) co_return core::fail(loaded.error());
    earlier = std::move(*loaded);
  }
  if (!accounts->http) co_return core::fail(core::ErrorKind::Unavailable, "Couldn't reach Slack: no HTTP client");
  const std::string base = provider->api_bases.empty() ? "https://slack.com/api/" : provider->api_bases.front();
  auto checked = co_await check_slack_tokens(*accounts->http, base, std::move(app_token), std::move(bot_token),
                                             std::move(user_token));
  if (!checked) co_return core::fail(checked.error());
  // A reconnect may only replace tokens of the same person in the same workspace; otherwise the
  // account would silently become someone else's.
  if (earlier && earlier->subject != checked->profile.subject)
    co_return core::fail(refusal(fmt::format(
        "Those tokens are for someone else (or another workspace), not {}.", earlier->display_name)));
  std::optional<std::string> picture;
  // The picture is optional: without one the sign-in goes on, and an earlier avatar is kept below.
  if (checked->profile.picture) picture = co_await fetch_avatar(*accounts->http, *checked->profile.picture);

  // Listed after the awaits above, so it reflects the rows as they are now and not as they were
  // when the command began.
  auto listed = list_account_records(*accounts);
  if (!listed) co_return core::fail(listed.error());
  std::optional<Account> found;
  // Matches by subject even without a reconnect, so pasting tokens for a known person renews that
  // account instead of adding a second.
  for (auto& a : *listed)
    if (a.provider == "slack" && a.subject == checked->profile.subject) found = std::move(a);
  Account account;
  account.id = found ? found->id : core::new_id();
  account.provider = "slack";
  account.subject = checked->profile.subject;
  account.display_name = checked->profile.name.value_or("");
  account.email = checked->profile.email.value_or("");
  account.avatar = picture ? picture : found ? found->avatar : std::nullopt;
  account.scopes = checked->scopes;
  account.client_id = "slack-app-tokens";
  // A renewed account keeps its id and creation time, while the three other times start again from
  // now.
  account.created_ms = found ? found->created_ms : now_ms;
  account.updated_ms = account.last_refreshed_ms = account.signed_in_ms = now_ms;
  if (!accounts->secrets) co_return core::fail(core::ErrorKind::Unavailable, "The system keyring isn't available.");
  accounts->reads.drop_secret(account.id);
  // The credential goes first: if the keyring refuses it, the row isn't touched.
  if (auto written = accounts->secrets->set(account_secret_entry(account.id), write_slack_credential(checked->credential));
      !written)
    co_return core::fail(written.error());
  if (auto saved = save_account(*accounts->store, account); !saved) co_return core::fail(saved.error());
  notify_accounts_changed(*accounts);
  co_return load_account(*accounts, account.id);
}

// The row is judged before the keyring is read, so an account of another provider or one marked
// for a new sign-in is refused without touching its secret.
core::Result<SlackAccount> load_slack_account(AccountsContext& accounts, std::string_view account_id) {
  auto account = TRY(load_account(accounts, account_id));
  if (account.provider != "slack") return core::fail(core::ErrorKind::InvalidInput, "That isn't a Slack account.");
  if (account.needs_relogin)
    return core::fail(core::ErrorKind::PermissionDenied,
                      account.display_name + " needs new tokens (Pipelines → Accounts).");
  if (!accounts.secrets) return core::fail(core::ErrorKind::Unavailable, "The system keyring isn't available.");
  auto stored = TRY(load_slack_credential(*accounts.secrets, account.id));
  // An entry written under another client id counts as missing, because it needn't hold the three
  // pasted tokens.
  if (!stored || stored->oauth.client_id != "slack-app-tokens")
    return core::fail(core::ErrorKind::NotFound, "Its Slack tokens are missing from the keyring.");
  return SlackAccount{std::move(account), std::move(*stored)};
}

}  // namespace talvick::pipelines::auth
