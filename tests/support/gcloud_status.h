// Google Cloud's status services as they answer: Cloud Run's Knative service list (v1, paged by
// "limit" and "continue"), one service of the Admin API (v2) and one revision from the regional
// Knative host ({region}-run.googleapis.com), Compute Engine's aggregated instance list (by zone scope, paged by
// "maxResults" and "pageToken"), GKE's cluster list of all locations, and Cloud Monitoring's
// alerts (newest openings first, pages of "pageSize", one alert by name). Tests use the model on
// a TestHost directly, or behind GcloudPeer: one TLS server of the run's CA that answers as each
// service's host (by Host), Cloud Logging included, and checks every request's bearer.
#pragma once

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/endpoints.h"
#include "core/local_time.h"
#include "pipelines/engine/host.h"
#include "tests/support/gcloud_logging.h"
#include "tests/support/loopback_http.h"
#include "tests/support/test_ca.h"

namespace talvick::test {

// Holds services, VMs, clusters, alerts and revisions as ready-made JSON and serves them as API
// answers. Tests fill it through setters that replace an entry of the same identity. answer() then
// logs the request, gives the queued failure if it fits, and otherwise picks a route by base and
// path. attach() puts answer() behind a TestHost's account calls; the peer below calls it for
// requests that came over TLS. The methods share one lock, and direct use of the public fields
// needs it too while requests may be running.
class FakeGcloudStatus {
 public:
  using Json = core::Json;

  void run_service(const std::string& location, const std::string& name, std::optional<std::string> ready,
                   std::string message = {}) {
    std::lock_guard guard(mutex);
    // Name and location together identify a service, so one name may stand in two regions. The new
    // entry goes to the end of the list, which can shift the offsets that page tokens carry.
    std::erase_if(services, [&](const Json& s) {
      return s["metadata"]["name"] == name && s["metadata"]["labels"]["cloud.googleapis.com/location"] == location;
    });
    Json conditions = Json::array({{{"type", "ConfigurationsReady"}, {"status", "True"}}});
    // Without `ready` the service has no Ready condition at all, which is not the same as one with
    // a status of "Unknown".
    if (ready) conditions.push_back({{"type", "Ready"}, {"status", *ready}, {"message", message}});
    services.push_back({{"metadata", {{"name", name}, {"labels", {{"cloud.googleapis.com/location", location}}}}},
                        {"status", {{"conditions", conditions}}}});
  }
  void vm(const std::string& id, const std::string& name, const std::string& zone, const std::string& status,
          std::string message = {}) {
    std::lock_guard guard(mutex);
    // The id alone decides what is replaced: VMs of equal name live side by side, and one given
    // again under its id can change its zone or name.
    std::erase_if(vms, [&](const Json& v) { return v["id"] == id; });
    vms.push_back({{"id", id},
                   {"name", name},
                   {"zone", "https://www.googleapis.com/compute/v1/projects/p/zones/" + zone},
                   {"status", status},
                   {"statusMessage", message}});
  }
  void cluster(const std::string& location, const std::string& name, const std::string& status,
               std::string message = {}) {
    std::lock_guard guard(mutex);
    std::erase_if(clusters, [&](const Json& c) { return c["name"] == name && c["location"] == location; });
    clusters.push_back({{"name", name}, {"location", location}, {"status", status}, {"statusMessage", message}});
  }
  // An alert of the project; `closed_ms` set makes it CLOSED.
  void alert(const std::string& project, const std::string& id, std::int64_t opened_ms,
             std::optional<std::int64_t> closed_ms = std::nullopt, std::string policy = "High error rate",
             std::string severity = "ERROR") {
    std::lock_guard guard(mutex);
    const std::string name = "projects/" + project + "/alerts/" + id;
    std::erase_if(alerts, [&](const Json& a) { return a["name"] == name; });
    Json a{{"name", name},
           {"state", closed_ms ? "CLOSED" : "OPEN"},
           {"openTime", core::format_utc_ms(opened_ms)},
           {"policy", {{"displayName", policy}}},
           {"metric", {{"type", "run.googleapis.com/request_count"}}},
           {"resource", {{"type", "cloud_run_revision"}, {"labels", {{"service_name", "api"}}}}}};
    // An empty severity leaves the field out instead of sending an empty text.
    if (!severity.empty()) a["policy"]["severity"] = severity;
    if (closed_ms) a["closeTime"] = core::format_utc_ms(*closed_ms);
    alerts.push_back(std::move(a));
  }

