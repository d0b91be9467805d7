/*
 * Signs Talvick in to remote MCP servers with OAuth and keeps the resulting tokens fresh. A
 * sign-in probes the server, follows its metadata to a sign-in server, obtains a client ID, sends
 * the browser out with PKCE and waits on a loopback port for the code, which it trades for tokens.
 * The outcome goes into the secret store as one JSON text under the server's entry. Later calls
 * for a token read that text back, renew the token when it is close to expiry and write the
 * renewed text over the old one. Each address a server supplies passes the same URL check before
 * it is requested or opened.
 */
#include "pipelines/mcp/signin.h"

#include <fmt/format.h>

#include "core/crypto.h"
#include "core/json.h"
#include "core/oauth_loopback.h"
#include "core/random.h"
#include "core/text.h"
#include "core/time.h"

namespace talvick::pipelines::mcp {

namespace {

std::string strip_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// Tab passes along with 0x20 to 0x7E; other control bytes, DEL and anything from 0x80 up fail.
// Reading each byte as unsigned keeps the upper half above 0x7E instead of negative. Empty text
// passes.
bool visible_ascii(std::string_view text) {
  for (unsigned char c : text)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

// The pointer aims into object, so it is good while that object lives unmoved. A non-object gives
// nullptr just as a missing name does, which lets callers chain lookups on unchecked JSON. A
// member holding JSON null still gives a non-null pointer, so callers test the type as well.
const Json* member(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> text_member(const Json& object, std::string_view name) {
  const Json* m = member(object, name);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

// Touches A to Z alone, so the result doesn't depend on the process locale.
std::string ascii_lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

McpFailure not_retryable(std::string message) { return McpFailure{std::move(message), false, false}; }

}  // namespace

bool is_signin_loopback_host(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

// Reads name=value pairs until one doesn't fit and returns what it has so far. For Bearer scope="a
// b", error=x the result is scope → "a b" and error → "x". Names are lowercased, so lookups must
// use lowercase, and a repeated name keeps its last value.
std::map<std::string, std::string> parse_bearer_challenge(std::string_view value) {
  std::map<std::string, std::string> out;
  std::string_view rest = core::trim(value);
  if (rest.starts_with("Bearer") || rest.starts_with("bearer")) rest.remove_prefix(6);
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  for (;;) {
    while (!rest.empty() && (is_space(rest.front()) || rest.front() == ',')) rest.remove_prefix(1);
    // The nearer of = and , decides. A comma first, or neither, means the next item has no value,
    // and parsing ends there.
    const auto stop = rest.find_first_of("=,");
    if (stop == std::string_view::npos || rest[stop] != '=') break;
    std::string name = std::string(core::trim(rest.substr(0, stop)));
    if (name.empty()) break;
    rest.remove_prefix(stop + 1);
    std::string text;
    if (!rest.empty() && rest.front() == '"') {
      rest.remove_prefix(1);
      std::size_t i = 0;
      for (; i < rest.size() && rest[i] != '"'; ++i) {
        // A backslash drops out and the character after it is taken literally, so \" doesn't end
        // the value. A backslash at the very end of the input has nothing to escape and is kept.
        if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
        text.push_back(rest[i]);
      }
      // At the closing quote i is its index, so i + 1 also drops the quote. If the quote never
      // closes, i equals the size and min keeps remove_prefix within bounds.
      rest.remove_prefix(std::min(rest.size(), i + 1));
      // Anything up to the next comma after the closing quote is not part of the value.
      const auto comma = rest.find(',');
      rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma);
    } else {
      const auto comma = rest.find(',');
      text = std::string(rest.substr(0, comma));
      rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma);
    }
    out[ascii_lower(name)] = std::string(core::trim(text));
  }
  return out;
}

std::string comparable_url(std::string_view text) {
  auto parsed = core::parse_url(text);
  std::string out = parsed ? parsed->text() : std::string(text);
  if (auto hash = out.find('#'); hash != std::string::npos) out.erase(hash);
  return strip_trailing_slashes(std::move(out));
}

std::vector<std::string> well_known_urls(const core::Url& url, std::string_view suffix) {
  std::string origin = url.scheme + "://" + url.host.value_or("");
  if (url.port) origin += ":" + std::to_string(*url.port);
  const std::string path = strip_trailing_slashes(url.path);
  std::vector<std::string> out;
  const std::string base = origin + "/.well-known/" + std::string(suffix);
  if (!path.empty()) out.push_back(base + path);
  out.push_back(base);
  return out;
}

Sentence<core::Url> check_mcp_signin_url(std::string_view text, bool local_allowed) {
  auto parsed = core::parse_url(text);
  if (!parsed) return std::unexpected(fmt::format("“{}” isn't an address.", text));
  const bool loopback = parsed->host && is_signin_loopback_host(*parsed->host);
  const bool ok = (parsed->scheme == "https" && (!loopback || local_allowed)) ||
                  (parsed->scheme == "http" && loopback && local_allowed);
  // Credentials in an address would travel to whoever it names.
  if (!ok || !parsed->username.empty() || !parsed->password.empty())
    return std::unexpected(
        fmt::format("The server pointed Talvick at “{}”, which isn't a safe https address.", text));
  return *parsed;
}

// Gives the parsed body of a 2xx answer, or a sentence naming the address and what went wrong. The
// "couldn't reach <url>: " opening is matched by discover_mcp_sign_in, which cuts it off again, so
// the two wordings must change together.
asio::awaitable<Sentence<Json>> fetch_metadata(McpHttp& client, std::string url) {
  core::HttpRequest request;
  // Copied, not moved, because the messages further down still name url after the request has been
  // handed over.
  request.url = url;
  request.headers = {{"Accept", "application/json"}};
  request.total_limit = kMetadataLimit;
  request.size_cap = kMetadataCap;
  // An oversized body arrives cut short instead of failing the request, so the truncated check
  // below must come before parsing; otherwise half a document would be reported as not being JSON.
  request.over_cap = core::OverCap::Cut;
  auto answer = co_await client.send(std::move(request));
  if (!answer) co_return std::unexpected(fmt::format("couldn't reach {}: {}", url, answer.error().message));
  if (answer->status < 200 || answer->status > 299)
    co_return std::unexpected(fmt::format("{} answered HTTP {}", url, answer->status));
  if (answer->truncated || answer->body.size() > kMetadataCap)
    co_return std::unexpected(fmt::format("{} is too big to be metadata", url));
  auto value = core::parse_json(answer->body);
  if (!value) co_return std::unexpected(fmt::format("{} isn't JSON", url));
  co_return std::move(*value);
}

// Goes from the server's address to all a sign-in needs: probe, protected-resource metadata, the
// issuer it names, then that issuer's own metadata. Nothing is stored here, and the first step
// that can't be satisfied ends the search with a sentence for the user.
asio::awaitable<Sentence<SignInTarget>> discover_mcp_sign_in(std::shared_ptr<core::HttpClient> http,
                                                             std::string url) {
  auto checked = check_mcp_signin_url(url, true);
  if (!checked) co_return std::unexpected(checked.error());
  const bool local = checked->host && is_signin_loopback_host(*checked->host);
  McpHttp client = local ? plain_http_client(http) : public_http_client(http, true);

  // The probe: a server that wants a sign-in answers 401 with its challenge.
  Json meta = Json::object();
  meta["io.modelcontextprotocol/protocolVersion"] = kProbeVersion;
  meta["io.modelcontextprotocol/clientInfo"] = Json{{"name", "Talvick"}, {"version", kAppVersion}};
  meta["io.modelcontextprotocol/clientCapabilities"] = Json::object();
  Json probe{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "server/discover"}, {"params", {{"_meta", meta}}}};
  core::HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Accept", "application/json, text/event-stream"},
                     {"MCP-Protocol-Version", std::string(kProbeVersion)},
                     {"Mcp-Method", "server/discover"},
                     {"Content-Type", "application/json"}};
  request.body = probe.dump();  // nlohmann's json keeps its members in name order
  request.total_limit = kMetadataLimit;
  request.on_head = [](const core::HttpResponse&) { return false; };  // the body is never read
  auto answer = co_await client.send(std::move(request));
  if (!answer) co_return std::unexpected("couldn't reach the server: " + answer.error().message);
  // Any other status doesn't end the search: the metadata addresses are still tried, and asked
  // just picks the wording if none of them answers.
  const bool asked = answer->status == 401;
  // Stays empty without a 401, without the header, or when the header holds bytes outside visible
  // ASCII. The later lookups then miss and fall back to the well-known addresses and to
  // scopes_supported.
  std::map<std::string, std::string> challenge;
  if (asked)
    if (auto h = answer->header("www-authenticate"); h && visible_ascii(*h))
      challenge = parse_bearer_challenge(*h);

