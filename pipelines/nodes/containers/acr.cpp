/*
 * Reads one repository of an Azure registry and turns the answers into ImageRecords.
 * list_acr_images checks the settings, prepares the address, portal link and pull name, then
 * either looks up each exact tag and has group_tag_images combine the hits, or asks for one list
 * of manifests and converts it in acr_manifest_images. Both routes fill their records in
 * acr_image_from_entry, so size, platform and time are read the same way. acr_source ties the
 * listing and the label together for the triggers.
 */
#include "pipelines/nodes/containers/acr.h"

#include "core/endpoints.h"
#include "core/shared_text.h"
#include "core/unicode.h"
#include "pipelines/engine/pipeline_host.h"
#include "pipelines/nodes/containers/oci.h"
#include "pipelines/registry/choice_setting.h"
#include "pipelines/registry/cloud_ids.h"
#include "pipelines/registry/node_ops.h"

namespace talvick::pipelines::nodes::containers {

namespace {

using engine::ApiError;

constexpr std::string_view kSettings[][2] = {
    {"subscription", "a subscription"}, {"registry", "a registry"}, {"repository", "a repository"}};

// The directory (tenant) the chosen subscription belongs to: the text before its first "/".
std::string directory_of(const Json& settings) {
  // "contoso.example/8f2c" gives "contoso.example". Without a slash the result is empty, and
  // list_acr_images then sends no tenant header.
  const std::string subscription = registry::text_setting(settings, "subscription");
  const auto slash = subscription.find('/');
  return slash == std::string::npos ? std::string() : subscription.substr(0, slash);
}

std::string joined_path(std::string_view repository) {
  std::string out;
  // Encodes the segments one by one and puts plain slashes between them, so acme/api stays two
  // path segments.
  for (const auto& piece : registry::encode_path_segments(repository)) {
    if (!out.empty()) out += '/';
    out += piece;
  }
  return out;
}

// The id brings its own leading slash. Trailing ones are cut, or "/repository" would follow a
// double slash.
std::string portal_link(std::string_view directory, std::string_view registry_id) {
  while (!registry_id.empty() && registry_id.back() == '/') registry_id.remove_suffix(1);
  return core::endpoints()->azure_portal + "/#@" + std::string(directory) + "/resource" + std::string(registry_id) +
         "/repository";
}

}  // namespace

Json acr_choice_field(std::string_view title, std::string_view what, const std::vector<std::string_view>& after) {
  return registry::choice_setting("acr", title, what, after, 512);
}

std::vector<std::string> check_acr_settings(const Json& settings) {
  std::vector<std::string> problems;
  for (const auto& [key, label] : kSettings) {
    // A value of spaces counts as not chosen.
    if (core::trim_white_space(registry::text_setting(settings, key)).empty()) {
      problems.push_back("Choose " + std::string(label));
    }
  }
  // The id is parsed only when all three settings are filled, so an empty registry gives "Choose a
  // registry" and not a second message about the same field.
  if (problems.empty() && !registry::parse_acr_resource_id(registry::text_setting(settings, "registry"))) {
    problems.push_back("Choose the registry again");
  }
  return problems;
}

std::string acr_watch_label(const Json& settings) {
  auto host = registry::parse_acr_resource_id(registry::text_setting(settings, "registry"));
  // An id that doesn't parse gives an empty label. The repository isn't checked, so a missing one
  // leaves "host/".
  if (!host) return "";
  return *host + "/" + registry::text_setting(settings, "repository");
}

ImageRecord acr_image_from_entry(std::string_view portal_link, std::string_view pull_name, std::string digest,
                                 std::vector<std::string> tags, const Json& entry) {
  ImageRecord r;
  r.digest = std::move(digest);
  r.tags = std::move(tags);
  // A negative number would wrap round in the unsigned size, so it leaves the size unset, as a
  // missing or non-integer one does.
  if (auto size = entry.find("imageSize"); size != entry.end() && size->is_number_integer() && *size >= 0) {
    r.size = size->get<std::uint64_t>();
  }
  if (auto arch = entry.find("architecture");
      arch != entry.end() && arch->is_string() && !arch->get_ref<const std::string&>().empty()) {
    // A platform needs an architecture; only the system has a fallback. "arm64" without an "os"
    // becomes "linux/arm64".
    auto os = entry.find("os");
    const std::string os_text = os != entry.end() && os->is_string() ? os->get<std::string>() : std::string("linux");
    r.platforms.push_back(os_text + "/" + arch->get<std::string>());
  }
  r.link = std::string(portal_link);
  r.pull_name = std::string(pull_name);
  // The order matters: createdTime is used only when lastUpdateTime is missing or isn't text.
  for (const char* member : {"lastUpdateTime", "createdTime"}) {
    if (auto t = entry.find(member); t != entry.end() && t->is_string()) {
      r.pushed_at = t->get<std::string>();
      break;
    }
  }
  return r;
}

std::vector<ImageRecord> acr_manifest_images(const Json& manifests, std::string_view portal_link,
                                             std::string_view pull_name) {
  std::vector<ImageRecord> out;
  if (!manifests.is_array()) return out;
  for (const auto& entry : manifests) {
    if (!entry.is_object()) continue;
    auto digest = entry.find("digest");
    // Without a digest there is nothing to identify the image by, so the entry is skipped. An
    // entry without tags is kept, with an empty tag list.
    if (digest == entry.end() || !digest->is_string()) continue;
    std::vector<std::string> tags;
    if (auto listed = entry.find("tags"); listed != entry.end())
      for (auto tag : core::json_array_strings(*listed)) tags.emplace_back(tag);
    out.push_back(acr_image_from_entry(portal_link, pull_name, digest->get<std::string>(), std::move(tags), entry));
  }
  return out;
}

ImageList list_acr_images(engine::PipelineHost& host, const std::optional<std::string>& account, const Json& settings,
                          const std::optional<std::vector<std::string>>& exact_tags, Json& /*scratch*/) {
  // The account, registry and repository checks all come before the first request, so a refusal
  // costs no call.
  if (!account) {
    return std::unexpected(ApiError::plain("Connect this trigger to a Microsoft account's Azure node.", 0));
  }
  const std::string directory = directory_of(settings);
  const std::string registry_id = registry::text_setting(settings, "registry");
  const auto login_host = registry::parse_acr_resource_id(registry_id);
  if (!login_host) return std::unexpected(ApiError::plain("Choose the registry again.", 400));
  const std::string repository = registry::text_setting(settings, "repository");
  // The name goes into both the request path and the pull name, so a malformed one such as
  // acme//api must stop here.
  if (!is_repository_name(repository)) return std::unexpected(ApiError::plain("Choose the repository again.", 400));

  const std::string base = "https://" + *login_host + "/acr/v1/" + joined_path(repository);
  const std::string link = portal_link(directory, registry_id);
  const std::string pull_name = *login_host + "/" + repository;
  const auto get = [&](std::string address, engine::Pairs query) {
    engine::ApiRequest request;
    request.path = std::move(address);
    request.query = std::move(query);
    if (!directory.empty()) request.headers.emplace_back("x-talvick-tenant", directory);
    return host.account_call(*account, std::move(request));
  };

  if (exact_tags) {
    std::vector<TagEntry> found;
    for (const auto& tag : *exact_tags) {
      auto answer = get(base + "/_tags/" + core::encode_path_segment(tag), {});
      if (!answer) {
        // A tag that doesn't exist is no failure: the remaining tags are still looked up. Another
        // error ends the lookup and drops what was found so far.
        if (answer.error().status == 404) continue;
        return std::unexpected(std::move(answer.error()));
      }
      const Json& body = answer->body;
      if (!body.is_object()) continue;
      auto entry = body.find("tag");
      if (entry == body.end() || !entry->is_object()) continue;
      auto digest = entry->find("digest");
      if (digest == entry->end() || !digest->is_string()) continue;
      // The tag is kept beside its record, whose own tag list is empty, so that group_tag_images
      // can merge tags that share a digest.
      found.emplace_back(tag, acr_image_from_entry(link, pull_name, digest->get<std::string>(), {}, *entry));
    }
    return group_tag_images(found);
  }
  // Asks for up to 100 manifests, latest first, and follows no further page.
  auto answer = get(base + "/_manifests", {{"orderby", "timedesc"}, {"n", "100"}});
  if (!answer) return std::unexpected(std::move(answer.error()));
  const Json& body = answer->body;
  // A body without "manifests" becomes null, which acr_manifest_images turns into an empty list,
  // so the caller sees success with no images.
  return acr_manifest_images(body.is_object() ? body.value("manifests", Json()) : Json(), link, pull_name);
}

const ImageSource& acr_source() {
  // One instance for the whole program, so the returned reference stays valid for the watches that
  // are built on it.
  static const ImageSource source{"acr", "Azure Container Registry", list_acr_images, acr_watch_label};
  return source;
}

}  // namespace talvick::pipelines::nodes::containers