  // A service as the Admin API (v2) gives it, and a revision as the regional Knative API does.
  void run_service_v2(const std::string& project, const std::string& region, const std::string& name, Json body) {
    std::lock_guard guard(mutex);
    // Both the map key and the body's "name", over any name the caller put there. answer() gets
    // the same text by cutting the four characters of "/v2/" off the path, so the key has to keep
    // this shape.
    const std::string full = "projects/" + project + "/locations/" + region + "/services/" + name;
    body["name"] = full;
    services_v2[full] = std::move(body);
  }
  void revision(const std::string& project, const std::string& name, Json body) {
    std::lock_guard guard(mutex);
    body["metadata"]["name"] = name;
    // The region takes no part in the key, so a revision is found through any regional host.
    revisions[project + "/" + name] = std::move(body);
  }

  // `path` is the address without the service's base (its host), `query` decoded.
  engine::ApiResult answer(const std::string& base, const std::string& path, const engine::Pairs& query) {
    std::lock_guard guard(mutex);
    engine::ApiRequest logged;
    // Logged before a failure or route is tried, so calls() counts failed and unknown addresses
    // too. The query is kept apart, so neither calls() nor a failure's text can match on it.
    logged.path = base + path;
    logged.query = query;
    requests.push_back(logged);
    // Only the front failure is compared. One that doesn't match stays and holds back those behind
    // it, so queue them in the order in which the requests will come.
    if (!failures.empty() && logged.path.find(failures.front().first) != std::string::npos) {
      auto e = failures.front().second;
      failures.erase(failures.begin());
      return std::unexpected(std::move(e));
    }
    const auto q = [&](const std::string& key) -> std::optional<std::string> {
      for (const auto& [k, v] : query)
        if (k == key) return v;
      return std::nullopt;
    };
    const auto ok = [](Json body) {
      engine::ApiResponse out;
      out.status = 200;
      out.body = std::move(body);
      return engine::ApiResult(std::move(out));
    };
    const auto endpoints = core::endpoints();
    if (base.ends_with("-run.googleapis.com") && path.starts_with("/apis/serving.knative.dev/v1/namespaces/")) {
      const std::string rest = path.substr(std::string("/apis/serving.knative.dev/v1/namespaces/").size());
      const auto slash = rest.find("/revisions/");
      // For "p/revisions/api-1" the find gives 1; the text before it and the text 11 characters
      // on, past "/revisions/", join to the key "p/api-1".
      if (slash != std::string::npos)
        if (auto it = revisions.find(rest.substr(0, slash) + "/" + rest.substr(slash + 11)); it != revisions.end())
          return ok(it->second);
      return std::unexpected(engine::ApiError::plain("Revision not found.", 404));
    }
    if (base == endpoints->google_run && path.starts_with("/v2/projects/")) {
      if (auto it = services_v2.find(path.substr(4)); it != services_v2.end()) return ok(it->second);
      return std::unexpected(engine::ApiError::plain("Resource not found.", 404));
    }
    if (base == endpoints->google_run && path.starts_with("/apis/serving.knative.dev/v1/namespaces/") &&
        path.ends_with("/services")) {
      const std::size_t size = std::stoul(q("limit").value_or("500"));
      // The token is the offset of the next item as text. With five services and a limit of 2,
      // pages start at 0, 2 and 4, and the last has no token since 4 + 2 is not below 5.
      const std::size_t from = std::stoul(q("continue").value_or("0"));
      Json items = Json::array();
      for (std::size_t i = from; i < services.size() && i < from + size; ++i) items.push_back(services[i]);
      Json body{{"items", items}, {"metadata", Json::object()}};
      // `endless` gives a token even past the end, where the pages are empty, so only a client
      // with a page limit of its own stops. The alert list doesn't follow this flag.
      if (from + size < services.size() || endless) body["metadata"]["continue"] = std::to_string(from + size);
      return ok(std::move(body));
    }
    if (base == endpoints->google_compute && path.starts_with("/compute/v1/projects/") &&
        path.ends_with("/aggregated/instances")) {
      const std::size_t size = std::stoul(q("maxResults").value_or("500"));
      const std::size_t from = std::stoul(q("pageToken").value_or("0"));
      Json items = Json::object();
      for (std::size_t i = from; i < vms.size() && i < from + size; ++i) {
        const std::string zone = vms[i]["zone"].get<std::string>();
        // The page size counts VMs over all zones, so one zone can be split over two pages and the
        // reader has to merge them. The scope's name is what follows the last slash of the zone's
        // address.
        items["zones/" + zone.substr(zone.rfind('/') + 1)]["instances"].push_back(vms[i]);
      }
      // A scope with a warning and no "instances" is on every page, so a reader that takes that
      // key for granted fails here.
      items["regions/us-east1"] = {{"warning", {{"code", "NO_RESULTS_ON_PAGE"}}}};
      Json body{{"items", items}};
      if (from + size < vms.size() || endless) body["nextPageToken"] = std::to_string(from + size);
      return ok(std::move(body));
    }
    // All clusters come in one answer; this route reads no paging parameters.
    if (base == endpoints->google_container && path.starts_with("/v1/projects/") &&
        path.ends_with("/locations/-/clusters"))
      return ok(Json{{"clusters", clusters}});
    if (base == endpoints->google_monitoring && path.starts_with("/v3/projects/")) {
      if (path.ends_with("/alerts")) {
        // Sorts a copy, so `alerts` keeps its insertion order. Times are compared as text, which
        // gives time order as long as they share one fixed-width UTC format; alerts opened at the
        // same time stay in insertion order.
        std::vector<Json> sorted = alerts;
        std::stable_sort(sorted.begin(), sorted.end(), [](const Json& a, const Json& b) {
          return a["openTime"].get<std::string>() > b["openTime"].get<std::string>();
        });
        const std::size_t size = std::stoul(q("pageSize").value_or("100"));
        const std::size_t from = std::stoul(q("pageToken").value_or("0"));
        Json page = Json::array();
        for (std::size_t i = from; i < sorted.size() && i < from + size; ++i) page.push_back(sorted[i]);
        Json body{{"alerts", page}};
        if (from + size < sorted.size()) body["nextPageToken"] = std::to_string(from + size);
        return ok(std::move(body));
      }
      // Any other path is taken as one alert's name: "/v3/projects/p/alerts/a1" finds the stored
      // "projects/p/alerts/a1".
      for (const auto& a : alerts)
        if ("/v3/" + a["name"].get<std::string>() == path) return ok(a);
      return std::unexpected(engine::ApiError::plain("Requested entity was not found.", 404));
    }
    return std::unexpected(engine::ApiError::plain("No such address", 404));
  }