  // This form of the address is also what the browser request, the code exchange and later
  // refreshes send as resource, so it is settled once here.
  const std::string resource = comparable_url(url);
  std::vector<std::string> candidates;
  // An address named in the challenge is the sole candidate; the well-known ones aren't tried
  // after it, even if it fails.
  if (auto it = challenge.find("resource_metadata"); it != challenge.end()) {
    auto address = check_mcp_signin_url(it->second, local);
    if (!address) co_return std::unexpected(address.error());
    candidates.push_back(address->text());
  } else {
    auto address = check_mcp_signin_url(url, local);
    if (!address) co_return std::unexpected(address.error());
    candidates = well_known_urls(*address, "oauth-protected-resource");
  }
  std::optional<Json> protected_meta;
  std::optional<std::string> refused;  // an address the client wouldn't dial, and why
  for (const auto& c : candidates) {
    // fetch_metadata takes over the string it is given, while c is still needed for the messages
    // below.
    std::string address = c;
    auto got = co_await fetch_metadata(client, std::move(address));
    if (got) {
      protected_meta = std::move(*got);
      break;
    }
    // Keeps the first refusal, but goes on: a later candidate that answers makes it irrelevant.
    if (!refused && got.error().find(kLocalNetworkRefusal) != std::string::npos) {
      // fetch_metadata's error already opens with the address, and the sentence built here names
      // it too, so that opening is cut to avoid saying it twice.
      const std::string unreached = "couldn't reach " + c + ": ";
      const std::string& why = got.error();
      refused = fmt::format("Talvick won't read the server's sign-in settings at {}: {}.", c,
                            why.starts_with(unreached) ? why.substr(unreached.size()) : why);
    }
  }
  // A sign-in server the rules keep Talvick from is named, with the reason, rather than missed.
  if (!protected_meta && refused) co_return std::unexpected(*refused);
  if (!protected_meta)
    co_return std::unexpected(
        asked ? "The server asked for a sign-in but didn't say where. Add a token instead."
              : "This server didn't ask for a sign-in. If it needs a key, add it as a token instead.");
  if (auto r = text_member(*protected_meta, "resource")) {
    const std::string theirs = comparable_url(*r);
    if (!resource.starts_with(theirs))
      co_return std::unexpected(
          "The server's sign-in settings are for a different address; Talvick won't use them.");
  }
  const Json* servers = member(*protected_meta, "authorization_servers");
  if (!servers || !servers->is_array() || servers->empty() || !(*servers)[0].is_string())
    co_return std::unexpected("The server didn't name its sign-in server.");
  // Of several listed servers the first is used. The text is kept exactly as given, since it is
  // compared with the issuer in the metadata and stored; the parsed form serves for building
  // addresses.
  const std::string issuer = (*servers)[0].get<std::string>();
  auto issuer_url = check_mcp_signin_url(issuer, local);
  if (!issuer_url) co_return std::unexpected(issuer_url.error());

