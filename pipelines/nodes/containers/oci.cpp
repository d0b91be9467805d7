/*
 * Lists the images of one repository through a registry's /v2/ HTTP interface. list_oci_images
 * checks the settings, sets up one RegistryClient for the check, finds a digest for each wanted
 * tag and groups tags that share a digest. Its registry requests go through registry_request,
 * which answers a first 401 by fetching a bearer token and keeps that token in the client for the
 * requests that follow. For wildcard patterns the caller's scratch carries known digests and a
 * rotation index from one check to the next, so that a large repository is covered over several
 * checks. Failures travel back as ApiError values.
 */
#include "pipelines/nodes/containers/oci.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>

#include "core/shared_text.h"
#include "core/unicode.h"
#include "pipelines/engine/pipeline_host.h"
#include "pipelines/registry/node_ops.h"
#include "pipelines/web/address.h"
#include "pipelines/web/page.h"

namespace talvick::pipelines::nodes::containers {

namespace {

using engine::ApiError;
using engine::WebAnswer;
using engine::WebRequest;

// Applied to every request, sign-in included: at most 4 MiB of answer and 30 seconds.
constexpr std::uint64_t kAnswerLimit = 4'194'304;
constexpr std::uint64_t kTimeLimitMs = 30'000;

// Changes ASCII letters only, whatever the locale, which suits header names, host names and
// challenge keys.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool iequals(std::string_view a, std::string_view b) { return lower(a) == lower(b); }

// The first match wins. The pointer leads into the answer's own headers, so it must not outlive
// the answer; null means the header is absent.
const std::string* first_header(const WebAnswer& answer, std::string_view name) {
  for (const auto& [k, v] : answer.headers) {
    if (iequals(k, name)) return &v;
  }
  return nullptr;
}

std::string setting_text(const Json& settings, std::string_view key) {
  return std::string(core::trim_white_space(registry::text_setting(settings, key)));
}

// A body that isn't JSON becomes a null value, not an error, so callers test is_object before
// looking for members.
Json body_json(const std::string& body) {
  auto parsed = core::parse_json(body);
  return parsed ? std::move(*parsed) : Json();
}

// Wall-clock time, because a Retry-After header may give a date instead of a number of seconds.
std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// There is no HTTP status here, so one is chosen to steer retries: 0 for a failure worth
// repeating, 400 for one that isn't.
ApiError fetch_failure(const engine::WebError& error) {
  ApiError e = ApiError::plain(error.message, error.retryable() ? 0 : 400);
  e.may_have_arrived = error.may_have_arrived;
  return e;
}

// Only a request that got no answer becomes an error. Any HTTP status, 401 and 500 included, comes
// back as a normal answer for the caller to judge.
WebAnswerResult send(RegistryClient& client, WebRequest request) {
  auto answer = client.host->run_async_request(std::move(request));
  if (!answer) return std::unexpected(fetch_failure(answer.error()));
  return std::move(*answer);
}

// Carries no sign-in. The caller adds either a bearer header or a credential id, depending on the
// request.
WebRequest base_request(std::string_view method, const std::string& url, std::string_view accept) {
  WebRequest r;
  r.method = std::string(method);
  r.url = url;
  r.headers = {{"Accept", std::string(accept)}};
  r.max_bytes = kAnswerLimit;
  r.time_limit_ms = kTimeLimitMs;
  r.follow_redirects = true;
  r.respect_robots = false;
  return r;
}

std::string sign_in_host(const core::Url& realm) {
  return realm.host ? realm.host_name() : std::string("its sign-in service");
}

}  // namespace

bool is_this_computer(std::string_view host) {
  if (iequals(host, "localhost")) return true;
  // inet_pton refuses the square brackets that IPv6 hosts have in web addresses, so they come off
  // first.
  std::string bare(host);
  while (!bare.empty() && bare.front() == '[') bare.erase(bare.begin());
  while (!bare.empty() && bare.back() == ']') bare.pop_back();
  in_addr v4{};
  if (::inet_pton(AF_INET, bare.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, bare.c_str(), &v6) == 1) {
    return IN6_IS_ADDR_LOOPBACK(&v6);
  }
  return false;
}

// Gives scheme, lower-case host and the port if one is set, dropping any path and ending without a
// slash. Callers rely on that when they append "/v2/..." and when they compare the base with an
// origin.
std::expected<std::string, std::string> parse_registry_address(std::string_view text) {
  const auto trimmed = core::trim_white_space(text);
  if (trimmed.empty()) return std::unexpected(std::string("Registry address is empty"));
  auto url = web::validate_web_url(trimmed);
  if (!url) return std::unexpected(url.error().message);
  const std::string host = lower(url->host.value_or(""));
  if (url->scheme == "http" && !is_this_computer(host)) {
    return std::unexpected(std::string("Registries are read over https (plain http only on this computer)."));
  }
  std::string base = url->scheme + "://" + host;
  if (url->port) base += ":" + std::to_string(*url->port);
  return base;
}

std::string display_host(std::string_view base) {
  std::string_view out = base;
  while (out.starts_with("https://")) out.remove_prefix(8);
  while (out.starts_with("http://")) out.remove_prefix(7);
  return std::string(out);
}

// Collects the problems of both settings instead of stopping at the first. An empty repository
// gets its own message and skips the name check.
std::vector<std::string> check_oci_settings(const Json& settings) {
  std::vector<std::string> problems;
  if (auto base = parse_registry_address(registry::text_setting(settings, "registry")); !base) {
    problems.push_back(base.error());
  }
  const std::string repository = setting_text(settings, "repository");
  if (repository.empty()) {
    problems.emplace_back("Repository is empty");
  } else if (!is_repository_name(repository)) {
    problems.push_back("“" + repository + "” isn't a repository name (lower case, parts separated by /)");
  }
  return problems;
}

// An address that can't be read gives an empty label, since a label has no way to report an error.
std::string oci_repository_label(const Json& settings) {
  auto base = parse_registry_address(registry::text_setting(settings, "registry"));
  if (!base) return "";
  return display_host(*base) + "/" + setting_text(settings, "repository");
}

// Reads a WWW-Authenticate value into key and value pairs, or none when it isn't a bearer
// challenge. For example, realm="x",service="y" after the scheme gives two pairs, realm with x and
// service with y.
std::optional<ChallengeParams> read_bearer_challenge(std::string_view header) {
  const auto value = core::trim_white_space(header);
  if (value.size() < 7 || !(value.starts_with("Bearer ") || value.starts_with("bearer "))) return std::nullopt;
  std::string_view rest = value.substr(7);
  ChallengeParams params;
  std::size_t i = 0;
  const auto is_gap = [](char c) { return c == ' ' || c == ',' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (i < rest.size()) {
    while (i < rest.size() && is_gap(rest[i])) ++i;
    if (i >= rest.size()) break;
    const auto eq = rest.find('=', i);
    std::string key;
    std::string val;
    // Without an equals sign the whole remainder becomes a key with an empty value, and the loop
    // ends.
    if (eq == std::string_view::npos) {
      key = std::string(rest.substr(i));
      i = rest.size();
    } else {
      key = std::string(rest.substr(i, eq - i));
      i = eq + 1;
      // A quoted value may contain commas, so a scope ending in "pull,push" stays whole; cutting
      // at commas first would split it. A missing closing quote takes everything up to the end.
      if (i < rest.size() && rest[i] == '"') {
        ++i;
        while (i < rest.size() && rest[i] != '"') {
          // A backslash makes the next character literal, so an escaped quote doesn't end the
          // value.
          if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
          val += rest[i++];
        }
        if (i < rest.size()) ++i;  // the closing quote
      } else {
        const auto comma = rest.find(',', i);
        val = std::string(rest.substr(i, comma == std::string_view::npos ? std::string_view::npos : comma - i));
        i = comma == std::string_view::npos ? rest.size() : comma;
      }
    }
    key = lower(core::trim_white_space(key));
    val = std::string(core::trim_white_space(val));
    // The first of two equal keys is kept. Keys are already in lower case here, which is why param
    // can compare them exactly.
    const bool known = std::any_of(params.begin(), params.end(), [&](const auto& p) { return p.first == key; });
    if (!known) params.emplace_back(std::move(key), std::move(val));
  }
  return params;
}

namespace {
const std::string* param(const ChallengeParams& params, std::string_view key) {
  for (const auto& [k, v] : params) {
    if (k == key) return &v;
  }
  return nullptr;
}
}  // namespace

// Builds the address to ask for a token: the challenge's service and scope are passed on, and if
// it names no scope, read access to this repository is requested.
std::string token_address(const core::Url& realm, const ChallengeParams& params, std::string_view repository) {
  core::FormPairs pairs;
  if (const auto* service = param(params, "service")) pairs.emplace_back("service", *service);
  if (const auto* scope = param(params, "scope")) {
    pairs.emplace_back("scope", *scope);
  } else {
    pairs.emplace_back("scope", "repository:" + std::string(repository) + ":pull");
  }
  core::Url out = realm;
  const std::string added = core::form_urlencode(pairs);
  // A query already in the realm is kept in front: a=1 becomes a=1&service=...&scope=....
  out.query = out.query && !out.query->empty() ? *out.query + "&" + added : added;
  return out.text();
}

bool is_same_site(std::string_view site, const core::Url& address) { return web::is_related_host(site, address); }

// Reads only the first entry of the errors list. A message "denied" with code "DENIED" gives
// "denied (DENIED)", and a code alone stands by itself. None means there was no such list.
std::optional<std::string> registry_error_text(const Json& body) {
  if (!body.is_object()) return std::nullopt;
  const auto errors = body.find("errors");
  if (errors == body.end() || !errors->is_array() || errors->empty()) return std::nullopt;
  const Json& first = (*errors)[0];
  std::string message;
  std::string code;
  if (first.is_object()) {
    if (auto m = first.find("message"); m != first.end() && m->is_string()) message = m->get<std::string>();
    if (auto c = first.find("code"); c != first.end() && c->is_string()) code = c->get<std::string>();
  }
  if (!message.empty() && !code.empty()) return message + " (" + code + ")";
  if (message.empty() && !code.empty()) return code;
  return message;
}

// Turns tag and image pairs into one record per digest, in the order the digests first appear.
// Entries without a digest are dropped, and a tag given twice is kept once.
std::vector<ImageRecord> group_tag_images(const std::vector<TagEntry>& entries) {
  std::vector<ImageRecord> images;
  for (const auto& [tag, record] : entries) {
    if (record.digest.empty()) continue;
    auto it = std::find_if(images.begin(), images.end(), [&](const ImageRecord& r) { return r.digest == record.digest; });
    if (it == images.end()) {
      ImageRecord first = record;
      first.tags = {tag};
      images.push_back(std::move(first));
      continue;
    }
    if (std::find(it->tags.begin(), it->tags.end(), tag) == it->tags.end()) it->tags.push_back(tag);
    // The latest push time of the group wins. The times are compared as text, which orders them
    // correctly only while they share one ISO format.
    if (record.pushed_at && (!it->pushed_at || *record.pushed_at > *it->pushed_at)) it->pushed_at = record.pushed_at;
  }
  return images;
}

ApiError registry_error(const RegistryClient& client, const WebAnswer& answer) {
  const Json body = body_json(answer.body);
  const auto text = registry_error_text(body);
  std::string message;
  switch (answer.status) {
    case 401:
    case 403:
      // The registry's own words are added only when there are some, so an errors list without
      // usable text doesn't leave empty brackets.
      message = client.base + " didn't let Talvick read " + client.repository +
                (text && !text->empty() ? " (" + *text + ")" : std::string()) + ". Check the web credential.";
      break;
    case 404:
      message = client.base + " has no repository " + client.repository + ".";
      break;
    default:
      message = text ? *text : client.base + " answered HTTP " + std::to_string(answer.status);
  }
  // The status stays in the error, because whether a run may be retried is judged from it.
  ApiError e = ApiError::plain(std::move(message), answer.status);
  e.body = body;
  // A readable Retry-After turns the error into a Wait, which gives the trigger the length of its
  // hold. Without one the status alone remains.
  if (answer.status == 429 || answer.status == 503) {
    if (auto wait = web::retry_after_ms(answer, now_ms())) {
      e.kind = engine::ApiErrorKind::Wait;
      e.wait_ms = *wait;
    }
  }
  return e;
}

// Sends one request, signing in if the registry demands it. The result may still be an answer with
// a failing status, which the caller must check; an error means no answer or a sign-in that didn't
// work.
WebAnswerResult registry_request(RegistryClient& client, std::string_view method, const std::string& url,
                                 std::string_view accept) {
  WebRequest first = base_request(method, url, accept);
  // A token replaces the stored credential, so a request carries one or the other. With neither,
  // the request is anonymous.
  if (client.token) {
    first.headers.emplace_back("Authorization", "Bearer " + *client.token);
  } else {
    first.credential_id = client.credential;
  }
  auto answer = send(client, first);
  // A 401 despite a token is final. This limits a client to one successful sign-in and keeps a
  // registry that refuses its own token from causing a loop.
  if (!answer || answer->status != 401 || client.token) return answer;

  const std::string* header = first_header(*answer, "www-authenticate");
  // Without a bearer challenge there is nothing to sign in to, so the 401 itself goes back and
  // registry_error words it.
  if (!header) return answer;
  const auto params = read_bearer_challenge(*header);
  if (!params) return answer;

  const std::string* realm_text = param(*params, "realm");
  if (!realm_text) return std::unexpected(ApiError::plain("The registry's sign-in has no address.", 401));
  auto realm = core::parse_url(*realm_text);
  if (!realm) {
    return std::unexpected(ApiError::plain("The registry's sign-in address “" + *realm_text + "” is broken.", 401));
  }
  // A remote registry may not aim the token request at a plain-http address (a metadata service
  // on the local network, say): only a registry on this computer may name one.
  const auto base_url = core::parse_url(client.base);
  const bool registry_here = base_url && base_url->host && is_this_computer(base_url->host_name());
  if (realm->scheme != "https" && !(realm->scheme == "http" && registry_here)) {
    return std::unexpected(ApiError::plain(
        "The registry's sign-in address “" + *realm_text + "” isn't https, so Talvick didn't ask it for a sign-in.",
        401));
  }

  // The stored credential may go only to the registry's own site or its exact origin, since the
  // registry's answer chooses the realm. The base has no path, so it can be compared with an
  // origin directly.
  const bool on_site = is_same_site(client.base, *realm) || web::origin_text(*realm) == client.base;
  // The token is requested even where the credential may not be sent, because many registries give
  // anonymous tokens for public repositories.
  WebRequest token_request = base_request("GET", token_address(*realm, *params, client.repository), "application/json");
  const bool attached = on_site && client.credential.has_value();
  if (attached) {
    token_request.credential_id = client.credential;
    token_request.related_host_credential = true;
  }
  auto token_answer = send(client, token_request);
  if (!token_answer) return std::unexpected(token_answer.error());
  const Json body = body_json(token_answer->body);
  std::optional<std::string> token;
  if (body.is_object()) {
    // Token services use either name. access_token is looked at only when there is no text under
    // token.
    if (auto t = body.find("token"); t != body.end() && t->is_string()) {
      token = t->get<std::string>();
    } else if (auto a = body.find("access_token"); a != body.end() && a->is_string()) {
      token = a->get<std::string>();
    }
  }
  if (token_answer->status >= 200 && token_answer->status <= 299 && token && !token->empty()) {
    // Stored before the repeat, so later requests of the same check send the token at once and
    // skip the round trip through a 401.
    client.token = *token;
    // Built anew so that it carries the token without the credential id. It is sent once, and even
    // another 401 goes straight to the caller.
    WebRequest again = base_request(method, url, accept);
    again.headers.emplace_back("Authorization", "Bearer " + *token);
    return send(client, again);
  }
  // Three cases need different advice: no credential was chosen, the credential was sent and
  // refused, or it was held back because the sign-in service is on another site.
  std::string message;
  if (!client.credential) {
    message = client.base + " wants a sign-in for " + client.repository +
              ". Choose a web credential (Basic: your username and a token) in this trigger's settings.";
  } else if (attached) {
    message = sign_in_host(*realm) + " didn't accept the credential (HTTP " + std::to_string(token_answer->status) + ").";
  } else {
    message = "The registry sends sign-ins to " + sign_in_host(*realm) +
              ", which isn't part of its own site, so Talvick didn't send your credential there. Ask the registry's "
              "admins, or use a credential the registry takes directly.";
  }
  return std::unexpected(ApiError::plain(std::move(message), 401));
}

// Asks which digest a tag points at. HEAD is enough, because the answer is in a header. An empty
// value means the tag doesn't exist, which is not an error.
std::expected<std::optional<std::string>, ApiError> manifest_digest(RegistryClient& client, const std::string& tag) {
  const std::string url = client.base + "/v2/" + client.repository + "/manifests/" + core::encode_path_segment(tag);
  auto answer = registry_request(client, "HEAD", url, kManifestAccept);
  if (!answer) return std::unexpected(answer.error());
  // A tag may be deleted between the listing and this request, so a 404 is reported as absent and
  // the rest of the check goes on.
  if (answer->status == 404) return std::nullopt;
  if (answer->status < 200 || answer->status > 299) return std::unexpected(registry_error(client, *answer));
  const std::string* digest = first_header(*answer, "docker-content-digest");
  // Anything but a sha256 or sha512 digest is refused, so no arbitrary text becomes the identity
  // of an image.
  if (digest && digest->size() >= 7 && (digest->starts_with("sha256:") || digest->starts_with("sha512:"))) {
    return *digest;
  }
  return std::unexpected(
      ApiError::plain(client.base + " didn't say which image " + tag + " is (no Docker-Content-Digest).", 502));
}

namespace {

// The next page's address from a link header, when it names one on the registry.
std::optional<std::string> next_page(const RegistryClient& client, const WebAnswer& answer) {
  // Expects a target in angle brackets, then a semicolon and a part containing "next". A missing
  // header or another shape means this was the last page.
  const std::string* link = first_header(answer, "link");
  if (!link) return std::nullopt;
  const auto semi = link->find(';');
  if (semi == std::string::npos) return std::nullopt;
  if (link->find("next", semi + 1) == std::string::npos) return std::nullopt;
  std::string_view target = core::trim_white_space(std::string_view(*link).substr(0, semi));
  while (target.starts_with('<')) target.remove_prefix(1);
  while (target.ends_with('>')) target.remove_suffix(1);
  // Only a path under /v2/ is followed, and it is joined to the client's own base. A full address
  // to another host ends the paging, so no token or credential is sent there.
  if (target.size() <= 3 || !target.starts_with("/v2/")) return std::nullopt;
  return client.base + std::string(target);
}

// Fills in the digest and pull name only; a HEAD answer isn't used for size or platforms.
// group_tag_images sets the tags.
ImageRecord tag_record(const RegistryClient& client, std::string digest) {
  ImageRecord r;
  r.digest = std::move(digest);
  r.pull_name = display_host(client.base) + "/" + client.repository;
  return r;
}

}  // namespace

// Returns the images the settings ask for. The account isn't used, since the credential comes from
// the settings. Any failed request fails the whole listing, because a partial one would look like
// images or tags had gone.
ImageList list_oci_images(engine::PipelineHost& host, const std::optional<std::string>& /*account*/,
                          const Json& settings, const std::optional<std::vector<std::string>>& exact_tags,
                          Json& scratch) {
  // The settings are checked again here, as this function can't know that check_oci_settings
  // passed. Status 400 marks a problem that waiting won't cure.
  auto base = parse_registry_address(registry::text_setting(settings, "registry"));
  if (!base) return std::unexpected(ApiError::plain(base.error(), 400));
  RegistryClient client;
  client.base = *base;
  client.repository = setting_text(settings, "repository");
  client.host = &host;
  if (!is_repository_name(client.repository)) {
    return std::unexpected(ApiError::plain("“" + client.repository + "” isn't a repository name.", 400));
  }
  if (auto credential = setting_text(settings, "credential"); !credential.empty()) client.credential = credential;

  std::vector<TagEntry> entries;
  // Exact names need no tag listing: one request each, missing tags left out, and scratch
  // untouched.
  if (exact_tags) {
    for (const auto& tag : *exact_tags) {
      auto digest = manifest_digest(client, tag);
      if (!digest) return std::unexpected(digest.error());
      if (*digest) entries.emplace_back(tag, tag_record(client, **digest));
    }
    return group_tag_images(entries);
  }

  std::vector<std::string> tags;
  std::string url = client.base + "/v2/" + client.repository + "/tags/list?n=1000";
  // The page limit bounds the work even if a registry keeps naming a next page. Tags beyond it
  // don't take part in this check.
  for (std::size_t page = 0; page < kMostTagPages; ++page) {
    auto answer = registry_request(client, "GET", url, "application/json");
    if (!answer) return std::unexpected(answer.error());
    if (answer->status < 200 || answer->status > 299) return std::unexpected(registry_error(client, *answer));
    const Json body = body_json(answer->body);
    if (body.is_object()) {
      if (auto list = body.find("tags"); list != body.end() && list->is_array()) {
        for (const auto& t : *list) {
          if (t.is_string()) tags.push_back(t.get<std::string>());
        }
      }
    }
    auto next = next_page(client, *answer);
    if (!next) break;
    url = std::move(*next);
  }

  // One trigger kind stores its pattern under "tag" and the other under "tags", so the second is
  // read when the first is blank.
  std::string pattern = registry::text_setting(settings, "tag");
  if (core::trim_white_space(pattern).empty()) pattern = registry::text_setting(settings, "tags");
  // Filtering comes before the digest lookups, so the limited number of manifest requests is spent
  // on matching tags only.
  std::erase_if(tags, [&](const std::string& t) { return !registry::matches_any_pattern(pattern, t); });

  // Points into scratch itself, so scratch must stay unchanged until the last use below. That is
  // why the new map is built separately.
  const Json* known = nullptr;
  if (scratch.is_object()) {
    if (auto k = scratch.find("known"); k != scratch.end() && k->is_object()) known = &*k;
  }
  std::uint64_t next_index = 0;
  if (scratch.is_object()) {
    // Any other type, or a missing member, starts the rotation at 0.
    if (auto n = scratch.find("next"); n != scratch.end() && n->is_number_unsigned()) next_index = n->get<std::uint64_t>();
  }
  std::vector<std::string> unknown_tags;
  std::vector<std::string> known_tags;
  for (const auto& t : tags) {
    if (known && known->contains(t)) {
      known_tags.push_back(t);
    } else {
      unknown_tags.push_back(t);
    }
  }
  // Starts the known tags where the last check left off. With 5 known tags and an index of 7, 7 %
  // 5 is 2, so the third goes first. The test for empty also prevents a division by zero.
  if (!known_tags.empty()) {
    const auto start = static_cast<std::ptrdiff_t>(next_index % known_tags.size());
    std::rotate(known_tags.begin(), known_tags.begin() + start, known_tags.end());
  }
  // Tags without a known digest go first, so a new tag isn't kept waiting behind repeated lookups
  // of old ones.
  std::vector<std::string> order = unknown_tags;
  order.insert(order.end(), known_tags.begin(), known_tags.end());

  Json new_known = Json::object();
  std::size_t answered = 0;
  for (const auto& tag : order) {
    if (answered < kMostManifestRequests) {
      auto digest = manifest_digest(client, tag);
      if (!digest) return std::unexpected(digest.error());
      ++answered;
      // The tag is gone, so it is left out of the new map and forgotten. Its request still counts
      // towards the limit.
      if (!*digest) continue;
      new_known[tag] = **digest;
      entries.emplace_back(tag, tag_record(client, **digest));
      continue;
    }
    // Past the limit, a known tag keeps its last digest, so it doesn't seem to vanish. An unknown
    // tag is left out and stays unknown, which puts it in the first group again next time.
    if (known) {
      if (auto k = known->find(tag); k != known->end() && k->is_string()) {
        new_known[tag] = *k;
        entries.emplace_back(tag, tag_record(client, k->get<std::string>()));
      }
    }
  }
  // Counts the known tags looked up this time. With 10 answers and 2 unknown tags, 8 known ones
  // were refreshed, so the index moves on by 8. If the unknown tags used up the limit, it stays.
  const std::uint64_t beyond = answered > unknown_tags.size() ? answered - unknown_tags.size() : 0;
  // Written only once everything has succeeded; an earlier error return leaves the old digests and
  // index in place for the next check.
  scratch = Json{{"known", std::move(new_known)}, {"next", next_index + beyond}};
  return group_tag_images(entries);
}

// Built on first use and kept until the program ends, so a watch can hold a reference to it
// without owning it.
const ImageSource& oci_source() {
  static const ImageSource source{"oci", "OCI registry", list_oci_images, oci_repository_label};
  return source;
}

}  // namespace talvick::pipelines::nodes::containers