  // A test host's account calls answered by this model (and Logging's entries by `logging`).
  void attach(engine::TestHost& host, FakeLogging* logging = nullptr) {
    // The callback holds plain pointers to this model and to `logging`, so both must outlive the
    // host's calls. No bearer is checked on this way in.
    host.on_account_call = [this, logging](const std::string&, engine::ApiRequest r) -> engine::ApiResult {
      if (logging && r.path.ends_with("/v2/entries:list")) return logging->answer(r);
      const auto endpoints = core::endpoints();
      // The slash added to the base keeps a longer host name that merely begins with it from
      // matching. substr() leaves that slash at the front of the path, as the routes in answer()
      // expect.
      for (const std::string* base : {&endpoints->google_run, &endpoints->google_compute, &endpoints->google_container,
                                      &endpoints->google_monitoring})
        if (r.path.starts_with(*base + "/")) return answer(*base, r.path.substr(base->size()), r.query);
      return std::unexpected(engine::ApiError::plain("No such address", 404));
    };
  }
  // Requests whose address holds `part`.
  [[nodiscard]] std::size_t calls(const std::string& part) {
    std::lock_guard guard(mutex);
    return static_cast<std::size_t>(std::count_if(requests.begin(), requests.end(), [&](const engine::ApiRequest& r) {
      return r.path.find(part) != std::string::npos;
    }));
  }

  // Recursive, so a test that holds it around direct access to the fields can still call the
  // methods from the same thread.
  std::recursive_mutex mutex;
  std::vector<Json> services, vms, clusters, alerts;
  std::map<std::string, Json> services_v2;  // by full name
  std::map<std::string, Json> revisions;    // by "{project}/{name}"
  std::vector<engine::ApiRequest> requests;
  // The next request whose address holds the text fails with the error.
  std::vector<std::pair<std::string, engine::ApiError>> failures;
  bool endless = false;  // every page of services and VMs offers a next one
};

// The status model and a Logging store behind TLS under the services' own host names. A request
// without the expected bearer, to a host the test didn't expect, or with a header the accounts
// service must drop, is answered 401 and counted as bad.
class GcloudPeer {
 public:
  static constexpr const char* kHosts[] = {"run.googleapis.com",        "europe-west1-run.googleapis.com",
                                           "compute.googleapis.com",    "container.googleapis.com",
                                           "monitoring.googleapis.com", "logging.googleapis.com"};

