// Cloud Logging's entries:list answers as the Google Cloud log steps read them: every entry made
// into a log item, its kind key and its line id, and the log trigger's grouping of the page; the
// same answer read as Artifact Registry's location, repository and image lists.
// Checks besides no crash: an item always has its twelve members, its text stays within 2000
// characters and a cut mark, a kind key is "g:" and the group or "h:" and 16 hex digits, and the
// groups are at most ten and count every line, and a repository's detail stays within 60.
#include "core/json.h"
#include "core/text.h"
#include "pipelines/nodes/gcloud/logging.h"
#include "pipelines/nodes/gcloud/options.h"
#include "pipelines/nodes/gcloud/steps.h"
#include "tests/fuzz/fuzz_loop.h"

namespace {

namespace gcloud = talvick::pipelines::nodes::gcloud;
using talvick::core::Json;

std::optional<std::string> check(std::string_view input) {
  auto answer = talvick::core::parse_json(input);
  if (!answer) return std::nullopt;
  std::vector<Json> entries;
  if (answer->is_object() && answer->contains("entries") && (*answer)["entries"].is_array())
    for (const auto& e : (*answer)["entries"]) entries.push_back(e);
  else
    entries.push_back(*answer);
  for (const auto& e : entries) {
    const Json item = gcloud::log_entry_item("p1", e);
    if (item.size() != 12) return "an item without its members";
    const std::string& text = item["text"].get_ref<const std::string&>();
    if (talvick::core::truncate_chars(text, 2001).size() != text.size()) return "a text beyond the cut";
    const std::string key = gcloud::log_kind_key(e);
    if (!key.starts_with("g:") && !(key.starts_with("h:") && key.size() == 18)) return "a kind key of another form";
    (void)gcloud::entry_line_id(e, gcloud::entry_time_ms(e, 0));
  }
  // Artifact Registry's lists as the option lists read them.
  (void)gcloud::gar_location_options(entries);
  for (const auto& o : gcloud::gar_repository_options(entries))
    if (o.detail && talvick::core::truncate_chars(*o.detail, 60) != *o.detail) return "a repository detail over 60";
  (void)gcloud::gar_image_options(entries);
  const auto items = gcloud::group_log_lines("p1", entries);
  if (items.size() > 10) return "more than ten groups";
  std::size_t counted = 0;
  for (const auto& i : items) counted += i["count"].get<std::size_t>();
  if (items.size() < 10 && counted != entries.size()) return "a line that no group counts";
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  return talvick::fuzz::run(
      argc, argv,
      {"gcloud_entries", check,
       {"{\"entries\":[", "{\"textPayload\":", "\"jsonPayload\":{\"message\":", "\"protoPayload\":{\"status\":",
        "\"resource\":{\"type\":\"k8s_container\",\"labels\":{", "\"errorGroups\":[{\"id\":", "\"logName\":",
        "\"%2F\"", "\"timestamp\":\"2026-10-27T11:30:00Z\"", "\"insertId\":", "\"labels\":{", "}", "]", "1e30",
        "\"\u00a0\"", "\"ÄÖ\""},
       {},
       65536});
}
