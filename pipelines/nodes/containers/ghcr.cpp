/*
 * Turns a typed package setting into an owner and name, then lists that package's tagged versions
 * as image records for the shared image code. Checking, labelling and listing all go through
 * parse_ghcr_package, so they accept the same input and see the same lower-case form. Listing
 * first settles which API path owns the package, keeps it in the caller's scratch, and then asks
 * for the versions. A caller that hands the same scratch back for the same package saves those
 * lookups.
 */
#include "pipelines/nodes/containers/ghcr.h"

#include <algorithm>

#include "core/endpoints.h"
#include "core/shared_text.h"
#include "core/unicode.h"
#include "core/url.h"
#include "pipelines/engine/invoke.h"
#include "pipelines/engine/pipeline_host.h"
#include "pipelines/nodes/containers/oci.h"
#include "pipelines/registry/node_ops.h"

namespace talvick::pipelines::nodes::containers {

namespace {

using engine::ApiError;

constexpr std::string_view kRegistryHost = "ghcr.io";

// Keeps empty pieces, so "a//b" gives "a", "", "b" and an empty text gives one empty piece. The
// fixed positions tested in parse_ghcr_package rely on this.
std::vector<std::string> split(std::string_view text, char by) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto at = text.find(by, start);
    out.emplace_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// Puts a name holding slashes back together: with "team" and "api" as pieces 5 and 6, from = 5
// gives "team/api".
std::string joined(const std::vector<std::string>& pieces, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < pieces.size(); ++i) out += (i > from ? "/" : "") + pieces[i];
  return out;
}

// Takes 1 to 39 ASCII letters, digits or hyphens, with no hyphen in front: "acme-dev" passes,
// "-acme" and "acme_dev" don't. The listing puts the owner into request paths without encoding it,
// so a wider character set here would need encoding there.
bool valid_owner(std::string_view owner) {
  if (owner.empty() || owner.size() > 39 || owner.front() == '-') return false;
  return std::all_of(owner.begin(), owner.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Drops the 8 characters of the scheme, so links can be recognised with or without it and follow
// the configured web endpoint.
std::string web_host() {
  std::string web = core::endpoints()->github_web;
  if (web.starts_with("https://")) web.erase(0, 8);
  return web;
}

std::expected<Json, ApiError> github_get(engine::PipelineHost& host, const std::string& account, std::string path,
                                         engine::Pairs query = {}) {
  engine::ApiRequest request;
  request.method = "GET";
  request.path = std::move(path);
  request.query = std::move(query);
  return engine::call_service_json(host, account, std::move(request));
}

}  // namespace

// Reads a web page link by the position of its path pieces, or a registry reference by cutting
// away its prefix, digest and tag. Both ways end in the same validation, and the error text is fit
// to show to the user.
std::expected<GhcrPackage, std::string> parse_ghcr_package(std::string_view typed) {
  std::string text(core::trim_white_space(typed));
  const std::string trimmed = text;
  if (trimmed.empty()) return std::unexpected(std::string("Package is empty"));
  // Built before anything is cut from the text, so the message quotes what the user typed, less
  // the outer white space.
  const std::string refusal = "“" + trimmed + "” isn't a container package. Write it as owner/name, such as acme/api (from " +
                              std::string(kRegistryHost) + "/acme/api).";
  while (!text.empty() && text.back() == '/') text.pop_back();
  std::string owner;
  std::string name;
  bool web_link = false;
  const std::string host = web_host();
  for (const std::string& prefix : {"https://" + host + "/", host + "/"}) {
    if (text.starts_with(prefix)) {
      text.erase(0, prefix.size());
      web_link = true;
      break;
    }
  }
  if (web_link) {
    // The query is cut first, or it would end up in the last piece and so in the name.
    const auto pieces = split(text.substr(0, text.find('?')), '/');
    if (pieces.size() >= 6 && (pieces[0] == "orgs" || pieces[0] == "users") && pieces[2] == "packages" &&
        pieces[3] == "container" && pieces[4] == "package") {
      owner = pieces[1];
      // Decoding comes after the split, so an encoded slash in "team%2Fapi" can't shift the piece
      // positions, yet the name still becomes "team/api".
      name = core::percent_decode(joined(pieces, 5));
    } else if (pieces.size() >= 5 && pieces[2] == "pkgs" && pieces[3] == "container") {
      // Here the link runs through a repository: "acme/site/pkgs/container/api" gives owner "acme"
      // and name "api", and piece 1, the repository, isn't used.
      owner = pieces[0];
      name = core::percent_decode(joined(pieces, 4));
    } else {
      return std::unexpected(refusal);
    }
  } else {
    const std::string prefix = std::string(kRegistryHost) + "/";
    if (text.starts_with(prefix)) text.erase(0, prefix.size());
    // The digest must go before the tag. "acme/api:v1@sha256:ab" becomes "acme/api:v1", then
    // "acme/api"; looking for the last colon first would find the one inside the digest and leave
    // the tag on.
    text = text.substr(0, text.find('@'));
    if (auto colon = text.rfind(':'); colon != std::string::npos) text = text.substr(0, colon);
    // The first slash ends the owner; later ones belong to the name, so "acme/team/api" gives
    // "team/api".
    const auto slash = text.find('/');
    if (slash == std::string::npos) return std::unexpected(refusal);
    owner = text.substr(0, slash);
    name = text.substr(slash + 1);
  }
  // Lowered before the name check, so capitals in a pasted name are accepted and normalised.
  name = core::to_lower(name);
  if (!valid_owner(owner) || !is_repository_name(name)) return std::unexpected(refusal);
  return GhcrPackage{ascii_lower(owner), name};
}

std::vector<std::string> check_ghcr_settings(const Json& settings) {
  if (auto parsed = parse_ghcr_package(registry::text_setting(settings, "package")); !parsed) return {parsed.error()};
  return {};
}

// Gives an empty label when the setting doesn't parse. The watch code compares this label between
// checks, so "Acme/API" and "acme/api" count as the same repository.
std::string ghcr_repository_label(const Json& settings) {
  auto parsed = parse_ghcr_package(registry::text_setting(settings, "package"));
  return parsed ? parsed->owner + "/" + parsed->name : std::string();
}

// Gives nothing for a version without a sha256 digest, a tag array or at least one text tag, so
// untagged versions never reach the image code.
std::optional<ImageRecord> ghcr_image_from_version(std::string_view owner, std::string_view pull_name,
                                                   const Json& version) {
  if (!version.is_object()) return std::nullopt;
  auto name = version.find("name");
  if (name == version.end() || !name->is_string()) return std::nullopt;
  const std::string& digest = name->get_ref<const std::string&>();
  if (digest.size() <= 6 || !digest.starts_with("sha256:")) return std::nullopt;
  const Json::json_pointer pointer("/metadata/container/tags");
  // The contains test covers the whole path, which keeps at() from throwing when a level is
  // missing.
  if (!version.contains(pointer) || !version.at(pointer).is_array()) return std::nullopt;
  ImageRecord r;
  r.digest = digest;
  for (const auto& t : version.at(pointer)) {
    if (t.is_string()) r.tags.push_back(t.get<std::string>());
  }
  if (r.tags.empty()) return std::nullopt;
  if (auto created = version.find("created_at"); created != version.end() && created->is_string()) {
    r.pushed_at = created->get<std::string>();
  }
  if (auto html = version.find("html_url"); html != version.end() && html->is_string()) {
    r.link = html->get<std::string>();
  } else {
    // Without a page of its own, the version links to the owner's package list.
    r.link = core::endpoints()->github_web + "/" + std::string(owner) + "/packages";
  }
  r.pull_name = std::string(pull_name);
  return r;
}

// Expects scratch to belong to this package: a stored base is used without comparing its owner.
ImageList list_ghcr_images(engine::PipelineHost& host, const std::optional<std::string>& account, const Json& settings,
                           const std::optional<std::vector<std::string>>& exact_tags, Json& scratch) {
  if (!account) {
    return std::unexpected(ApiError::plain("Connect this trigger to a GitHub Container Registry account.", 0));
  }
  auto package = parse_ghcr_package(registry::text_setting(settings, "package"));
  if (!package) return std::unexpected(ApiError::plain(package.error(), 400));
  const std::string api = core::endpoints()->github_api;
  const std::string encoded = core::encode_path_segment(package->name);
  std::string base;
  if (scratch.is_object()) {
    if (auto b = scratch.find("base"); b != scratch.end() && b->is_string()) base = b->get<std::string>();
  }
  if (base.empty()) {
    // The organisation path is tried first. Only a 404 leads on to the user paths; other errors
    // end the listing with nothing stored, so the lookup runs again next time.
    auto org = github_get(host, *account, api + "/orgs/" + package->owner + "/packages/container/" + encoded);
    if (org) {
      base = "orgs/" + package->owner;
    } else if (org.error().status == 404) {
      auto user = github_get(host, *account, api + "/user");
      if (!user) return std::unexpected(user.error());
      const std::string login = user->is_object() ? user->value("login", std::string()) : std::string();
      // The account's own packages are read through "user", other people's through "users/" and
      // the owner. The login is lowered because the parsed owner already is: "Ann" matches "ann".
      base = ascii_lower(login) == package->owner ? "user" : "users/" + package->owner;
    } else {
      return std::unexpected(org.error());
    }
    if (!scratch.is_object()) scratch = Json::object();
    scratch["base"] = base;
  }
  auto versions = github_get(host, *account, api + "/" + base + "/packages/container/" + encoded + "/versions",
                             {{"per_page", "100"}, {"state", "active"}});
  if (!versions) {
    ApiError e = versions.error();
    if (e.status != 404) return std::unexpected(e);
    // Forgets the stored path, since the 404 may mean it no longer fits; the next call looks it up
    // again. The status stays 404 and only the message changes.
    scratch = Json();
    e.message = "GitHub has no container package " + package->owner + "/" + package->name +
                " that this token can read. Check the name, and that the token's owner can see it.";
    return std::unexpected(e);
  }
  std::vector<ImageRecord> records;
  const std::string pull = std::string(kRegistryHost) + "/" + package->owner + "/" + package->name;
  if (versions->is_array()) {
    for (const auto& v : *versions) {
      if (auto r = ghcr_image_from_version(package->owner, pull, v)) records.push_back(std::move(*r));
    }
  }
  // One matching tag keeps the whole record with all its tags: asking for "latest" keeps an image
  // tagged "v2" and "latest". Callers still have to match tag by tag.
  if (exact_tags) {
    std::erase_if(records, [&](const ImageRecord& r) {
      return std::none_of(r.tags.begin(), r.tags.end(), [&](const std::string& t) {
        return std::find(exact_tags->begin(), exact_tags->end(), t) != exact_tags->end();
      });
    });
  }
  return records;
}

const ImageSource& ghcr_source() {
  static const ImageSource source{"ghcr", "GitHub Container Registry", list_ghcr_images, ghcr_repository_label};
  return source;
}

}  // namespace talvick::pipelines::nodes::containers
