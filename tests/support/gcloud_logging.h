// Cloud Logging's entries:list as the service answers it: an entry store honouring the filter's
// time floor, the order and pages of pageSize. Tests use it on a TestHost directly, or behind
// LoggingPeer, a TLS server of the run's CA that answers as logging.googleapis.com (by Host) and
// checks each request's bearer.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/endpoints.h"
#include "core/local_time.h"
#include "pipelines/engine/host.h"
#include "tests/support/loopback_http.h"
#include "tests/support/test_ca.h"

namespace talvick::test {

namespace engine = pipelines::engine;

class FakeLogging {
 public:
  void add(core::Json entry) {
    std::lock_guard<std::recursive_mutex> guard(mutex);
    entries.push_back(std::move(entry));
  }
  // A line of text at a time (ms), with its own insertId unless told.
  void line(std::int64_t time_ms, std::string text, std::optional<std::string> insert_id = std::nullopt,
            std::string type = "cloud_run_revision") {
    core::Json e{{"timestamp", core::format_utc_ms(time_ms)},
                 {"textPayload", std::move(text)},
                 {"severity", "ERROR"},
                 {"resource", {{"type", type}, {"labels", {{"service_name", "api"}}}}}};
    if (!insert_id) insert_id = "id" + std::to_string(next_id++);
    e["insertId"] = *insert_id;
    add(std::move(e));
  }

  engine::ApiResult answer(const engine::ApiRequest& r) {
    std::lock_guard<std::recursive_mutex> guard(mutex);
    requests.push_back(r);
    if (!fail_at.empty() && fail_at.front() == requests.size()) {
      fail_at.erase(fail_at.begin());
      return std::unexpected(failure);
    }
    const core::Json body = std::get<engine::JsonBody>(r.body).value;
    const std::string filter = body.value("filter", "");
    std::int64_t floor = INT64_MIN;
    if (auto at = filter.find("timestamp>=\""); at != std::string::npos)
      floor = core::parse_timestamp_ms(filter.substr(at + 12, filter.find('"', at + 12) - at - 12)).value_or(INT64_MIN);
    std::vector<core::Json> matching;
    for (const auto& e : entries)
      if (core::parse_timestamp_ms(e.value("timestamp", "")).value_or(0) >= floor) matching.push_back(e);
    std::stable_sort(matching.begin(), matching.end(), [](const core::Json& a, const core::Json& b) {
      return core::parse_timestamp_ms(a.value("timestamp", "")) < core::parse_timestamp_ms(b.value("timestamp", ""));
    });
    if (body.value("orderBy", "") == "timestamp desc") std::reverse(matching.begin(), matching.end());
    const std::size_t size = body["pageSize"].get<std::size_t>();
    const std::size_t from = body.contains("pageToken") ? std::stoul(body["pageToken"].get<std::string>()) : 0;
    core::Json page = core::Json::array();
    for (std::size_t i = from; i < matching.size() && i < from + size; ++i) page.push_back(matching[i]);
    engine::ApiResponse out;
    out.status = 200;
    out.body = core::Json{{"entries", page}};
    if (from + size < matching.size()) out.body["nextPageToken"] = std::to_string(from + size);
    return out;
  }

  void attach(engine::TestHost& host) {
    host.on_account_call = [this](const std::string&, engine::ApiRequest r) { return answer(r); };
  }
  [[nodiscard]] std::size_t calls() {
    std::lock_guard<std::recursive_mutex> guard(mutex);
    return requests.size();
  }

  std::recursive_mutex mutex;
  std::vector<core::Json> entries;
  std::vector<engine::ApiRequest> requests;
  std::vector<std::size_t> fail_at;  // 1-based request numbers that fail with `failure`
  engine::ApiError failure = engine::ApiError::plain("Google said no", 500);
  int next_id = 0;
};

// The store behind TLS under the service's own host name. A request without the expected bearer,
// or with a header the accounts service must drop, is answered 401 and counted as bad.
class LoggingPeer {
 public:
  static constexpr const char* kHost = "logging.googleapis.com";

  LoggingPeer(TestCa& ca, std::function<std::string()> expected_token)
      : token_(std::move(expected_token)),
        server_(ca, [this](const HttpExchange& x) { return serve(x); }, {kHost}) {}

  // Sends the service's host to this server and trusts the run's CA.
  void point(core::Endpoints& e, TestCa& ca) const {
    e.test.extra_ca_pem = ca.ca_pem();
    e.test.loopback_ports[kHost] = server_.port();
  }
  [[nodiscard]] FakeLogging& store() { return store_; }
  [[nodiscard]] int bad_requests() const { return bad_.load(); }
  [[nodiscard]] std::vector<HttpExchange> requests() const { return server_.requests(); }

 private:
  HttpReply serve(const HttpExchange& x) {
    const bool right_host = x.header("host") == kHost;
    const bool signed_in = x.header("authorization") == "Bearer " + token_();
    if (!right_host || !signed_in || !x.header("x-talvick-tenant").empty()) {
      ++bad_;
      return HttpReply{401, R"({"error":{"code":401,"message":"Request had invalid authentication credentials."}})"};
    }
    if (x.method != "POST" || x.target != "/v2/entries:list")
      return HttpReply{404, R"({"error":{"code":404,"message":"Not found"}})"};
    engine::ApiRequest request;
    request.method = x.method;
    request.path = x.target;
    request.body = engine::JsonBody{core::Json::parse(x.body, nullptr, false)};
    auto answer = store_.answer(request);
    if (!answer) {
      return HttpReply{answer.error().status,
                       core::Json{{"error", {{"code", answer.error().status}, {"message", answer.error().message}}}}.dump()};
    }
    return HttpReply{200, answer->body.dump()};
  }

  std::function<std::string()> token_;
  FakeLogging store_;
  std::atomic<int> bad_{0};
  LoopbackTlsServer server_;
};

}  // namespace talvick::test
