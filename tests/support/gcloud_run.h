// Cloud Run played over TLS with the run's CA: the Admin API v2's services on the API's host and
// the Knative revisions on the regional hosts, from a state model, with a request log, a fault
// queue and a check of every request's bearer.
#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/endpoints.h"
#include "core/json.h"
#include "tests/support/loopback_http.h"
#include "tests/support/test_ca.h"

namespace talvick::test {

class RunPeer {
 public:
  static constexpr const char* kHost = "run.googleapis.com";
  static constexpr const char* kRegionalHost = "europe-west1-run.googleapis.com";

  RunPeer(TestCa& ca, std::function<std::string()> expected_token)
      : token_(std::move(expected_token)),
        server_(ca, [this](const HttpExchange& x) { return serve(x); }, {kHost, kRegionalHost}) {}

  void point(core::Endpoints& e, TestCa& ca) const {
    e.test.extra_ca_pem = ca.ca_pem();
    e.test.loopback_ports[kHost] = server_.port();
    e.test.loopback_ports[kRegionalHost] = server_.port();
  }

  // By "projects/{p}/locations/{r}/services/{s}": the v2 service object.
  std::map<std::string, core::Json> services;
  // By "{project}/{revision name}": the Knative revision object.
  std::map<std::string, core::Json> revisions;
  // Answers for the next requests, before the state model.
  std::deque<HttpReply> faults;
  std::size_t list_page = 500;
  std::mutex mutex;

  [[nodiscard]] std::vector<HttpExchange> requests() const { return server_.requests(); }
  [[nodiscard]] int bad_requests() const { return bad_.load(); }
  [[nodiscard]] int count(const std::string& target_part) const {
    int n = 0;
    for (const auto& x : server_.requests())
      if (x.target.find(target_part) != std::string::npos) ++n;
    return n;
  }

 private:
  static HttpReply not_found() { return HttpReply{404, R"({"error":{"code":404,"message":"Not found","status":"NOT_FOUND"}})"}; }

  HttpReply serve(const HttpExchange& x) {
    const std::string host = x.header("host");
    if (x.header("authorization") != "Bearer " + token_() || !x.header("x-talvick-tenant").empty() ||
        x.method != "GET") {
      ++bad_;
      return HttpReply{401, R"({"error":{"code":401,"message":"Request had invalid authentication credentials."}})"};
    }
    std::lock_guard guard(mutex);
    if (!faults.empty()) {
      HttpReply r = std::move(faults.front());
      faults.pop_front();
      return r;
    }
    constexpr std::string_view kServices = "/v2/";
    constexpr std::string_view kKnative = "/apis/serving.knative.dev/v1/namespaces/";
    if (host == kHost && x.target.starts_with(kServices) && x.target.find("/locations/-/services") != std::string::npos)
      return list(x.target);
    if (host == kHost && x.target.starts_with(kServices)) {
      auto it = services.find(x.target.substr(kServices.size()));
      return it == services.end() ? not_found() : HttpReply{200, it->second.dump()};
    }
    if (host == kRegionalHost && x.target.starts_with(kKnative)) {
      std::string rest = x.target.substr(kKnative.size());
      const auto slash = rest.find("/revisions/");
      if (slash == std::string::npos) return not_found();
      auto it = revisions.find(rest.substr(0, slash) + "/" + rest.substr(slash + 11));
      return it == revisions.end() ? not_found() : HttpReply{200, it->second.dump()};
    }
    return not_found();
  }

  // Every region's services of the project, `list_page` at a time, the page token an index.
  HttpReply list(const std::string& target) {
    const std::string project = target.substr(4, target.find("/locations/") - 4) + "/";
    std::size_t skip = 0;
    if (const auto t = target.find("pageToken="); t != std::string::npos) skip = std::stoul(target.substr(t + 10));
    std::vector<const core::Json*> all;
    for (const auto& [name, service] : services)
      if (name.starts_with(project)) all.push_back(&service);
    core::Json page = core::Json::array();
    for (std::size_t i = skip; i < all.size() && i < skip + list_page; ++i) page.push_back(*all[i]);
    core::Json answer{{"services", page}};
    if (skip + list_page < all.size()) answer["nextPageToken"] = std::to_string(skip + list_page);
    return HttpReply{200, answer.dump()};
  }

  std::function<std::string()> token_;
  std::atomic<int> bad_{0};
  LoopbackTlsServer server_;
};

}  // namespace talvick::test
