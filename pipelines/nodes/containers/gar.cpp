/*
 * Lists the images of one Artifact Registry package by reading the Docker images of its whole
 * repository and keeping the entries whose address belongs to the chosen image. The settings are
 * read into a GarSettings value, which then supplies the request path, the address prefix used for
 * matching, the pull name and the console link. The listing checks the account and settings first,
 * fetches the pages, converts the entries, and last applies the exact tags, if there are any. The
 * source object joins the listing with its label function for the image watchers.
 */
#include "pipelines/nodes/containers/gar.h"

#include <algorithm>
#include <limits>

#include "core/endpoints.h"
#include "core/shared_text.h"
#include "core/unicode.h"
#include "pipelines/engine/invoke.h"
#include "pipelines/registry/cloud_ids.h"
#include "pipelines/registry/choice_setting.h"
#include "pipelines/registry/node_ops.h"

namespace talvick::pipelines::nodes::containers {

namespace {

using engine::ApiError;

// Artifact Registry's Docker hosts are "{region}-docker.pkg.dev".
constexpr std::string_view kDockerDomain = "-docker.pkg.dev";
// The cap counts pages of the whole repository, before one image's entries are picked out, so
// other images in the repository use up the same pages.
constexpr std::size_t kMostPages = 3;

// The image is joined as it stands, so "team/api" keeps its slash. list_gar_images adds "@" to
// this name to match entries, so a change here also changes which images are found.
std::string pull_name_of(const GarSettings& s) {
  return s.region + std::string(kDockerDomain) + "/" + s.project + "/" + s.repository + "/" + s.image;
}

// A decimal text of digits (one leading "+" allowed) that fits 64 bits.
std::optional<std::uint64_t> decimal_u64(std::string_view text) {
  // Takes off one sign only: "+5" gives 5, while "+" is empty and "++5" meets a non-digit, and
  // both give nothing.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. The largest value is 18446744073709551615: after
    // 1844674407370955161 a final 5 still fits, while for a 6 the limit drops to
    // 1844674407370955160 and the text is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

Json gar_choice_field(std::string_view title, std::string_view what, const std::vector<std::string_view>& after) {
  return registry::choice_setting("gar", title, what, after, 300);
}

GarSettings read_gar_settings(const Json& settings) {
  return GarSettings{registry::text_setting(settings, "project"), registry::text_setting(settings, "region"),
                     registry::text_setting(settings, "repository"), registry::text_setting(settings, "image")};
}

std::vector<std::string> check_gar_settings(const Json& settings) {
  static constexpr registry::SettingPair kPairs[] = {
      {"project", "a project"}, {"region", "a region"}, {"repository", "a repository"}, {"image", "an image"}};
  std::vector<std::string> problems;
  for (const auto& pair : kPairs) {
    if (core::trim_white_space(registry::text_setting(settings, pair.key)).empty()) {
      problems.push_back("Choose " + std::string(pair.label));
    }
  }
  return problems;
}

std::string gar_watch_label(const Json& settings) {
  const GarSettings s = read_gar_settings(settings);
  // Only the image decides whether there is a label; other missing settings just leave gaps in it.
  if (s.image.empty()) return "";
  return pull_name_of(s);
}

std::expected<std::vector<Json>, ApiError> gar_list_pages(engine::PipelineHost& host, const std::string& account,
                                                         std::string address, std::string_view array_key) {
  engine::ApiRequest first;
  first.path = std::move(address);
  first.query = {{"pageSize", "1000"}};
  return engine::google_list_pages(host, account, std::move(first), array_key, kMostPages);
}

// Joins os, architecture and variant, as in "linux/arm64/v8". Without an architecture there is no
// platform, an os that is missing or not text counts as "linux", and an empty variant is left out.
std::optional<std::string> gar_platform(const Json& manifest) {
  if (!manifest.is_object()) return std::nullopt;
  auto arch = manifest.find("architecture");
  if (arch == manifest.end() || !arch->is_string() || arch->get_ref<const std::string&>().empty()) return std::nullopt;
  auto os = manifest.find("os");
  std::string out = os != manifest.end() && os->is_string() ? os->get<std::string>() : std::string("linux");
  out += "/" + arch->get<std::string>();
  if (auto variant = manifest.find("variant");
      variant != manifest.end() && variant->is_string() && !variant->get_ref<const std::string&>().empty()) {
    out += "/" + variant->get<std::string>();
  }
  return out;
}

std::optional<ImageRecord> gar_image_from_entry(const Json& element, std::string_view uri_prefix,
                                                const GarSettings& s) {
  if (!element.is_object()) return std::nullopt;
  // The prefix ends in "@", so for the image "api" an entry of "api/worker" doesn't match.
  auto uri = element.find("uri");
  if (uri == element.end() || !uri->is_string() || !uri->get_ref<const std::string&>().starts_with(uri_prefix))
    return std::nullopt;
  ImageRecord r;
  r.digest = uri->get<std::string>().substr(uri_prefix.size());
  if (auto size = element.find("imageSizeBytes"); size != element.end()) {
    // Google's JSON writes 64-bit integers as text, so text is the usual form; a plain number is
    // taken too unless it is negative.
    if (size->is_string()) r.size = decimal_u64(size->get_ref<const std::string&>());
    else if (size->is_number_integer() && *size >= 0) r.size = size->get<std::uint64_t>();
  }
  if (auto tags = element.find("tags"); tags != element.end()) {
    for (auto tag : core::json_array_strings(*tags)) r.tags.emplace_back(tag);
  }
  if (auto manifests = element.find("imageManifests"); manifests != element.end() && manifests->is_array()) {
    for (const auto& m : *manifests) {
      if (auto platform = gar_platform(m)) r.platforms.push_back(std::move(*platform));
    }
  }
  // The image must be one path segment in the link, so "team/api" becomes "team%2Fapi" here but
  // keeps its slash in the pull name.
  r.link = core::endpoints()->google_cloud_console + "/artifacts/docker/" + s.project + "/" + s.region + "/" +
           s.repository + "/" + core::encode_path_segment(s.image) + "/" + r.digest + "?project=" + s.project;
  r.pull_name = pull_name_of(s);
  // The upload time wins and the update time is the fallback; the text is stored as received.
  for (const char* member : {"uploadTime", "updateTime"}) {
    if (auto t = element.find(member); t != element.end() && t->is_string()) {
      r.pushed_at = t->get<std::string>();
      break;
    }
  }
  return r;
}

ImageList list_gar_images(engine::PipelineHost& host, const std::optional<std::string>& account, const Json& settings,
                          const std::optional<std::vector<std::string>>& exact_tags, Json& /*scratch*/) {
  if (!account) {
    return std::unexpected(ApiError::plain("Connect this trigger to a Google account's Google Cloud node.", 0));
  }
  const GarSettings s = read_gar_settings(settings);
  // These three ids become part of the request path, so they are checked first. The image is not
  // sent, only compared and shown, so it just has to be non-empty.
  if (!registry::is_artifact_registry_id(s.project) || !registry::is_artifact_registry_id(s.region) ||
      !registry::is_artifact_registry_id(s.repository)) {
    return std::unexpected(ApiError::plain("Choose the project, region and repository again.", 400));
  }
  if (s.image.empty()) return std::unexpected(ApiError::plain("Choose the image.", 400));
  const std::string address = core::endpoints()->google_artifact_registry + "/v1/projects/" + s.project +
                              "/locations/" + s.region + "/repositories/" + s.repository + "/dockerImages";
  auto listed = gar_list_pages(host, *account, address, "dockerImages");
  if (!listed) {
    ApiError error = std::move(listed.error());
    // Only a 404 gets new wording, and it keeps its status; other errors go back as they came.
    if (error.status == 404) {
      error.message = "Artifact Registry has no repository " + s.repository + " in " + s.region + " (project " +
                      s.project + ").";
    }
    return std::unexpected(std::move(error));
  }
  const std::string prefix = pull_name_of(s) + "@";
  std::vector<ImageRecord> records;
  for (const auto& element : *listed) {
    if (auto record = gar_image_from_entry(element, prefix, s)) records.push_back(std::move(*record));
  }
  if (exact_tags) {
    // Tags are filtered after the listing, not by the service. An empty list of exact tags removes
    // all records, and an untagged image never passes; without a list, untagged images stay.
    std::erase_if(records, [&](const ImageRecord& r) {
      return std::none_of(r.tags.begin(), r.tags.end(), [&](const std::string& tag) {
        return std::find(exact_tags->begin(), exact_tags->end(), tag) != exact_tags->end();
      });
    });
  }
  return records;
}

const ImageSource& gar_source() {
  // Created on first use and never destroyed before the program ends, so callers may keep the
  // reference.
  static const ImageSource source{"gar", "Artifact Registry", list_gar_images, gar_watch_label};
  return source;
}

}  // namespace talvick::pipelines::nodes::containers
