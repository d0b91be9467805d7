// The loopback Azure and Google Cloud of the C++ tests as one program, for the npm clients'
// check: `talvick_cloud_status_peer FOLDER` makes the run's CA, writes its certificate to
// FOLDER/ca.pem, fills Resource Manager (a web app and its availability status), Log Analytics
// (two rows) and Cloud Logging (two entries), and prints one JSON line: the two servers' ports,
// and "ours", the requests our steps make for the same reads (address, query pairs, body), so the
// clients' requests can be compared with them. It serves until stdin closes.
#include <unistd.h>

#include <fstream>
#include <iostream>

#include "core/local_time.h"
#include "core/time.h"
#include "pipelines/engine/host.h"
#include "pipelines/nodes/azure/log_analytics.h"
#include "pipelines/nodes/azure/steps.h"
#include "pipelines/nodes/gcloud/logging.h"
#include "tests/support/azure_peer.h"
#include "tests/support/gcloud_status.h"
#include "tests/support/test_ca.h"

namespace {

using talvick::core::Json;
namespace engine = talvick::pipelines::engine;
namespace azure = talvick::pipelines::nodes::azure;
namespace gcloud = talvick::pipelines::nodes::gcloud;

// The directory the loopback Azure lists as its tenant. The subscription entry, our steps'
// settings and the printed JSON line use this same constant, so they can't drift apart.
constexpr const char* kDir = "contoso.example";
constexpr const char* kSub = "8f2c0000-1111-2222-3333-44444444b1d0";
// The subscription id is spelled out again inside this path, so a change to kSub has to be made
// here too. The resource list, the availability status and the log rows all refer to the app by
// this id.
constexpr const char* kApp = "/subscriptions/8f2c0000-1111-2222-3333-44444444b1d0/resourceGroups/prod-rg/providers/Microsoft.Web/sites/orders-api";

// Turns a recorded request into the form the clients' requests are compared with. The query
// becomes an array of [name, value] pairs, which keeps its order and any repeated name, and stays
// [] when there is none. A body that isn't JSON, or no body at all, comes out as null.
Json request_json(const engine::ApiRequest& r) {
  Json query = Json::array();
  for (const auto& [k, v] : r.query) query.push_back({k, v});
  Json body;
  if (const auto* j = std::get_if<engine::JsonBody>(&r.body)) body = j->value;
  return Json{{"method", r.method}, {"address", r.path}, {"query", query}, {"body", body}};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: talvick_cloud_status_peer FOLDER\n";
    return 2;
  }
  talvick::test::TestCa ca;
  {
    // The folder must already exist, as opening the stream doesn't create it. The block closes the
    // file before the JSON line is printed, so a reader that waits for that line finds the whole
    // certificate.
    std::ofstream out(std::string(argv[1]) + "/ca.pem");
    out << ca.ca_pem();
    if (!out) {
      std::cerr << "talvick_cloud_status_peer: can't write " << argv[1] << "/ca.pem\n";
      return 1;
    }
  }
  // One clock reading serves both the sample data and the query windows. Rows and entries lie at
  // now - 60,000 and now - 59,000 ms, well inside windows that start at now - 3,600,000 ms.
  const auto now = static_cast<std::int64_t>(talvick::core::now_ms());
  talvick::test::AzurePeer az(ca);
  {
    // The peer's data is filled under its mutex, which the end of the block releases.
    std::lock_guard g(az.mutex);
    az.tenants = {{{"tenantId", kDir}, {"displayName", "Contoso"}}};
    az.subscriptions = {{kDir, kSub, "acme-prod"}};
    az.resources = {{{"id", kApp}, {"name", "orders-api"}, {"type", "Microsoft.Web/sites"}, {"location", "westeurope"}}};
    std::string key = kApp;
    // The status is stored under the id in lower case, so "/resourceGroups/prod-rg" becomes
    // "/resourcegroups/prod-rg", while the resource list keeps the mixed case. The cast to
    // unsigned char is needed because tolower is undefined for negative values.
    for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    az.health[key] = {{"availabilityState", "Unavailable"}, {"summary", "The app is down."}, {"reasonType", "Unplanned"}};
    talvick::test::AzurePeer::Workspace w;
    w.id = std::string("/subscriptions/") + kSub + "/resourceGroups/prod-rg/providers/Microsoft.OperationalInsights/workspaces/prod-logs";
    w.name = "prod-logs";
    w.location = "westeurope";
    // Log rows are filed under this id and not under the workspace's resource path. The rows below
    // and the query step's workspace repeat it, so all three must match.
    w.customer_id = "cid-0001";
    w.tables = {{"AppTraces", "Analytics"}};
    az.workspaces = {w};
    for (int i = 0; i < 2; ++i)
      az.rows["cid-0001"].push_back({{"TkTime", talvick::core::format_utc_ms(now - 60'000 + i * 1000)},
                                     {"TkArrived", talvick::core::format_utc_ms(now - 60'000 + i * 1000)},
                                     {"TkId", "row-" + std::to_string(i + 1)},
                                     {"TkResource", kApp},
                                     {"TkName", "orders-api"},
                                     {"TkTable", "AppTraces"},
                                     {"TkLevel", "ERROR"},
                                     {"TkText", "TypeError " + std::to_string(i + 1)},
                                     {"TkGroup", ""}});
  }
  // The token returned here is printed again as "googleToken", so the two literals must stay
  // equal.
  talvick::test::GcloudPeer google(ca, [] { return std::string("ya29.npm-cloud"); });
  for (int i = 0; i < 2; ++i)
    google.logging().line(now - 60'000 + i * 1000, "upstream error " + std::to_string(i + 1));

  // Our steps' requests for the same reads, as they leave for the accounts service.
  engine::TestHost host;
  std::vector<engine::ApiRequest> sent;
  // Records each request and answers it at once with 200 and an empty object, so our steps never
  // reach the loopback servers. Their results mean nothing here and are discarded; only what they
  // sent counts.
  host.on_account_call = [&](const std::string&, engine::ApiRequest r) -> engine::ApiResult {
    sent.push_back(r);
    engine::ApiResponse out;
    out.status = 200;
    out.body = Json::object();
    return out;
  };
  // The setting joins directory and subscription with a slash, while build_log_query below takes
  // the bare subscription id.
  const Json az_settings{{"subscription", std::string(kDir) + "/" + kSub}, {"resourceGroup", "*"}, {"service", "web"},
                         {"resource", "*"},  {"severity", "ERROR"}};
  (void)azure::list_resource_health(host, "m1", az_settings);
  const std::string kql = azure::build_log_query(az_settings, kSub, {"AppTraces"},
                                                 azure::LogWindow{azure::LogWindow::Form::Since, now - 3'600'000, 0},
                                                 "ERROR", 50);
  azure::LogWorkspace ws;
  ws.customer_id = "cid-0001";
  (void)azure::run_log_query(azure::AzureAccess{host, "m1"}, ws, kql);
  // The severity filter is built first and the start time is then added to it. The finished text
  // is both sent by the step and printed, so clients can use exactly the same filter.
  const std::string filter = gcloud::log_filter_since(gcloud::build_log_filter(Json{{"service", "run"}}, "ERROR"),
                                                     now - 3'600'000);
  (void)gcloud::list_log_entries(host, "g1", "acme-prod", filter, true, 50, std::nullopt);
  // Requests keep the order of the calls above: resource health, then the log query, then the log
  // entries.
  Json ours = Json::array();
  for (const auto& r : sent) ours.push_back(request_json(r));

  // Both point calls must come before the JSON line, which looks the servers' ports up in these
  // endpoints.
  talvick::core::Endpoints e;
  az.point(e, ca);
  google.point(e, ca);
  std::cout << Json{{"azurePort", e.test.loopback_ports.at(talvick::test::AzurePeer::kArm)},
                    {"googlePort", e.test.loopback_ports.at("logging.googleapis.com")},
                    {"googleToken", "ya29.npm-cloud"},
                    {"directory", kDir},
                    {"subscription", kSub},
                    {"app", kApp},
                    {"kql", kql},
                    {"filter", filter},
                    {"ours", ours}}
                   .dump()
            << std::endl;
  // Bytes that arrive on stdin are thrown away. The loop ends at end of file or on a read error,
  // and the servers stay up until main returns.
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  // Looked at only after stdin has closed, so that everything the clients sent is covered. One
  // problem on either server turns the exit code into 1, which lets the caller fail its check
  // without reading stderr.
  for (const auto& p : az.problems()) std::cerr << "talvick_cloud_status_peer: " << p << "\n";
  if (google.bad_requests() > 0) std::cerr << "talvick_cloud_status_peer: " << google.bad_requests() << " bad requests\n";
  return az.problems().empty() && google.bad_requests() == 0 ? 0 : 1;
}
