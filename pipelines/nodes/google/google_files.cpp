/*
 * Reads the files a user picked out of a step's settings and ties Google web links to those files.
 * The settings JSON goes through chosen_files, which drops entries it can't use instead of
 * failing, so callers have to handle an empty list; check_files_chosen turns that case into a
 * message. Links take another path: file_id_from_link finds the id in the address, and
 * same_file_link lets a link through only if both its host and its id fit.
 */
#include "pipelines/nodes/google/google_files.h"

#include "core/endpoints.h"
#include "core/text.h"
#include "core/url.h"
#include "pipelines/registry/node_ops.h"
#include "pipelines/store/template.h"

namespace talvick::pipelines::nodes::google {

using core::Json;

namespace {

// A member that is absent or isn't a string reads as empty. The contains test has to come first,
// because operator[] on a const Json must not be given a missing key.
std::string text_member(const Json& object, const char* name) {
  return object.contains(name) && object[name].is_string() ? object[name].get<std::string>() : std::string();
}

// The host of an origin such as "https://docs.google.com", lower-cased.
std::string host_of(const std::string& origin) {
  // An origin that can't be parsed, or has no host, gives an empty string.
  auto url = core::parse_url(origin);
  return url && url->host ? *url->host : std::string();
}

}  // namespace

void add_picked_files_setting(Json& schema, std::string_view pick_mime_types, std::string_view title,
                              std::string_view description, std::uint64_t max_items) {
  // Creates "properties" when the schema has none, and replaces a "files" property that is already
  // there.
  schema["properties"]["files"] = Json{{"type", "array"},
                                       {"title", title},
                                       {"description", description},
                                       {"format", "driveFiles"},
                                       {"pickMimeTypes", pick_mime_types},
                                       {"maxItems", max_items}};
}

bool is_drive_id(std::string_view id) {
  if (id.empty()) return false;
  for (unsigned char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::vector<ChosenFile> chosen_files(const Json& settings) {
  std::vector<ChosenFile> out;
  if (!settings.is_object() || !settings.contains("files") || !settings["files"].is_array()) return out;
  for (const Json& entry : settings["files"]) {
    // The limit counts accepted entries, so unusable ones don't use up places: 3 bad entries
    // followed by 25 good ones still give 25.
    if (out.size() >= kMostChosenFiles) break;
    if (!entry.is_object() || !entry.contains("id") || !entry["id"].is_string()) continue;
    const std::string id(store::trim_unicode_space(entry["id"].get_ref<const std::string&>()));
    if (!is_drive_id(id)) continue;
    // The picker hands Drive's "webViewLink"; a file written by hand may carry "url".
    std::string url = entry.contains("url") && entry["url"].is_string() ? entry["url"].get<std::string>()
                                                                         : text_member(entry, "webViewLink");
    out.push_back({id, text_member(entry, "name"), std::move(url), text_member(entry, "mimeType")});
  }
  return out;
}

std::vector<std::string> check_files_chosen(const Json& settings) {
  if (chosen_files(settings).empty()) return {"Choose at least one file"};
  return {};
}

std::optional<std::string> file_id_from_link(std::string_view text) {
  auto url = core::parse_url(text);
  if (!url) return std::nullopt;
  const std::string_view path = url->path;
  if (!path.starts_with('/')) return std::nullopt;
  std::vector<std::string_view> segments;
  // With "/spreadsheets/d/1AbC/edit" the segments are "spreadsheets", "d", "1AbC" and "edit", so
  // the id is "1AbC". The <= gives a path that ends in "/" a last, empty segment, which is refused
  // below as an id.
  for (std::size_t begin = 1; begin <= path.size();) {
    std::size_t end = path.find('/', begin);
    if (end == std::string_view::npos) end = path.size();
    segments.push_back(path.substr(begin, end - begin));
    begin = end + 1;
  }
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (segments[i] != "d" && segments[i] != "folders") continue;
    if (i + 1 >= segments.size() || segments[i + 1].empty()) return std::nullopt;
    return std::string(segments[i + 1]);
  }
  return std::nullopt;
}

std::optional<std::string> same_file_link(std::string_view link, std::string_view file_id) {
  const std::string docs = host_of(core::endpoints()->google_docs_web);
  const std::string drive = host_of(core::endpoints()->google_drive_web);
  // These are views, so docs and drive must stay alive as named strings until the link has been
  // checked.
  const std::string_view hosts[] = {docs, drive};
  auto shown = registry::https_link_on_hosts(link, hosts);
  if (!shown) return std::nullopt;
  auto id = file_id_from_link(link);
  if (!id || !core::iequals_ascii(*id, file_id)) return std::nullopt;
  return shown;
}

}  // namespace talvick::pipelines::nodes::google
