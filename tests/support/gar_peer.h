// A loopback Artifact Registry API (version 1) for tests: one TLS server of the run's CA under
// the service's real host name (the endpoints table sends it to loopback). It keeps projects'
// locations, repositories (with their format), packages and Docker images, answers their lists in
// pages of `page_size` with "nextPageToken", keeps a request log and a fault queue, and answers
// 401 (and counts the request as bad) when the bearer is not the account's token or a
// "x-talvick-tenant" header arrives.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/endpoints.h"
#include "core/json.h"
#include "tests/support/azure_peer.h"
#include "tests/support/loopback_http.h"
#include "tests/support/test_ca.h"

namespace talvick::test {

class GarPeer {
 public:
  using Json = core::Json;
  static constexpr const char* kHost = "artifactregistry.googleapis.com";

  GarPeer(TestCa& ca, std::function<std::string()> expected_token)
      : token_(std::move(expected_token)), server_(ca, [this](const HttpExchange& x) { return serve(x); }, {kHost}) {}

  void point(core::Endpoints& e, TestCa& ca) const {
    e.test.extra_ca_pem = ca.ca_pem();
    e.test.loopback_ports[kHost] = server_.port();
  }

  // The model, keyed by the list's path under /v1 ("projects/p/locations",
  // "projects/p/locations/r/repositories", ".../repositories/x/packages", ".../dockerImages").
  std::mutex mutex;
  std::map<std::string, std::vector<Json>> lists;
  std::size_t page_size = 1000;
  bool endless = false;  // every page carries a next token

  void queue(const std::string& path, HttpReply r) {
    std::lock_guard g(mutex);
    queued_[path].push_back(std::move(r));
  }
  // Adds a Docker image of `image` in the repository path ("projects/p/locations/r/repositories/x").
  void push(const std::string& repository_path, const std::string& docker_host, const std::string& image,
            const std::string& digest, std::vector<std::string> tags, const std::string& when) {
    std::lock_guard g(mutex);
    auto& list = lists[repository_path + "/dockerImages"];
    // Tags belong to one package: moving one leaves other packages' tags alone.
    const std::string own = docker_host + "/" + image + "@";
    for (auto& d : list) {
      if (!d["uri"].get<std::string>().starts_with(own)) continue;
      Json kept = Json::array();
      for (const auto& t : d["tags"])
        if (std::find(tags.begin(), tags.end(), t.get<std::string>()) == tags.end()) kept.push_back(t);
      d["tags"] = kept;
    }
    list.push_back({{"name", repository_path + "/dockerImages/" + image + "@" + digest},
                    {"uri", docker_host + "/" + image + "@" + digest},
                    {"tags", tags},
                    {"imageSizeBytes", "48211000"},
                    {"uploadTime", when},
                    {"imageManifests", Json::array({{{"architecture", "amd64"}, {"os", "linux"}}})}});
  }

  [[nodiscard]] std::vector<HttpExchange> requests() const { return server_.requests(); }
  [[nodiscard]] int bad_requests() const { return bad_.load(); }

 private:
  static HttpReply error(unsigned status, const std::string& message, const char* state) {
    return HttpReply{status, Json{{"error", {{"code", status}, {"message", message}, {"status", state}}}}.dump()};
  }

  HttpReply serve(const HttpExchange& x) {
    const std::string path = x.target.substr(0, x.target.find('?'));
    if (x.header("host") != kHost || x.header("authorization") != "Bearer " + token_() ||
        !x.header("x-talvick-tenant").empty()) {
      ++bad_;
      return error(401, "Request had invalid authentication credentials.", "UNAUTHENTICATED");
    }
    std::lock_guard g(mutex);
    if (auto it = queued_.find(path); it != queued_.end() && !it->second.empty()) {
      HttpReply r = it->second.front();
      it->second.erase(it->second.begin());
      return r;
    }
    if (x.method != "GET" || !path.starts_with("/v1/")) return error(404, "Not found", "NOT_FOUND");
    const std::string key = path.substr(4);
    auto list = lists.find(key);
    if (list == lists.end()) return error(404, "Requested entity was not found.", "NOT_FOUND");
    const auto query = AzurePeer::query_of(x.target);
    const std::size_t size = std::min<std::size_t>(page_size, query.contains("pageSize") ? std::stoul(query.at("pageSize")) : 100);
    const std::size_t from = query.contains("pageToken") ? std::stoul(query.at("pageToken").substr(1)) : 0;
    const std::string member = key.substr(key.rfind('/') + 1);
    Json page = Json::array();
    for (std::size_t i = from; i < list->second.size() && i < from + size; ++i) page.push_back(list->second[i]);
    Json body{{member, page}};
    if (from + size < list->second.size() || endless) body["nextPageToken"] = "p" + std::to_string(from + size);
    return HttpReply{200, body.dump()};
  }

  std::function<std::string()> token_;
  std::map<std::string, std::vector<HttpReply>> queued_;
  std::atomic<int> bad_{0};
  LoopbackTlsServer server_;
};

}  // namespace talvick::test
