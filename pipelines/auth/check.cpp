#include "pipelines/auth/check.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>
#include <boost/beast/http/status.hpp>

#include "core/crypto.h"
#include "core/endpoints.h"
#include "core/json.h"
#include "core/net_address.h"
#include "core/text.h"
#include "core/unicode.h"
#include "core/url.h"
#include "pipelines/auth/answer_reading.h"
#include "pipelines/auth/credentials.h"
#include "pipelines/auth/records.h"
#include "pipelines/auth/requests.h"
#include "pipelines/auth/secret_texts.h"
#include "pipelines/auth/slack_accounts.h"

namespace talvick::pipelines::auth {

namespace asio = core::asio;

namespace {

constexpr std::uint64_t kAvatarCap = 262'144;

std::string status_text(unsigned status) {
  const auto phrase = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  return fmt::format("{} {}", status, std::string_view(phrase.data(), phrase.size()));
}

// What a check sends that is secret: the Authorization value and the credential in it and, for
// a pasted token, the paste in its parts. A server that repeats the request in its answer must
// not have them shown.
SecretTexts check_secrets(std::string_view authorization, std::string_view provider = {},
                          std::string_view stored = {}) {
  SecretTexts secrets;
  secrets.add_authorization(authorization);
  if (!stored.empty()) secrets.add_paste(provider, stored);
  return secrets;
}

asio::awaitable<core::Result<Profile>> fetch_profile(core::HttpClient& http, std::string url,
                                                     std::string authorization, const Provider& provider,
                                                     bool pasted, SecretTexts secrets) {
  core::HttpRequest request;
  request.url = std::move(url);
  request.headers = provider.api_headers;
  request.headers.emplace_back("Authorization", std::move(authorization));
  request.total_limit = std::chrono::milliseconds(30'000);
  auto answer = co_await http.send(std::move(request));
  if (!answer && pasted) co_return core::fail(secrets.hide("couldn't reach the service: " + answer.error().message));
  if (!answer)
    co_return core::fail(secrets.hide(fmt::format("couldn't reach {}: {}", provider.name, answer.error().message)));
  if (pasted && (answer->status < 200 || answer->status >= 300)) {
    // Meta's Graph API answers a refused token with error code 190 under a 400.
    auto parsed = core::parse_json(answer->body);
    const core::Json body = parsed ? std::move(*parsed) : core::Json();
    const core::Json* error = body.is_object() && body.contains("error") && body["error"].is_object() ? &body["error"] : nullptr;
    const bool meta_refusal = error && error->contains("code") && (*error)["code"].is_number_integer() &&
                              (*error)["code"].get<std::int64_t>() == 190;
    const unsigned status = meta_refusal ? 401 : answer->status;
    std::string detail;
    if (error && error->contains("message") && (*error)["message"].is_string())
      detail = ": " + secrets.hide((*error)["message"].get<std::string>());
    co_return core::fail(core::Error(core::ErrorKind::PermissionDenied,
                                     fmt::format("the profile request failed (HTTP {}){}", status, detail))
                             .with_status(status));
  }
  if (pasted && provider.id == "ghcr") {
    if (auto refused = github_package_scope_check(visible_header(*answer, "x-oauth-scopes")))
      co_return core::fail(core::Error(core::ErrorKind::InvalidInput, std::move(*refused)).with_status(400));
  }
  if (answer->status < 200 || answer->status >= 300)
    co_return core::fail(
        core::Error(core::ErrorKind::PermissionDenied,
                    fmt::format("{} profile request failed (HTTP {})", provider.name, status_text(answer->status)))
            .with_status(answer->status));
  auto json = core::parse_json(answer->body);
  // A parse error can quote what it read.
  if (!json) co_return core::fail(secrets.hide_error(json.error()));
  if (pasted) co_return pasted_token_providers(provider.id, *json);
  co_return read_profile(*json);
}

}  // namespace

Profile read_profile(const core::Json& body) {
  Profile p;
  if (!body.is_object()) return p;
  const auto text = [](const core::Json& o, const char* name) -> std::optional<std::string> {
    auto it = o.find(name);
    if (it == o.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  const auto filled = [&](const core::Json& o, const char* name) -> std::optional<std::string> {
    auto t = text(o, name);
    return t && !t->empty() ? t : std::nullopt;
  };
  const auto data = body.find("data");
  const bool has_data = data != body.end() && data->is_object();
  // 1. X's users/me.
  if (has_data && data->contains("username")) {
    p.subject = filled(*data, "id").value_or("");
    if (auto handle = filled(*data, "username")) p.email = "@" + *handle;
    p.name = filled(*data, "name");
    p.picture = filled(*data, "profile_image_url");
    return p;
  }
  // 2. A JMAP session.
  if (auto user = text(body, "username"); user && body.contains("primaryAccounts")) {
    const core::Json& primary = body["primaryAccounts"];
    if (primary.is_object()) {
      p.subject = text(primary, "urn:ietf:params:jmap:mail")
                      .value_or(text(primary, "urn:ietf:params:jmap:core").value_or(""));
    }
    p.email = *user;
    p.name = *user;
    return p;
  }
  // 3. Asana's users/me.
  if (has_data && data->contains("gid")) {
    p.subject = text(*data, "gid").value_or("");
    p.email = text(*data, "email");
    p.name = text(*data, "name");
    if (auto photo = data->find("photo"); photo != data->end() && photo->is_object()) {
      p.picture = text(*photo, "image_128x128");
      if (!p.picture) p.picture = text(*photo, "image_60x60");
    }
    return p;
  }
  // 4. OpenID Connect claims.
  bool wrong = false;
  if (auto it = body.find("sub"); it != body.end()) {
    if (it->is_string()) p.subject = it->get<std::string>();
    else wrong = true;
  }
  const auto optional_text = [&](const char* name) -> std::optional<std::string> {
    auto it = body.find(name);
    if (it == body.end() || it->is_null()) return std::nullopt;
    if (it->is_string()) return it->get<std::string>();
    wrong = true;
    return std::nullopt;
  };
  p.name = optional_text("name");
  p.email = optional_text("email");
  p.picture = optional_text("picture");
  if (wrong) p = Profile{};
  if (!p.email)
    if (auto preferred = text(body, "preferred_username"); preferred && preferred->find('@') != std::string::npos)
      p.email = preferred;
  return p;
}

std::vector<std::string> comma_list_items(std::string_view text) {
  std::vector<std::string> items;
  std::size_t at = 0;
  while (at <= text.size()) {
    const auto comma = text.find(',', at);
    const auto end = comma == std::string_view::npos ? text.size() : comma;
    const std::string item(core::trim(text.substr(at, end - at)));
    if (!item.empty()) items.push_back(item);
    if (comma == std::string_view::npos) break;
    at = comma + 1;
  }
  return items;
}

std::optional<std::string> github_package_scope_check(const std::optional<std::string>& scopes) {
  if (!scopes)
    return "That's a fine-grained token, and GitHub's packages API only takes classic tokens. Make a classic "
           "token with only read:packages.";
  const auto items = comma_list_items(*scopes);
  if (std::find(items.begin(), items.end(), "read:packages") == items.end())
    return "That token can't read packages. Make a classic token with read:packages ticked.";
  std::string others;
  for (const auto& item : items) {
    if (item == "read:packages") continue;
    if (!others.empty()) others += ", ";
    others += item;
  }
  if (!others.empty())
    return fmt::format(
        "That token can do more than read packages ({}). Make a classic token with only read:packages, so "
        "Talvick can't change anything.",
        others);
  return std::nullopt;
}

Profile pasted_token_providers(std::string_view provider, const core::Json& answer) {
  const auto member = [](const core::Json& o, std::initializer_list<const char*> path) -> const core::Json* {
    const core::Json* at = &o;
    for (const char* name : path) {
      if (!at->is_object()) return nullptr;
      auto it = at->find(name);
      if (it == at->end()) return nullptr;
      at = &*it;
    }
    return at;
  };
  const auto text = [&](const core::Json& o, std::initializer_list<const char*> path) -> std::optional<std::string> {
    const core::Json* v = member(o, path);
    if (!v || !v->is_string() || v->get<std::string>().empty()) return std::nullopt;
    return v->get<std::string>();
  };
  const auto either = [](std::optional<std::string> a, std::optional<std::string> b) { return a ? a : b; };
  // Ids come as texts or whole numbers.
  const auto id = [&](const core::Json& o, const char* name) -> std::string {
    const core::Json* v = member(o, {name});
    if (!v) return {};
    if (v->is_string()) return v->get<std::string>();
    if (v->is_number_integer()) return std::to_string(v->get<std::int64_t>());
    if (v->is_number_unsigned()) return std::to_string(v->get<std::uint64_t>());
    return {};
  };
  Profile p;
  if (provider == "github" || provider == "ghcr") {
    p.subject = id(answer, "id");
    p.email = either(text(answer, {"email"}), text(answer, {"login"}));
    p.name = either(text(answer, {"name"}), text(answer, {"login"}));
    p.picture = text(answer, {"avatar_url"});
  } else if (provider == "linear") {
    const core::Json* viewer = member(answer, {"data", "viewer"});
    const core::Json& v = viewer ? *viewer : answer;
    p.subject = id(v, "id");
    p.email = text(v, {"email"});
    p.name = text(v, {"name"});
    if (auto org = text(v, {"organization", "name"}); org && p.name) *p.name += " (" + *org + ")";
    p.picture = text(v, {"avatarUrl"});
  } else if (provider == "notion") {
    p.subject = id(answer, "id");
    const auto workspace = text(answer, {"bot", "workspace_name"});
    p.email = either(text(answer, {"bot", "owner", "user", "person", "email"}), workspace);
    p.name = workspace ? std::optional<std::string>(text(answer, {"name"}).value_or("Talvick") + " (" + *workspace + ")")
                       : text(answer, {"name"});
    p.picture = text(answer, {"bot", "owner", "user", "avatar_url"});
  } else if (provider == "trello") {
    p.subject = id(answer, "id");
    p.email = either(text(answer, {"email"}), text(answer, {"username"}));
    p.name = either(text(answer, {"fullName"}), text(answer, {"username"}));
    if (auto avatar = text(answer, {"avatarUrl"})) p.picture = *avatar + "/170.png";
  } else if (provider == "todoist") {
    p.subject = id(answer, "id");
    p.email = text(answer, {"email"});
    p.name = text(answer, {"full_name"});
    p.picture = either(text(answer, {"avatar_medium"}), text(answer, {"avatar_big"}));
  } else if (provider == "whatsapp") {
    p.subject = id(answer, "id");
    p.email = text(answer, {"display_phone_number"});
    p.name = either(text(answer, {"verified_name"}), text(answer, {"display_phone_number"}));
  } else if (provider == "instagram") {
    const core::Json* first = nullptr;
    if (answer.is_object() && answer.contains("data") && answer["data"].is_array() && !answer["data"].empty())
      first = &answer["data"][0];
    const core::Json& o = first ? *first : answer;
    p.subject = id(o, "user_id");
    if (p.subject.empty()) p.subject = id(o, "id");
    std::optional<std::string> handle;
    if (auto user = text(o, {"username"})) handle = "@" + *user;
    p.email = handle;
    p.name = either(text(o, {"name"}), handle);
    p.picture = text(o, {"profile_picture_url"});
  } else {
    p = read_profile(answer);
  }
  return p;
}

asio::awaitable<core::Result<Profile>> fetch_user_profile(core::HttpClient& http, std::string token,
                                                          const Provider& provider) {
  std::string authorization = "Bearer " + token;
  auto secrets = check_secrets(authorization);
  co_return co_await fetch_profile(http, provider.user_info_url, std::move(authorization), provider, false,
                                   std::move(secrets));
}

asio::awaitable<core::Result<Profile>> fetch_pasted_token_profile(core::HttpClient& http, std::string stored,
                                                                  const Provider& provider) {
  if (!provider.token_sign_in || provider.token_sign_in->check_url.empty())
    co_return core::fail(fmt::format("{} has no address to check a token at.", provider.name));
  // Docker Hub: the pair proves itself by the sign-in token it gets; the owner is the user name.
  if (provider.id == "dockerhub") {
    auto signed_in = co_await dockerhub_sign_in(http, provider, stored);
    if (!signed_in) co_return core::fail(signed_in.error());
    Profile p;
    p.subject = core::to_lower(stored.substr(0, stored.find(':')));
    p.email = p.subject;
    p.name = p.subject;
    co_return p;
  }
  // Linear: one GraphQL query for the viewer.
  if (provider.id == "linear") {
    core::HttpRequest request;
    request.method = "POST";
    request.url = provider.token_sign_in->check_url;
    request.headers = provider.api_headers;
    request.headers.emplace_back("Authorization", pasted_token_authorization(provider.id, stored));
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = R"({"query":"query { viewer { id name email avatarUrl organization { name urlKey } } }"})";
    request.total_limit = std::chrono::milliseconds(30'000);
    auto answer = co_await http.send(std::move(request));
    if (!answer) co_return core::fail("couldn't reach Linear: " + answer.error().message);
    auto parsed = core::parse_json(answer->body);
    const core::Json body = parsed ? std::move(*parsed) : core::Json();
    const auto at = [&](const char* pointer) -> std::optional<std::string> {
      if (!body.is_object()) return std::nullopt;
      const core::Json::json_pointer p(pointer);
      if (!body.contains(p) || !body.at(p).is_string()) return std::nullopt;
      return body.at(p).get<std::string>();
    };
    if (answer->status == 401 || at("/errors/0/extensions/code") == "AUTHENTICATION_ERROR")
      co_return core::fail(core::Error(core::ErrorKind::PermissionDenied, "Linear refused the key").with_status(401));
    if (answer->status >= 200 && answer->status < 300 && at("/data/viewer/id"))
      co_return pasted_token_providers(provider.id, body);
    const auto message = at("/errors/0/message");
    const auto secrets = check_secrets(pasted_token_authorization(provider.id, stored), provider.id, stored);
    co_return core::fail(core::Error(fmt::format("Linear didn't say whose key that is (HTTP {}){}", answer->status,
                                                 message ? ": " + secrets.hide(*message) : std::string()))
                             .with_status(static_cast<int>(answer->status)));
  }
  std::string url = provider.token_sign_in->check_url;
  if (const auto key = url.find("{key}"); key != std::string::npos) {
    const auto colon = stored.find(':');
    const std::string typed = colon == std::string::npos ? std::string() : stored.substr(0, colon);
    if (colon != std::string::npos &&
        (typed.empty() || typed.find_first_not_of("0123456789") != std::string::npos))
      co_return core::fail("a Phone number ID is all digits");
    url.replace(key, 5, typed);
  }
  if (!provider.token_sign_in->check_query.empty())
    url += (url.find('?') == std::string::npos ? "?" : "&") + core::form_urlencode(provider.token_sign_in->check_query);
  std::string authorization = pasted_token_authorization(provider.id, stored);
  auto secrets = check_secrets(authorization, provider.id, stored);
  co_return co_await fetch_profile(http, std::move(url), std::move(authorization), provider, true,
                                   std::move(secrets));
}

asio::awaitable<std::optional<std::string>> fetch_avatar(core::HttpClient& http, std::string address) {
  auto url = core::parse_url(address);
  if (!url || url->scheme != "https") co_return std::nullopt;
  core::HttpRequest request;
  request.url = url->text();
  request.total_limit = std::chrono::milliseconds(10'000);
  request.size_cap = kAvatarCap;
  // The address is the service's word: nothing on this computer or the local network (a cloud
  // machine's metadata service among them) is dialled for it, in whatever form its host is
  // written, on any hop. No redirect is followed, and every hop stays https.
  request.https_only = true;
  request.max_redirects = 0;
  request.allow_peer = [](const sockaddr* address, socklen_t length) {
    return core::is_public_address_here(address, length);
  };
  auto answer = co_await http.send(std::move(request));
  if (!answer || answer->status < 200 || answer->status >= 300) co_return std::nullopt;
  auto type = answer->header("content-type");
  if (!type) co_return std::nullopt;
  std::string media(core::trim(type->substr(0, type->find(';'))));
  for (char& c : media)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  if (media != "image/png" && media != "image/gif" && media != "image/jpeg" && media != "image/webp")
    co_return std::nullopt;
  co_return "data:" + media + ";base64," + core::base64_encode(answer->body);
}

namespace {

// Slack's word on the stored tokens again; the person and the scopes taken over.
asio::awaitable<core::Result<Account>> check_slack_account(std::shared_ptr<AccountsContext> accounts,
                                                           std::string account_id, std::uint64_t now_ms) {
  auto loaded = load_slack_account(*accounts, account_id);
  if (!loaded) co_return core::fail(loaded.error());
  const SlackCredential stored = std::move(loaded->credential);
  auto provider = accounts->providers ? accounts->providers("slack") : nullptr;
  if (!provider) co_return core::fail("Unknown provider slack.");
  if (!accounts->http) co_return core::fail("couldn't reach Slack: no HTTP client");
  const std::string base =
      provider->api_bases.empty() ? core::endpoints()->slack_api + "/api/" : provider->api_bases.front();
  auto checked = co_await check_slack_tokens(*accounts->http, base, stored.app_token,
                                             stored.oauth.access_token, stored.user_token);
  if (!checked) co_return core::fail(checked.error());
  auto fresh = load_account(*accounts, account_id);
  if (!fresh) co_return core::fail(fresh.error());
  if (checked->profile.name) fresh->display_name = *checked->profile.name;
  if (checked->profile.email) fresh->email = *checked->profile.email;
  fresh->scopes = checked->scopes;
  if (checked->profile.picture) {
    std::optional<std::string> avatar = co_await fetch_avatar(*accounts->http, *checked->profile.picture);
    if (avatar) fresh->avatar = std::move(*avatar);
  }
  fresh->updated_ms = now_ms;
  if (auto saved = save_account(*accounts->store, *fresh); !saved) co_return core::fail(saved.error());
  notify_accounts_changed(*accounts);
  co_return std::move(*fresh);
}

}  // namespace

asio::awaitable<core::Result<Account>> check_account(std::shared_ptr<AccountsContext> accounts,
                                                     std::string account_id, std::uint64_t now_ms) {
  auto account = load_account(*accounts, account_id);
  if (!account) co_return core::fail(account.error());
  if (account->provider == "mail")
    co_return core::fail(core::ErrorKind::Unsupported,
                         "Checking email accounts isn't available in this build yet.");
  // A Jira token is checked by its forced renewal, which asks the site who it is (the general
  // owner lookup has no address for Jira).
  const bool renewal_only =
      is_bot_account_kind(account->client_id) || account->provider == "aws" || account->provider == "jira";
  const bool slack = !renewal_only && account->provider == "slack";
  auto token = co_await renew_account_sign_in(accounts, account_id, now_ms,
                                              renewal_only || slack ? Renewal::Forced : Renewal::IfDue);
  if (!token) co_return core::fail(token.error());
  if (slack) {
    auto checked = co_await check_slack_account(accounts, account_id, now_ms);
    co_return checked;
  }
  auto fresh = load_account(*accounts, account_id);
  if (!fresh) co_return core::fail(fresh.error());
  if (renewal_only) co_return std::move(*fresh);

  auto provider = accounts->providers ? accounts->providers(fresh->provider) : nullptr;
  if (!provider) co_return core::fail(fmt::format("Unknown provider {}.", fresh->provider));
  if (!accounts->http) co_return core::fail(fmt::format("couldn't reach {}: no HTTP client", provider->name));
  // The waits stand alone: g++ 12 miscompiles a co_await inside a condition or a choice.
  const bool pasted = fresh->client_id == "personal-access-token" && provider->token_sign_in;
  core::Result<Profile> profile = core::fail("no profile");
  if (pasted) {
    profile = co_await fetch_pasted_token_profile(*accounts->http, *token, *provider);
  } else {
    profile = co_await fetch_user_profile(*accounts->http, *token, *provider);
  }
  if (!profile) co_return core::fail(profile.error());
  if (!profile->subject.empty() && profile->subject != fresh->subject)
    co_return core::fail("The provider returned a different account.");
  if (profile->email) fresh->email = *profile->email;
  if (profile->name && !core::trim(*profile->name).empty()) fresh->display_name = *profile->name;
  if (profile->picture) {
    std::optional<std::string> avatar = co_await fetch_avatar(*accounts->http, *profile->picture);
    if (avatar) fresh->avatar = std::move(*avatar);
  }
  fresh->updated_ms = now_ms;
  if (auto saved = save_account(*accounts->store, *fresh); !saved) co_return core::fail(saved.error());
  notify_accounts_changed(*accounts);
  co_return std::move(*fresh);
}

}  // namespace talvick::pipelines::auth
