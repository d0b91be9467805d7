// A loopback Azure Container Registry for tests: one TLS server of the run's CA answers every
// registry login host it is given (the endpoints table sends them to loopback), with the
// registry's token exchange (/oauth2/exchange, /oauth2/token) and its listing API (/acr/v1/:
// _catalog, a repository's _manifests newest first, one tag under _tags). It keeps repositories
// of manifests, a request log and a fault queue, and records a problem for a request that carries
// "x-talvick-tenant", a Microsoft token of the wrong directory, or a registry token not issued
// for the repository it reads. AcrAccountFixture adds a Microsoft account through the real
// accounts service, Microsoft identity played by AzurePeer.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/http.h"
#include "core/json.h"
#include "core/runtime.h"
#include "core/shared_text.h"
#include "core/time.h"
#include "pipelines/auth/credentials.h"
#include "pipelines/auth/requests.h"
#include "pipelines/engine/host.h"
#include "pipelines/store/test_support.h"
#include "platform/fake/memory_secret_store.h"
#include "tests/support/azure_peer.h"
#include "tests/support/loopback_http.h"
#include "tests/support/test_ca.h"
#include "tests/support/test_endpoints.h"

namespace talvick::test {

class AcrPeer {
 public:
  using Json = core::Json;
  // One manifest: its digest, tags and the members the listing shows (imageSize, os,
  // architecture, createdTime, lastUpdateTime).
  struct Manifest {
    std::string digest;
    std::vector<std::string> tags;
    Json extra = Json::object();
  };

  AcrPeer(TestCa& ca, std::vector<std::string> hosts)
      : hosts_(hosts), server_(ca, [this](const HttpExchange& x) { return answer(x); }, hosts) {}

  void point(core::Endpoints& e) const {
    for (const auto& h : hosts_) e.test.loopback_ports[h] = server_.port();
  }

  // The model: login host → repository → manifests, oldest first. The directory each
  // registry's Microsoft tokens must come from.
  std::mutex mutex;
  std::map<std::string, std::map<std::string, std::vector<Manifest>>> registries;
  std::map<std::string, std::string> directories;  // login host → directory ("organizations" without one)

  // Answers the next request whose path (without query) is this, before the model.
  void queue(const std::string& path, HttpReply r) {
    std::lock_guard g(mutex);
    queued_[path].push_back(std::move(r));
  }
  // Points the tag at the digest: taken from any manifest that has it, added (newest) otherwise.
  void tag(const std::string& host, const std::string& repository, const std::string& tag, const std::string& digest,
           const std::string& when) {
    std::lock_guard g(mutex);
    auto& list = registries[host][repository];
    for (auto& m : list) std::erase(m.tags, tag);
    for (auto& m : list)
      if (m.digest == digest) {
        m.tags.push_back(tag);
        m.extra["lastUpdateTime"] = when;
        return;
      }
    list.push_back({digest, {tag}, {{"createdTime", when}, {"lastUpdateTime", when}}});
  }

  [[nodiscard]] std::vector<HttpExchange> requests() const { return server_.requests(); }
  [[nodiscard]] std::vector<HttpExchange> reads() const {
    std::vector<HttpExchange> out;
    for (const auto& x : server_.requests())
      if (x.target.starts_with("/acr/v1/")) out.push_back(x);
    return out;
  }
  [[nodiscard]] std::vector<std::string> problems() const {
    std::lock_guard g(problems_mutex_);
    return problems_;
  }

