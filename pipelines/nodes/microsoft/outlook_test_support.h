// A test host whose Microsoft account answers Graph requests from a small table of handlers,
// keeping every request it was sent.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pipelines/engine/host.h"

namespace talvick::pipelines::nodes::microsoft::testing {

inline const std::string kGraph = "https://graph.microsoft.com/v1.0";

struct GraphHost {
  using Handler = std::function<engine::ApiResult(const engine::ApiRequest&)>;
  std::shared_ptr<engine::TestHost> host = std::make_shared<engine::TestHost>();
  // By method and full address without the query; "GET /me" etc. after the Graph base.
  std::map<std::string, Handler> routes;
  std::vector<engine::ApiRequest> sent;

  GraphHost() {
    host->on_account_call = [this](const std::string&, engine::ApiRequest r) -> engine::ApiResult {
      sent.push_back(r);
      std::string path = r.path;
      if (path.starts_with(kGraph)) path = path.substr(kGraph.size());
      path = path.substr(0, path.find('?'));
      auto it = routes.find(r.method + " " + path);
      if (it == routes.end()) return std::unexpected(engine::ApiError::plain("no such route: " + path, 404));
      return it->second(r);
    };
  }
  static engine::ApiResult ok(core::Json body) {
    engine::ApiResponse a;
    a.status = 200;
    a.body = std::move(body);
    return a;
  }
  void answer(const std::string& route, core::Json body) {
    routes[route] = [body](const engine::ApiRequest&) { return ok(body); };
  }
  [[nodiscard]] std::vector<std::string> requests() const {
    std::vector<std::string> out;
    for (const auto& r : sent) {
      std::string path = r.path.starts_with(kGraph) ? r.path.substr(kGraph.size()) : r.path;
      out.push_back(r.method + " " + path.substr(0, path.find('?')));
    }
    return out;
  }
};

}  // namespace talvick::pipelines::nodes::microsoft::testing