  // For an issuer with a path, the host's own addresses (at its origin) are a last resort: they
  // may well describe another sign-in server on the same host, and that is no reason to stop
  // before the issuer's own OpenID address has been asked.
  // For an issuer with a path, the host's own addresses (at its origin) may well describe another
  // sign-in server on the same host: that is no reason to stop before the issuer's own OpenID
  // address has been asked, so such an answer only moves on.
  struct Candidate {
    std::string address;
    bool host_wide;  // the host's own address, not the issuer's
  };
  std::vector<Candidate> as_candidates;
  for (std::string_view suffix : {"oauth-authorization-server", "openid-configuration"}) {
    auto list = well_known_urls(*issuer_url, suffix);
    for (std::size_t i = 0; i < list.size(); ++i)
      as_candidates.push_back({std::move(list[i]), list.size() > 1 && i + 1 == list.size()});
  }
  as_candidates.push_back({strip_trailing_slashes(issuer) + "/.well-known/openid-configuration", false});
  // Trailing slashes are ignored on both sides. Metadata with no issuer, or one that isn't a
  // string, doesn't match.
  const auto same_issuer = [&](const Json& m) {
    auto theirs = text_member(m, "issuer");
    return theirs && strip_trailing_slashes(*theirs) == strip_trailing_slashes(issuer);
  };
  std::optional<Json> metadata;
  std::string from, last_error;
  for (const auto& c : as_candidates) {
    std::string address = c.address;
    auto got = co_await fetch_metadata(client, std::move(address));
    if (!got) {
      last_error = got.error();
      continue;
    }
    // A mismatch means different things by address. From the host's own address it moves on to the
    // next candidate; from one of the issuer's own addresses it is taken, ends the loop and is
    // refused by the check after it.
    if (c.host_wide && !same_issuer(*got)) {
      last_error = fmt::format("{} names a different issuer", c.address);
      continue;
    }
    metadata = std::move(*got);
    from = c.address;
    break;
  }
  if (!metadata)
    co_return std::unexpected(
        fmt::format("Talvick couldn't read the sign-in server's settings ({}).", last_error));
  if (!same_issuer(*metadata))
    co_return std::unexpected(fmt::format("{} names a different issuer; Talvick won't use it.", from));
  auto authorize = check_mcp_signin_url(text_member(*metadata, "authorization_endpoint").value_or(""), local);
  if (!authorize) co_return std::unexpected(authorize.error());
  auto token = check_mcp_signin_url(text_member(*metadata, "token_endpoint").value_or(""), local);
  if (!token) co_return std::unexpected(token.error());
  // A missing or malformed list counts as no support, because mcp_oauth_sign_in sends an S256
  // challenge and has no weaker method to fall back on.
  bool s256 = false;
  if (const Json* methods = member(*metadata, "code_challenge_methods_supported"); methods && methods->is_array())
    for (const auto& m : *methods)
      if (m.is_string() && m.get<std::string>() == "S256") s256 = true;
  if (!s256)
    co_return std::unexpected("The sign-in server doesn't support PKCE (S256), which MCP requires.");