 private:
  static HttpReply json(unsigned status, const Json& body) { return HttpReply{status, body.dump()}; }
  static HttpReply registry_error(unsigned status, const char* code, const std::string& message) {
    return json(status, {{"errors", Json::array({{{"code", code}, {"message", message}}})}});
  }
  void problem(std::string text) {
    std::lock_guard g(problems_mutex_);
    problems_.push_back(std::move(text));
  }
  static std::string decoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '%' && i + 2 < text.size()) {
        out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        out += text[i];
      }
    }
    return out;
  }

  Json manifest_json(const Manifest& m) const {
    Json out = m.extra;
    out["digest"] = m.digest;
    out["tags"] = m.tags;
    return out;
  }

  HttpReply answer(const HttpExchange& x) {
    const std::string host = x.header("host");
    const std::string path = x.target.substr(0, x.target.find('?'));
    if (!x.header("x-talvick-tenant").empty()) problem("x-talvick-tenant reached " + host + path);
    std::lock_guard g(mutex);
    if (auto it = queued_.find(path); it != queued_.end() && !it->second.empty()) {
      HttpReply r = it->second.front();
      it->second.erase(it->second.begin());
      return r;
    }
    if (!registries.contains(host)) return registry_error(404, "NAME_UNKNOWN", "no such registry");
    if (path == "/oauth2/exchange") return exchange(host, form_fields(x.body));
    if (path == "/oauth2/token") return token(host, form_fields(x.body));
    if (!path.starts_with("/acr/v1/")) return registry_error(404, "NOT_FOUND", "no such path");
    return read(x, host, path.substr(8));
  }

  HttpReply exchange(const std::string& host, std::map<std::string, std::string> form) {
    const std::string directory = directories.contains(host) ? directories.at(host) : "organizations";
    const std::string want = "at|" + directory + "|https://management.azure.com/.default";
    if (form["grant_type"] != "access_token" || form["service"] != host || form["access_token"] != want) {
      problem("exchange at " + host + " with '" + form["access_token"] + "', not '" + want + "'");
      return registry_error(401, "UNAUTHORIZED", "the access token is not valid for this registry");
    }
    return json(200, {{"refresh_token", "acr-rt|" + host}});
  }

  HttpReply token(const std::string& host, std::map<std::string, std::string> form) {
    if (form["grant_type"] != "refresh_token" || form["refresh_token"] != "acr-rt|" + host)
      return registry_error(401, "UNAUTHORIZED", "bad refresh token");
    const std::string issued = "acr-at-" + std::to_string(++issued_count_);
    scopes_[issued] = form["scope"];
    return json(200, {{"access_token", issued}});
  }

  bool allowed(const HttpExchange& x, const std::string& scope) {
    const std::string bearer = x.header("authorization");
    const std::string token = bearer.starts_with("Bearer ") ? bearer.substr(7) : std::string();
    auto it = scopes_.find(token);
    if (it == scopes_.end() || it->second != scope) {
      problem("read with '" + bearer + "' for scope " + scope);
      return false;
    }
    return true;
  }

  HttpReply read(const HttpExchange& x, const std::string& host, const std::string& rest) {
    const auto query = AzurePeer::query_of(x.target);
    auto& repositories = registries[host];
    if (rest == "_catalog") {
      if (!allowed(x, "registry:catalog:*")) return registry_error(401, "UNAUTHORIZED", "authentication required");
      const std::size_t n = query.contains("n") ? std::stoul(query.at("n")) : 100;
      Json names = Json::array();
      for (const auto& [name, _] : repositories)
        if (names.size() < n) names.push_back(name);
      return json(200, {{"repositories", names}});
    }
    const auto mark = rest.find("/_");
    if (mark == std::string::npos) return registry_error(404, "NOT_FOUND", "no such path");
    const std::string repository = decoded(rest.substr(0, mark));
    if (!allowed(x, "repository:" + repository + ":metadata_read"))
      return registry_error(401, "UNAUTHORIZED", "authentication required");
    auto repo = repositories.find(repository);
    if (repo == repositories.end())
      return registry_error(404, "NAME_UNKNOWN", "repository " + repository + " is not found");
    const std::string what = rest.substr(mark + 1);
    if (what == "_manifests") {
      if (query.count("orderby") == 0 || query.at("orderby") != "timedesc")
        return registry_error(400, "UNSUPPORTED", "the fake lists newest first only");
      const std::size_t n = query.contains("n") ? std::stoul(query.at("n")) : 100;
      Json list = Json::array();
      for (auto it = repo->second.rbegin(); it != repo->second.rend() && list.size() < n; ++it)
        list.push_back(manifest_json(*it));
      return json(200, {{"registry", host}, {"imageName", repository}, {"manifests", list}});
    }
    if (what.starts_with("_tags/")) {
      const std::string wanted = decoded(what.substr(6));
      for (const auto& m : repo->second)
        for (const auto& t : m.tags)
          if (t == wanted) {
            Json tag = m.extra;
            tag["name"] = t;
            tag["digest"] = m.digest;
            return json(200, {{"registry", host}, {"imageName", repository}, {"tag", tag}});
          }
      return registry_error(404, "TAG_UNKNOWN", "the tag " + wanted + " is not found");
    }
    return registry_error(404, "NOT_FOUND", "no such path");
  }

  std::vector<std::string> hosts_;
  std::map<std::string, std::vector<HttpReply>> queued_;
  std::map<std::string, std::string> scopes_;  // issued registry token → its scope
  int issued_count_ = 0;
  mutable std::mutex problems_mutex_;
  std::vector<std::string> problems_;
  LoopbackTlsServer server_;
};

// A Microsoft account "m1" through the real accounts service, Microsoft identity and Resource
// Manager played by AzurePeer, the registries by AcrPeer, and a TestHost on a manual clock.
class AcrAccountFixture : public ::testing::Test {
 public:
  static constexpr std::int64_t kStart = 1'800'000'000'000;

 protected:
  explicit AcrAccountFixture(std::vector<std::string> registry_hosts)
      : shared(pipelines::store::make_shared_store(pipelines::store::PipelinesStore::open(
            pipelines::store::OpenedDatabase{pipelines::store::testing::open_fresh(dir), 0}, std::nullopt))),
        azure(ca),
        acr(ca, std::move(registry_hosts)),
        scoped([this](core::Endpoints& e) {
          azure.point(e, ca);
          acr.point(e);
        }),
        host(std::make_shared<pipelines::engine::TestHost>(&clock)) {
    namespace auth = pipelines::auth;
    accounts->store = shared;
    accounts->secrets = keychain;
    accounts->http = std::make_shared<core::HttpClient>(runtime);
    test::add_microsoft_account(*accounts, static_cast<std::uint64_t>(kStart) + 3'600'000'000);
    host->on_account_call = [this](const std::string& id, pipelines::engine::ApiRequest r) {
      return runtime.block_on(
          auth::send_account_request(accounts, id, std::move(r), static_cast<std::uint64_t>(clock.now_ms())));
    };
  }
  ~AcrAccountFixture() override {
    accounts->http.reset();
    for (const auto& p : azure.problems()) ADD_FAILURE() << p;
    for (const auto& p : acr.problems()) ADD_FAILURE() << p;
  }

  TestCa ca;
  pipelines::store::testing::TempDir dir;
  std::shared_ptr<pipelines::store::SharedStore> shared;
  std::shared_ptr<platform::fake::MemorySecretStore> keychain = std::make_shared<platform::fake::MemorySecretStore>();
  std::shared_ptr<pipelines::auth::AccountsContext> accounts = std::make_shared<pipelines::auth::AccountsContext>();
  AzurePeer azure;
  AcrPeer acr;
  ScopedEndpoints scoped;
  core::Runtime runtime{2, 1};
  core::ManualClock clock{kStart};
  std::shared_ptr<pipelines::engine::TestHost> host;
};

}  // namespace talvick::test
