/*
 * Reads account records from the keychain into typed credentials, writes the Jira one back, and
 * builds the addresses and Authorization values that requests need. The loaders parse each stored
 * text twice, once as a plain object for the record's own members and once for the OAuth members,
 * and both must succeed. For Jira, jira_api_base gives the base that read_jira_myself extends and
 * sends through jira_get, while jira_address_allowed tells whether an address belongs to the site.
 * A keychain error is passed on as an error, whereas a missing or malformed record comes back as
 * an empty optional.
 */
#include "pipelines/auth/records.h"

#include "core/crypto.h"
#include "core/endpoints.h"
#include "core/json.h"
#include "pipelines/auth/answer_reading.h"
#include "pipelines/auth/providers.h"
#include "pipelines/auth/refusals.h"

#include <fmt/format.h>
#include "pipelines/auth/credentials.h"

namespace talvick::pipelines::auth {

namespace {

// The object of a stored record (duplicates refused); none when it isn't one.
std::optional<core::Json> record_object(std::string_view text) {
  auto json = core::parse_json(text, core::JsonReadOptions{.duplicates = core::DuplicateMembers::Refused});
  if (!json || !json->is_object()) return std::nullopt;
  return std::move(*json);
}

// A text member, "" when absent; false when present with another type.
bool read_text(const core::Json& object, std::string_view name, std::string& out) {
  // An absent member leaves `out` as it was, so the "" comes from the caller's freshly made
  // struct. A member that is present as null is not a string and counts as a wrong type.
  auto it = object.find(name);
  if (it == object.end()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

core::Result<std::optional<std::string>> stored_entry(platform::SecretStore& secrets,
                                                      std::string_view account_id) {
  return secrets.get(account_secret_entry(account_id));
}

}  // namespace

// Callers get three outcomes: an error when the keychain fails, an empty optional when there is no
// usable bot record, and the credential otherwise.
core::Result<std::optional<BotCredential>> load_bot_credential(platform::SecretStore& secrets,
                                                               std::string_view account_id) {
  auto stored = TRY(stored_entry(secrets, account_id));
  if (!stored) return std::optional<BotCredential>();
  auto object = record_object(*stored);
  auto oauth = core::parse_oauth_credential_json(*stored);
  // The kind is told by the OAuth client id, so it has to be checked before `oauth` is moved into
  // the result.
  if (!object || !oauth || !is_bot_account_kind(oauth->client_id)) return std::optional<BotCredential>();
  BotCredential bot;
  bot.oauth = std::move(*oauth);
  // One member of the wrong type rejects the whole record, so a half-filled credential is not
  // returned. Absent members are accepted and stay empty.
  if (!read_text(*object, "botId", bot.bot_id) || !read_text(*object, "username", bot.username) ||
      !read_text(*object, "appId", bot.app_id) || !read_text(*object, "ownerId", bot.owner_id) ||
      !read_text(*object, "meChat", bot.me_chat) || !read_text(*object, "meName", bot.me_name) ||
      !read_text(*object, "webhookUrl", bot.webhook_url))
    return std::optional<BotCredential>();
  return std::optional<BotCredential>(std::move(bot));
}

// There is no kind check here, unlike the bot loader: a record holding just the OAuth members
// loads with app_token, user_token and the other strings empty.
core::Result<std::optional<SlackCredential>> load_slack_credential(platform::SecretStore& secrets,
                                                                   std::string_view account_id) {
  auto stored = TRY(stored_entry(secrets, account_id));
  if (!stored) return std::optional<SlackCredential>();
  auto object = record_object(*stored);
  auto oauth = core::parse_oauth_credential_json(*stored);
  if (!object || !oauth) return std::optional<SlackCredential>();
  SlackCredential slack;
  slack.oauth = std::move(*oauth);
  if (!read_text(*object, "appToken", slack.app_token) ||
      !read_text(*object, "userToken", slack.user_token) ||
      !read_text(*object, "teamId", slack.team_id) || !read_text(*object, "team", slack.team) ||
      !read_text(*object, "userId", slack.user_id) ||
      !read_text(*object, "botUserId", slack.bot_user_id) || !read_text(*object, "botId", slack.bot_id))
    return std::optional<SlackCredential>();
  return std::optional<SlackCredential>(std::move(slack));
}

core::Result<std::optional<JiraCredential>> load_jira_credential(platform::SecretStore& secrets,
                                                                 std::string_view account_id) {
  auto stored = TRY(stored_entry(secrets, account_id));
  if (!stored) return std::optional<JiraCredential>();
  return jira_credential_of(*stored);
}

std::optional<JiraCredential> jira_credential_of(std::string_view stored) {
  auto object = record_object(stored);
  auto oauth = core::parse_oauth_credential_json(stored);
  if (!object || !oauth) return std::optional<JiraCredential>();
  auto host = object->find("host");
  auto cloud = object->find("cloudId");
  auto gateway = object->find("gateway");
  // Unlike the bot and Slack members, these three are required, because no address can be built
  // without them. "gateway" must be a JSON boolean; the string "true" is refused.
  if (host == object->end() || !host->is_string() || cloud == object->end() || !cloud->is_string() ||
      gateway == object->end() || !gateway->is_boolean())
    return std::optional<JiraCredential>();
  JiraCredential jira;
  jira.oauth = std::move(*oauth);
  jira.site = JiraSite{host->get<std::string>(), cloud->get<std::string>(), gateway->get<bool>()};
  return std::optional<JiraCredential>(std::move(jira));
}

// With the gateway flag set and cloud id "abc", the path is "/ex/jira/abc/"; otherwise the base is
// the site's host alone. Callers append a relative path such as "rest/api/3/myself" directly, so
// the final "/" has to stay.
std::string jira_api_base(const JiraSite& site) {
  if (site.gateway) return core::endpoints()->atlassian_api + "/ex/jira/" + site.cloud_id + "/";
  return "https://" + site.host + "/";
}

bool jira_address_allowed(const JiraSite& site, const core::Url& address) {
  // The missing-host test belongs here because the next step dereferences address.host.
  if (address.scheme != "https" || address.port || !address.username.empty() ||
      !address.password.empty() || !address.host)
    return false;
  if (*address.host == site.host) return true;
  // Neither this check nor the host check above looks at site.gateway, so both forms are accepted
  // for a site. The "/" after the cloud id matters: with id "abc", a path under "/ex/jira/abcd/"
  // must not match.
  auto gateway = core::parse_url(core::endpoints()->atlassian_api);
  return gateway && gateway->host == address.host && gateway->port == address.port &&
         address.path.starts_with("/ex/jira/" + site.cloud_id + "/");
}

std::string write_jira_credential(const JiraCredential& jira) {
  core::OrderedJson object = core::OrderedJson::object();
  // The member names written here and below must stay those jira_credential_of looks for, or the
  // account loads as having no Jira record.
  core::write_oauth_credential_fields(jira.oauth, object);
  object["host"] = jira.site.host;
  object["cloudId"] = jira.site.cloud_id;
  object["gateway"] = jira.site.gateway;
  return object.dump();
}

// `http` is held by reference across the await, so the client must outlive the returned coroutine.
// The strings are taken by value and live in the coroutine itself.
core::asio::awaitable<std::expected<JiraAnswer, std::string>> jira_get(core::HttpClient& http,
                                                                      std::string address,
                                                                      std::optional<std::string> authorization) {
  core::HttpRequest request;
  request.url = std::move(address);
  request.headers = {{"Accept", "application/json"}, {"User-Agent", product_user_agent()}};
  if (authorization) request.headers.emplace_back("Authorization", std::move(*authorization));
  request.total_limit = std::chrono::milliseconds(30'000);
  auto answer = co_await http.send(std::move(request));
  // An error means that no answer came. An HTTP failure such as 401 is still returned as a
  // JiraAnswer, and the caller judges its status.
  if (!answer) co_return std::unexpected("Couldn't reach Jira: " + answer.error().message);
  // A braced list is evaluated left to right, so the status and header are read before the body is
  // moved out.
  co_return JiraAnswer{static_cast<std::uint16_t>(answer->status), visible_header(*answer, "x-seraph-loginreason"),
                       std::move(answer->body)};
}

core::asio::awaitable<std::expected<JiraMyself, JiraFailure>> read_jira_myself(core::HttpClient& http,
                                                                            std::string base,
                                                                            std::string secret) {
  using Fail = std::unexpected<JiraFailure>;
  // `base` must end in "/", as jira_api_base makes it, and `secret` is the e-mail, ":" and the API
  // token, which is the form Basic authorization encodes.
  auto answer = co_await jira_get(http, base + "rest/api/3/myself", "Basic " + core::base64_encode(secret));
  // Status 0 marks a failure in which Jira gave no answer at all.
  if (!answer) co_return Fail(JiraFailure{std::move(answer.error()), 0, std::nullopt});
  const std::uint16_t status = answer->status;
  const std::optional<std::string> reason = answer->login_reason;
  auto parsed = core::parse_json(answer->body);
  // A body that isn't JSON becomes a default value instead of an early return, so the status still
  // decides what is reported.
  const core::Json body = parsed ? std::move(*parsed) : core::Json();
  // An empty string counts as missing, so an empty accountId is a failure and an empty e-mail or
  // display name becomes none.
  const auto text = [&](const core::Json& o, const char* name) -> std::optional<std::string> {
    if (!o.is_object() || !o.contains(name) || !o[name].is_string() || o[name].get<std::string>().empty())
      return std::nullopt;
    return o[name].get<std::string>();
  };
  if (status == 200) {
    auto id = text(body, "accountId");
    // This failure carries status 200, so a caller can't read a 200 in JiraFailure as success.
    if (!id) co_return Fail(JiraFailure{"Jira didn't say who this is.", 200, reason});
    JiraMyself me{*id, text(body, "emailAddress"), text(body, "displayName"), std::nullopt};
    if (body.contains("avatarUrls") && body["avatarUrls"].is_object() && body["avatarUrls"].contains("48x48") &&
        body["avatarUrls"]["48x48"].is_string())
      me.avatar = body["avatarUrls"]["48x48"].get<std::string>();
    co_return me;
  }
  // Checked before the general message, and reported as 403 whatever status the answer had.
  if (is_jira_scope_mismatch(body)) co_return Fail(JiraFailure{std::string(kJiraScopeMismatch), 403, reason});
  // The first entry of errorMessages wins, and "message" is used when that list is absent, empty
  // or doesn't start with a string. Status 401 with ["No access"] ends in "(HTTP 401): No
  // access."; with neither member the text ends in "(HTTP 401).".
  std::string detail;
  if (body.is_object() && body.contains("errorMessages") && body["errorMessages"].is_array() &&
      !body["errorMessages"].empty() && body["errorMessages"][0].is_string()) {
    detail = ": " + body["errorMessages"][0].get<std::string>();
  } else if (body.is_object() && body.contains("message") && body["message"].is_string()) {
    detail = ": " + body["message"].get<std::string>();
  }
  co_return Fail(JiraFailure{fmt::format("Jira didn't say who this is (HTTP {}){}.", status, detail), status, reason});
}

std::string pasted_token_authorization(std::string_view provider, std::string_view stored) {
  // The split is at the first colon, so "k:t:u" gives key "k" and token "t:u". Without a colon the
  // key is empty and the token is the whole text.
  const auto colon = stored.find(':');
  const bool split = colon != std::string_view::npos;
  const std::string_view key = split ? stored.substr(0, colon) : std::string_view();
  const std::string_view token = split ? stored.substr(colon + 1) : stored;
  // Jira takes the whole stored text, colon included, because Basic encodes the e-mail and token
  // together.
  if (provider == "jira") return "Basic " + core::base64_encode(stored);
  // The part before the colon is not sent; "123:abc" gives "Bearer abc".
  if (provider == "whatsapp") return "Bearer " + std::string(token);
  if (provider == "trello") {
    // Without a key there is no consumer key to name, so the text goes out as a bearer token. With
    // "k:t" the header names "k" as the consumer key and "t" as the token.
    if (!split) return "Bearer " + std::string(stored);
    return "OAuth oauth_consumer_key=\"" + std::string(key) + "\", oauth_token=\"" + std::string(token) + "\"";
  }
  // Linear gets the stored text with no scheme word before it.
  if (provider == "linear") return std::string(stored);
  // The fallback sends the text unsplit, so a token that contains a colon stays whole: "a:b" gives
  // "Bearer a:b".
  return "Bearer " + std::string(stored);
}

std::vector<engine::MultipartPart> replace_multipart_part(std::vector<engine::MultipartPart> parts,
                                                          std::string_view name,
                                                          std::string_view text) {
  // There is no stop at the first match, since a form may repeat a name. Just the bytes change; a
  // part's other fields and the order stay, and with no match the list comes back as it was given.
  for (auto& part : parts)
    if (part.name == name) part.bytes = std::string(text);
  return parts;
}

}  // namespace talvick::pipelines::auth
