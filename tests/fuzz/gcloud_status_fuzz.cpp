// Google Cloud's status answers as the health and alert triggers read them: the input is the
// answer to every request (Cloud Run's service list, Compute Engine's aggregated instances, GKE's
// clusters, Cloud Monitoring's alerts, Logging's crash entries). Checks besides no crash: the health
// view reads at most ten pages of each paged list and its keys are "run:", "vm:" or "gke:" ones,
// every health event and alert item has all its members, and crash items are at most ten and
// count their lines.
#include "core/json.h"
#include "pipelines/engine/host.h"
#include "pipelines/nodes/gcloud/alerts.h"
#include "pipelines/nodes/gcloud/health.h"
#include "pipelines/nodes/gcloud/run.h"
#include "tests/fuzz/fuzz_loop.h"

namespace {

namespace gcloud = talvick::pipelines::nodes::gcloud;
namespace engine = talvick::pipelines::engine;
using talvick::core::Json;

std::optional<std::string> check(std::string_view input) {
  auto answer = talvick::core::parse_json(input);
  if (!answer) return std::nullopt;
  engine::TestHost host;
  std::size_t calls = 0;
  host.on_account_call = [&](const std::string&, engine::ApiRequest) -> engine::ApiResult {
    ++calls;
    engine::ApiResponse out;
    out.status = 200;
    out.body = *answer;
    return out;
  };
  auto items = gcloud::list_resource_health(host, "a", Json{{"project", "p"}, {"service", "project"}});
  if (!items) return "a readable answer failed the health view";
  if (calls > 21) return "more than ten pages of a list";
  for (const auto& i : *items) {
    if (!i.key.starts_with("run:") && !i.key.starts_with("vm:") && !i.key.starts_with("gke:"))
      return "a key of another form";
    if (gcloud::health_change_event("p", i, 0).size() != 12) return "an event without its members";
  }
  std::vector<Json> alerts;
  if (answer->is_object() && answer->contains("alerts") && (*answer)["alerts"].is_array())
    alerts.assign((*answer)["alerts"].begin(), (*answer)["alerts"].end());
  else
    alerts.push_back(*answer);
  for (const auto& a : alerts) {
    if (gcloud::alert_item("p", a).size() != 11) return "an alert item without its members";
    (void)gcloud::alert_matches_settings(Json{{"minSeverity", "ERROR"}, {"policyContains", "Disk"}}, a);
    if (a.is_object() && a.contains("name") && a["name"].is_string()) (void)gcloud::is_alert_name(a["name"].get_ref<const std::string&>());
  }
  std::vector<Json> lines;
  if (answer->is_object() && answer->contains("entries") && (*answer)["entries"].is_array())
    lines.assign((*answer)["entries"].begin(), (*answer)["entries"].end());
  const auto groups = gcloud::group_crash_lines(lines);
  std::size_t counted = 0;
  for (const auto& g : groups) counted += g.count;
  if (counted != lines.size()) return "a crash line that no group counts";
  if (gcloud::crash_items(groups, "p").size() > 10) return "more than ten crash items";
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  return talvick::fuzz::run(
      argc, argv,
      {"gcloud_status", check,
       {"{\"items\":[", "{\"metadata\":{\"name\":", "\"labels\":{\"cloud.googleapis.com/location\":",
        "\"status\":{\"conditions\":[{\"type\":\"Ready\",\"status\":", "\"continue\":", "\"nextPageToken\":",
        "{\"items\":{\"zones/a\":{\"instances\":[", "\"id\":", "\"zone\":", "\"clusters\":[", "\"alerts\":[",
        "\"policy\":{\"displayName\":", "\"severity\":\"CRITICAL\"", "\"openTime\":\"2027-01-15T08:00:00Z\"",
        "\"state\":\"CLOSED\"", "\"entries\":[", "\"jsonPayload\":{\"reason\":\"BackOff\"}", "}", "]", "1e30",
        "\"\u00a0\""},
       {},
       65536});
}