  // The token is asked for anew on each request to a known host, so a test may change it while the
  // peer runs. The handler captures `this`, so the peer has to stay where it was built.
  GcloudPeer(TestCa& ca, std::function<std::string()> expected_token)
      : token_(std::move(expected_token)),
        server_(ca, [this](const HttpExchange& x) { return serve(x); },
                std::vector<std::string>(std::begin(kHosts), std::end(kHosts))) {}

  // All hosts map to the one port, since serve() tells them apart by the Host header. Pass the CA
  // the constructor got, as clients of `e` have to verify this server's certificate.
  void point(core::Endpoints& e, TestCa& ca) const {
    e.test.extra_ca_pem = ca.ca_pem();
    for (const char* host : kHosts) e.test.loopback_ports[host] = server_.port();
  }
  [[nodiscard]] FakeGcloudStatus& status() { return status_; }
  [[nodiscard]] FakeLogging& logging() { return logging_; }
  [[nodiscard]] int bad_requests() const { return bad_.load(); }

 private:
  static std::string decoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      // A percent sign is an escape only when two characters follow it, which are expected to be
      // hex digits. So "a%2Fb+c" becomes "a/b c", while the sign in "100%" stays.
      if (text[i] == '%' && i + 2 < text.size()) {
        out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        out += text[i] == '+' ? ' ' : text[i];
      }
    }
    return out;
  }

  HttpReply serve(const HttpExchange& x) {
    const std::string host = x.header("host");
    // Exact text, so a Host with a port added is unknown. Requests refused below never reach the
    // models: bad_requests() counts them and calls() doesn't.
    const bool known = std::find(std::begin(kHosts), std::end(kHosts), host) != std::end(kHosts);
    if (!known || x.header("authorization") != "Bearer " + token_() || !x.header("x-talvick-tenant").empty()) {
      ++bad_;
      return HttpReply{401, R"({"error":{"code":401,"message":"Request had invalid authentication credentials."}})"};
    }
    const auto error_reply = [](const engine::ApiError& e) {
      return HttpReply{e.status, core::Json{{"error", {{"code", e.status}, {"message", e.message}}}}.dump()};
    };
    if (host == std::string("logging.googleapis.com")) {
      if (x.method != "POST" || x.target != "/v2/entries:list") return error_reply(engine::ApiError::plain("Not found", 404));
      engine::ApiRequest request;
      request.method = x.method;
      request.path = x.target;
      // With exceptions off, a broken body becomes a discarded JSON value that is passed on,
      // instead of a throw in the handler.
      request.body = engine::JsonBody{core::Json::parse(x.body, nullptr, false)};
      auto answer = logging_.answer(request);
      return answer ? HttpReply{200, answer->body.dump()} : error_reply(answer.error());
    }
    if (x.method != "GET") return error_reply(engine::ApiError::plain("Only reads here", 405));
    const auto mark = x.target.find('?');
    const std::string path = x.target.substr(0, mark);
    engine::Pairs query;
    if (mark != std::string::npos) {
      std::string_view rest = std::string_view(x.target).substr(mark + 1);
      while (!rest.empty()) {
        const auto amp = rest.find('&');
        // Splits before decoding, so an escaped & or = inside a value separates nothing.
        // "limit=2&continue=4" gives two pairs; a name without "=" gets an empty value.
        const std::string_view pair = rest.substr(0, amp);
        const auto eq = pair.find('=');
        query.emplace_back(decoded(pair.substr(0, eq)), eq == std::string_view::npos ? "" : decoded(pair.substr(eq + 1)));
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
      }
    }
    // Apart from the regional hosts, this base must equal an address in core::endpoints() letter
    // for letter, or its routes answer 404.
    auto answer = status_.answer("https://" + host, path, query);
    return answer ? HttpReply{200, answer->body.dump()} : error_reply(answer.error());
  }

  std::function<std::string()> token_;
  FakeGcloudStatus status_;
  FakeLogging logging_;
  std::atomic<int> bad_{0};
  // Has to stay the last member: it is built after the token, models and counter that its handler
  // uses, and destroyed before them.
  LoopbackTlsServer server_;
};

}  // namespace talvick::test