  // The scope in the challenge wins, as it speaks for this very request. Otherwise the listed
  // scopes are joined with spaces: ["read", "write"] becomes "read write", and entries that aren't
  // strings are passed over.
  std::optional<std::string> scope;
  if (auto it = challenge.find("scope"); it != challenge.end()) {
    scope = it->second;
  } else if (const Json* supported = member(*protected_meta, "scopes_supported");
             supported && supported->is_array()) {
    std::string joined;
    for (const auto& s : *supported) {
      if (!s.is_string()) continue;
      if (!joined.empty()) joined += ' ';
      joined += s.get<std::string>();
    }
    scope = std::move(joined);
  }
  // An empty list or a blank challenge value would otherwise put an empty scope parameter into the
  // browser address.
  if (scope && core::trim(*scope).empty()) scope.reset();

  co_return SignInTarget{local,      std::move(client), resource, std::move(scope), issuer,
                         *metadata,  *authorize,        token->text()};
}

namespace {

// False both when the method isn't listed and when there is no list. Callers that need to tell
// those apart look at the member themselves.
bool offers(const Json& metadata, std::string_view method) {
  const Json* list = member(metadata, "token_endpoint_auth_methods_supported");
  if (!list || !list->is_array()) return false;
  for (const auto& m : *list)
    if (m.is_string() && m.get<std::string>() == method) return true;
  return false;
}

bool secret_method(std::string_view method) {
  return method == "client_secret_basic" || method == "client_secret_post";
}

// What the registration asks for: a public client, unless the sign-in server lists its
// methods without "none"; then the first secret method it lists that Talvick speaks.
std::string registration_method(const Json& metadata) {
  const Json* list = member(metadata, "token_endpoint_auth_methods_supported");
  if (!list || !list->is_array() || offers(metadata, "none")) return "none";
  // The server's order decides: ["client_secret_post", "client_secret_basic"] gives
  // client_secret_post. A list with neither, such as ["private_key_jwt"], falls through to "none".
  for (const auto& m : *list)
    if (m.is_string() && secret_method(m.get<std::string>())) return m.get<std::string>();
  return "none";
}

}  // namespace

// Picks how the client proves itself at the token endpoint. Without a secret there is nothing to
// prove. Next comes the method the registration answer named, if add_client_auth can handle it,
// then the metadata: client_secret_post if it is listed and basic isn't, otherwise basic, also
// when no list exists. registration is null when the user supplied the client ID.
std::string token_auth_method(const std::string& secret, const Json* registration, const Json& metadata) {
  if (secret.empty()) return "none";
  if (registration)
    if (auto named = text_member(*registration, "token_endpoint_auth_method");
        named && (secret_method(*named) || *named == "none"))
      return *named;
  if (!offers(metadata, "client_secret_basic") && offers(metadata, "client_secret_post"))
    return "client_secret_post";
  return "client_secret_basic";
}

// The proof ends up in one of two places: client_secret_post adds to form, client_secret_basic
// returns a header, and any other method does neither. Callers must therefore send both, and call
// this before moving form away. client_id isn't added here; callers put it in the form themselves.
core::HttpHeaders add_client_auth(const ClientAuth& client, core::FormPairs& form) {
  if (client.method == "client_secret_post") {
    form.emplace_back("client_secret", client.secret);
    return {};
  }
  if (client.method != "client_secret_basic") return {};
  // RFC 6749 2.3.1: each part form-encoded before the two are joined.
  const std::string pair = core::form_urlencode_component(client.client_id) + ":" +
                           core::form_urlencode_component(client.secret);
  return {{"Authorization", "Basic " + core::base64_encode(pair)}};
}

// The names written here are the ones parse_stored_sign_in asks for, so a renamed field makes
// existing sign-ins unreadable and users have to sign in again.
std::string stored_sign_in_text(const StoredSignIn& s) {
  core::OrderedJson object = core::OrderedJson::object();
  object["issuer"] = s.issuer;
  object["tokenEndpoint"] = s.token_endpoint;
  object["clientId"] = s.client_id;
  object["resource"] = s.resource;
  core::OrderedJson credential = core::OrderedJson::object();
  core::write_oauth_credential_fields(s.credential, credential);
  object["credential"] = std::move(credential);
  // Secret and method go in together or not at all; the reader rejects a secret that has no usable
  // method beside it.
  if (!s.client_secret.empty()) {
    object["clientSecret"] = s.client_secret;
    object["tokenEndpointAuthMethod"] = s.auth_method;
  }
  return compact_json(object);
}

// All or nothing: a missing or mistyped field gives nullopt, which mcp_oauth_token treats like
// having no sign-in. A missing secret is fine, as public clients have none.
std::optional<StoredSignIn> parse_stored_sign_in(std::string_view text) {
  auto value = core::parse_json(text);
  if (!value || !value->is_object()) return std::nullopt;
  StoredSignIn s;
  for (auto [name, field] : {std::pair{"issuer", &s.issuer}, std::pair{"tokenEndpoint", &s.token_endpoint},
                             std::pair{"clientId", &s.client_id}, std::pair{"resource", &s.resource}}) {
    auto got = text_member(*value, name);
    if (!got) return std::nullopt;
    *field = std::move(*got);
  }
  const Json* credential = member(*value, "credential");
  if (!credential || !credential->is_object()) return std::nullopt;
  // The credential parser takes text, so the nested object is written out again for it.
  auto parsed = core::parse_oauth_credential_json(credential->dump());
  if (!parsed) return std::nullopt;
  s.credential = std::move(*parsed);
  if (auto secret = text_member(*value, "clientSecret"); secret && !secret->empty()) {
    auto method = text_member(*value, "tokenEndpointAuthMethod");
    if (!method || !secret_method(*method)) return std::nullopt;
    s.client_secret = std::move(*secret);
    s.auth_method = std::move(*method);
  }
  return s;
}

// Returns the stored access token while it has more than kRenewMarginMs left, and otherwise
// refreshes it first. No stored sign-in, no refresh token and a refused refresh all end in a
// message to sign in; other refresh failures are reported with the first failure flag set.
asio::awaitable<McpResult<std::string>> mcp_oauth_token(McpManager& manager, const Server& server) {
  const std::string entry = oauth_entry(server.id);
  auto text = manager.secrets().get(entry);
  std::optional<StoredSignIn> stored;
  // A failed read, an absent entry and text that doesn't parse all leave stored empty and get the
  // same message.
  if (text && *text) stored = parse_stored_sign_in(**text);
  if (!stored)
    co_return std::unexpected(
        not_retryable(server.name + " wants you to sign in. Open Accounts → MCP servers."));
  const std::uint64_t now = manager.now_ms();
  if (stored->credential.expires_at_ms > now + kRenewMarginMs) co_return stored->credential.access_token;
  // Records the ended sign-in as the server's last error as well as returning the failure, so both
  // ways of ending leave the same trace.
  const auto ended = [&]() {
    manager.set_last_error(server.id, McpLastError{server.name + "'s sign-in ended.", true});
    return std::unexpected(not_retryable(server.name + "'s sign-in ended. Sign in again in Accounts."));
  };
  if (!stored->credential.refresh_token) co_return ended();
  // A plain http endpoint can have been stored for a local server alone, since
  // check_mcp_signin_url accepts http just for loopback hosts.
  McpHttp client = stored->token_endpoint.starts_with("http://")
                       ? plain_http_client(manager.http())
                       : public_http_client(manager.http(), true);
  core::FormPairs form = {{"grant_type", "refresh_token"},
                          {"refresh_token", *stored->credential.refresh_token},
                          {"client_id", stored->client_id},
                          {"resource", stored->resource}};
  auto proof = add_client_auth({stored->client_id, stored->client_secret, stored->auth_method}, form);
  std::string endpoint = stored->token_endpoint;
  auto answer = co_await client.token_request(std::move(endpoint), std::move(form), std::move(proof));
  if (!answer) {
    // invalid_grant means the refresh token is spent or revoked, so the entry is removed and the
    // next call asks for a sign-in at once. Any other error, such as a dropped connection, leaves
    // it in place for another try.
    if (answer.error().code && *answer.error().code == "invalid_grant") {
      (void)manager.secrets().remove(entry);
      co_return ended();
    }
    co_return std::unexpected(McpFailure{
        fmt::format("Couldn't refresh {}'s sign-in: {}", server.name, core::format_oauth_error(answer.error())),
        true, false});
  }
  // The old credential is passed along with the answer, since a refresh response may leave out the
  // refresh token when the old one stays in use.
  stored->credential =
      core::credential_from_token_response(*answer, stored->client_id, stored->credential, now);
  (void)manager.secrets().set(entry, stored_sign_in_text(*stored));
  co_return stored->credential.access_token;
}

// Runs one interactive sign-in from start to finish. Nothing is saved until the token exchange has
// succeeded, so giving up or failing earlier leaves the previous sign-in and the server's settings
// as they were.
asio::awaitable<Sentence<void>> mcp_oauth_sign_in(McpManager& manager, std::string id,
                                                  std::optional<std::string> given_client,
                                                  std::uint64_t start_ms) {
  auto server = find_mcp_server(manager.store(), id);
  if (!server) co_return std::unexpected(server.error().message);
  auto* remote = std::get_if<RemoteTransport>(&server->transport);
  if (!remote)
    co_return std::unexpected("Only remote servers sign in; a local one gets its keys from its settings.");
  std::string url = remote->url;
  auto target = co_await discover_mcp_sign_in(manager.http(), std::move(url));
  if (!target) co_return std::unexpected(target.error());

  // Bound before anything is registered or opened, because the port becomes part of the redirect
  // address, and registration, browser request and code exchange must all carry that same address.
  auto listeners = core::bind_loopback(0, false);
  if (!listeners) co_return std::unexpected("can't listen for the sign-in: " + listeners.error().message());
  const std::string redirect = fmt::format("http://127.0.0.1:{}/callback", listeners->port);

  std::string client_id = given_client ? std::string(core::trim(*given_client)) : std::string();
  std::string client_secret;
  std::optional<Json> registration;
  // No client ID given, or just blanks: Talvick registers itself at the sign-in server. This needs
  // a registration_endpoint in the metadata; without one the user has to supply an ID.
  if (client_id.empty()) {
    auto endpoint = text_member(target->metadata, "registration_endpoint");
    if (!endpoint)
      co_return std::unexpected(
          "This server needs a client ID Talvick doesn't have. Paste one from its documentation.");
    auto checked = check_mcp_signin_url(*endpoint, target->local);
    if (!checked) co_return std::unexpected(checked.error());
    core::OrderedJson body = core::OrderedJson::object();
    body["application_type"] = "native";
    body["client_name"] = "Talvick";
    body["grant_types"] = {"authorization_code", "refresh_token"};
    body["redirect_uris"] = {redirect};
    body["response_types"] = {"code"};
    body["token_endpoint_auth_method"] = registration_method(target->metadata);
    core::HttpRequest request;
    request.method = "POST";
    request.url = *endpoint;
    request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
    request.body = compact_json(body);
    request.total_limit = kRegistrationLimit;
    request.size_cap = kMetadataCap;
    auto answer = co_await target->client.send(std::move(request));
    if (!answer)
      co_return std::unexpected("couldn't register Talvick with the sign-in server: " + answer.error().message);
    std::optional<std::string> registered;
    // A non-2xx status, a body that isn't JSON and an answer without client_id all leave
    // registered empty and end in the one message below. The members are read before value is
    // moved into registration, which token_auth_method consults later.
    if (answer->status >= 200 && answer->status <= 299)
      if (auto value = core::parse_json(answer->body); value) {
        registered = text_member(*value, "client_id");
        client_secret = text_member(*value, "client_secret").value_or("");
        registration = std::move(*value);
      }
    if (!registered)
      co_return std::unexpected(fmt::format(
          "The sign-in server didn't register Talvick (HTTP {}). Paste a client ID from the server's "
          "documentation instead.",
          answer->status));
    client_id = std::move(*registered);
  }

  const core::PkcePair pkce = core::new_pkce_pair();
  const std::string state = core::new_oauth_state();
  core::Url authorize = target->authorization_endpoint;
  core::FormPairs query = {{"response_type", "code"},
                           {"client_id", client_id},
                           {"redirect_uri", redirect},
                           {"code_challenge", pkce.challenge},
                           {"code_challenge_method", "S256"},
                           {"state", state},
                           {"resource", target->resource}};
  if (target->scope) query.emplace_back("scope", *target->scope);
  const std::string added = core::form_urlencode(query);
  // A query already in the endpoint's address is kept: with p=1 there, the result is
  // p=1&response_type=code and so on.
  authorize.query = authorize.query && !authorize.query->empty() ? *authorize.query + "&" + added : added;

  // The manager's slot and the wait for the redirect share this flag, so it lives on the heap with
  // shared ownership. The slot is taken before the browser opens.
  auto flag = std::make_shared<std::atomic<bool>>(false);
  manager.take_sign_in_slot(flag);
  if (auto opened = manager.open_browser(authorize.text()); !opened)
    co_return std::unexpected(opened.error().message);
  core::LoopbackLimits limits;
  limits.deadline = manager.limits().sign_in_wait;
  std::string path = "/callback";
  auto params = co_await core::await_loopback_redirect(manager.blocking_runner(), std::move(*listeners),
                                                       std::move(path), flag, limits);
  if (!params) co_return std::unexpected(params.error());

  // iss and state are both checked before the code is looked at, so an answer belonging to another
  // server or another attempt never reaches the token endpoint. iss must equal the metadata's
  // issuer exactly, trailing slash included. Its absence is a failure just when the metadata
  // promised to send it.
  if (auto iss = params->find("iss"); iss != params->end()) {
    if (iss->second != text_member(target->metadata, "issuer").value_or(""))
      co_return std::unexpected("The sign-in answer came from a different server; Talvick ignored it.");
  } else if (const Json* promised = member(target->metadata, "authorization_response_iss_parameter_supported");
             promised && promised->is_boolean() && promised->get<bool>()) {
    co_return std::unexpected("The sign-in answer didn't say which server sent it; Talvick ignored it.");
  }
  if (auto s = params->find("state"); s == params->end() || s->second != state)
    co_return std::unexpected("The sign-in answer didn't match this sign-in; try again.");
  auto code = core::parse_oauth_redirect(*params, state, true);
  if (!code) co_return std::unexpected(code.error());

  const ClientAuth auth{client_id, client_secret,
                        token_auth_method(client_secret, registration ? &*registration : nullptr,
                                          target->metadata)};
  // redirect_uri repeats the one from the browser request, as the token endpoint compares them,
  // and code_verifier is the half of the PKCE pair held back until now.
  core::FormPairs form = {{"grant_type", "authorization_code"}, {"code", *code},
                          {"redirect_uri", redirect},           {"client_id", client_id},
                          {"code_verifier", pkce.verifier},     {"resource", target->resource}};
  auto proof = add_client_auth(auth, form);
  std::string token_url = target->token_endpoint;
  auto token = co_await target->client.token_request(std::move(token_url), std::move(form), std::move(proof));
  if (!token) co_return std::unexpected(core::format_oauth_error(token.error()));
  // A registration may hand out a secret and still name "none" as its method. The secret is
  // dropped then, so stored_sign_in_text writes neither of the two.
  StoredSignIn stored{target->issuer, target->token_endpoint, client_id, target->resource,
                      core::credential_from_token_response(*token, client_id, std::nullopt, start_ms),
                      auth.method == "none" ? std::string() : auth.secret, auth.method};
  // The credential is stored before the server is switched to OAuth, so settings never point at a
  // sign-in that couldn't be saved.
  if (auto set = manager.secrets().set(oauth_entry(id), stored_sign_in_text(stored)); !set)
    co_return std::unexpected(set.error().message);
  Server updated = *server;
  std::get<RemoteTransport>(updated.transport).auth = AuthOAuth{client_id};
  updated.updated_at = start_ms;
  if (auto saved = save_mcp_server(manager.store(), updated, start_ms); !saved)
    co_return std::unexpected(saved.error().message);
  // Done once both saves have succeeded: the old error goes, the existing connection, opened
  // before this sign-in, is dropped, and the change is announced last, when the new state is
  // complete.
  manager.set_last_error(id, std::nullopt);
  co_await manager.disconnect(id);
  manager.fire_change();
  co_return Sentence<void>{};
}

}  // namespace talvick::pipelines::mcp
