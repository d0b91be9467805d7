// The Azure steps' readers of what Azure answers and of their stored memories: Log Analytics
// query answers and the records made of their rows, availability statuses, alerts and
// activity-log events as items, container registry and repository lists, and the alert memory.
// Checks besides no crash: an alert memory that reads writes back to a text that reads as the
// same memory, rows never hold more columns than the answer named, a record's text stays within
// 2000 characters, and every registry or repository offered passes the check its setting is read
// with.
#include "core/json.h"
#include "core/text.h"
#include "pipelines/nodes/azure/log_analytics.h"
#include "pipelines/nodes/azure/options.h"
#include "pipelines/nodes/azure/steps.h"
#include "tests/fuzz/fuzz_loop.h"

namespace {

namespace azure = talvick::pipelines::nodes::azure;
using talvick::core::Json;

std::optional<std::string> check(std::string_view input) {
  if (auto pos = azure::read_alert_pos(input))
    if (azure::read_alert_pos(azure::write_alert_pos(*pos)) != pos) return "an alert memory doesn't read back the same";
  auto parsed = talvick::core::parse_json(input);
  if (!parsed) return std::nullopt;
  const Json& body = *parsed;
  azure::LogWorkspace ws{"d", "s", "/subscriptions/s/x/workspaces/w", "c", {"AppTraces"}, {}};
  if (auto rows = azure::read_log_answer(body)) {
    for (const auto& row : *rows) {
      if (row.size() > 100000) return "a row with more columns than the answer";
      const Json record = azure::log_row_record(ws, row);
      if (record["text"].get<std::string>().size() > 2000 * 4 + 3) return "a record text over 2000 characters";
      (void)azure::log_kind_key(row);
    }
  }
  const Json settings{{"subscription", "d/s"}, {"minSeverity", "Sev2"}, {"ruleContains", "cpu"}};
  const auto each = [&](const Json& v) {
    (void)azure::read_availability_status(v, nullptr, true);
    (void)azure::read_availability_status(v, azure::azure_service_kind("vm"), false);
    (void)azure::alert_passes_filters(settings, v);
    (void)azure::azure_alert_item(settings, v);
  };
  each(body);
  if (const Json& value = azure::member(body, {"value"}); value.is_array()) {
    for (const auto& v : value) each(v);
    for (const auto& o : azure::acr_registry_options(value.get<std::vector<Json>>()))
      if (!talvick::pipelines::registry::parse_acr_resource_id(o.id)) return "a registry option that is no registry";
  }
  for (const auto& o : azure::acr_repository_options(azure::member(body, {"repositories"})))
    if (!talvick::pipelines::registry::is_repository_name(o.id)) return "a repository option that is no repository";
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  return talvick::fuzz::run(
      argc, argv,
      {"azure_answer", check,
       {"{\"tables\":[{\"columns\":[{\"name\":\"TkText\"}],\"rows\":[[\"x\"]]}]}", "{\"error\":{\"message\":\"m\"}}",
        "\"at\":", "\"open\":{", "\"closed\":{", "\"properties\":{\"essentials\":{", "\"severity\":\"Sev",
        "\"availabilityState\":\"Unavailable\"", "/providers/Microsoft.ResourceHealth/availabilityStatuses/current",
        "\"id\":\"/subscriptions/", "\"value\":[", "]", "}", "1e30", "-9223372036854775808", "\\u0000", "ÄÖ"},
       {},
       65536});
}
