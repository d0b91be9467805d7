// The GitHub push reading against our TLS GitHub peer, through the real accounts service: one
// check's work of 1,000 activity entries (ten Link pages) and 100 compares (the newest 100 pushes
// described one by one), in ms per check and requests per check; beside plain libcurl sending the
// same requests, with every header line the check sent, on one kept-alive connection in the same
// run. road_ms is the time a check spends inside its account calls (up to the parsed answer),
// own_ms the rest (GitHub's own work), and stand_in_ms the stand-in's answering, which curl's
// figure holds too. The same check is also run with its requests sent by plain libcurl in place
// of the account road (bench/bare_road.h): its own work on top of libcurl's. Last, the check is
// timed in turn with libcurl's same requests (bench/alternation.h): the ratio of record.
// TALVICK_BENCH_SHORT=1 makes each figure from a few checks.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/account_road.h"
#include "bench/alternation.h"
#include "bench/bench_support.h"
#include "bench/bare_road.h"
#include "bench/curl_trust.h"
#include "core/http.h"
#include "core/runtime.h"
#include "pipelines/auth/accounts.h"
#include "pipelines/auth/credentials.h"
#include "pipelines/auth/requests.h"
#include "pipelines/engine/host.h"
#include "pipelines/nodes/github/push_parts.h"
#include "pipelines/nodes/github/pushes.h"
#include "pipelines/store/test_support.h"
#include "platform/fake/memory_secret_store.h"
#include "tests/support/github_peer.h"
#include "tests/support/test_ca.h"
#include "tests/support/test_endpoints.h"

namespace {

using namespace talvick;
namespace auth = pipelines::auth;
namespace store = pipelines::store;
namespace engine = pipelines::engine;
namespace github = pipelines::nodes::github;

constexpr std::uint64_t kNow = 1'800'000'000'000;
constexpr int kEntries = 1000;
constexpr std::size_t kCompares = 100;

int iterations() { return bench::short_mode() ? 2 : 20; }

std::string sha(int n) {
  std::string s = std::to_string(n);
  return std::string(40 - s.size(), 'c') + s;
}

struct Fixture {
  Fixture()
      : server(ca,
               [this](const test::HttpExchange& x) {
                 const auto start = std::chrono::steady_clock::now();
                 sent.note(x);
                 test::HttpReply reply = peer.handle(x);
                 stand_in_ns += since(start);
                 return reply;
               }),
        scoped([this](core::Endpoints& e) {
          e.github_api = server.origin();
          e.test.extra_ca_pem = ca.ca_pem();
        }),
        shared(store::make_shared_store(store::PipelinesStore::open(
            store::OpenedDatabase{store::testing::open_fresh(dir), 0}, std::nullopt))) {
    peer.set_origin(server.origin());
    accounts->store = shared;
    accounts->secrets = keychain;
    accounts->http = std::make_shared<core::HttpClient>(runtime);
    auth::Account a;
    a.id = "gh";
    a.provider = "github";
    a.subject = "1";
    a.client_id = "personal-access-token";
    a.created_ms = a.updated_ms = 1000;
    a.last_refreshed_ms = a.signed_in_ms = kNow;
    (void)auth::save_account(*shared, a);
    (void)keychain->set(auth::account_secret_entry("gh"),
                        R"({"clientId":"personal-access-token","accessToken":"ghp-test-token"})");
    host->on_account_call = [this](const std::string& id, engine::ApiRequest request) {
      const auto start = std::chrono::steady_clock::now();
      auto answer = bench::bridged_account_request(bridges, accounts, id, std::move(request), kNow);
      road_ns += since(start);
      return answer;
    };
    (void)peer.open_issue("acme/web", "x");
    for (int i = 0; i < kEntries; ++i) {
      (void)peer.push("acme/web", {{"activity_type", "push"}, {"ref", "refs/heads/main"},
                                   {"actor", {{"login", "zir"}}}, {"before", sha(i)}, {"after", sha(i + 1)},
                                   {"timestamp", "2026-12-20T10:00:00Z"}});
      nlohmann::json commits = nlohmann::json::array();
      for (int c = 0; c < 3; ++c)
        commits.push_back({{"sha", sha(10'000 + i * 3 + c)}, {"author", {{"login", "zir"}}},
                           {"parents", {{{"sha", sha(i)}}}},
                           {"commit", {{"message", "Change " + std::to_string(c)}, {"author", {{"name", "zir"}}}}}});
      peer.set_compare("acme/web", sha(i) + "..." + sha(i + 1),
                       {{"status", "ahead"}, {"behind_by", 0}, {"commits", commits},
                        {"files", {{{"filename", "src/a.c"}, {"status", "modified"}, {"patch", "+x"}}}}});
    }
  }
  ~Fixture() { accounts->http.reset(); }

  // The listing of ten pages, then the newest 100 pushes described one by one.
  bool check() {
    auto settings = github::read_push_settings({{"repo", "acme/web"}, {"perPush", true}});
    if (!settings) return false;
    auto read = github::read_activity(*host, "gh", github::activity_request("acme/web", "", "main", "100"), {});
    if (!read || read->entries.size() != kEntries) return false;
    std::vector<github::ActivityEntry> wanted;
    const github::PushFilter filter(nlohmann::json::object());
    for (auto& e : read->entries)
      if (filter.wanted(e, "main") && wanted.size() < kCompares) wanted.push_back(std::move(e));
    for (auto it = wanted.rbegin(); it != wanted.rend(); ++it) {
      auto record = github::describe_pushes(*host, "gh", *settings, "main", {github::push_from_activity(*it)},
                                            nullptr, false);
      if (!record || (*record)["commitCount"] != 3) return false;
    }
    return true;
  }

  static std::int64_t since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
  }
  void clear_times() {
    road_ns = 0;
    stand_in_ns = 0;
  }

  std::int64_t road_ns = 0;
  std::atomic<std::int64_t> stand_in_ns = 0;
  talvick::bench::SentRequests sent;
  test::TestCa ca;
  test::GitHubPeer peer;
  test::LoopbackTlsServer server;
  test::ScopedEndpoints scoped;
  store::testing::TempDir dir;
  std::shared_ptr<store::SharedStore> shared;
  std::shared_ptr<platform::fake::MemorySecretStore> keychain =
      std::make_shared<platform::fake::MemorySecretStore>();
  std::shared_ptr<auth::AccountsContext> accounts = std::make_shared<auth::AccountsContext>();
  core::Runtime runtime{2, 1};
  engine::BridgeRuntime bridges{runtime};
  std::shared_ptr<engine::TestHost> host = std::make_shared<engine::TestHost>();
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Each iteration is one check, so the time per iteration is the ms per check.
void BM_GitHubPushCheck1000Entries100Compares(benchmark::State& state) {
  auto& f = fixture();
  // The connection and the CA store are made by a first check before timing begins, as curl's
  // side makes them.
  if (!f.check()) state.SkipWithError("the first check failed");
  f.peer.clear_log();
  f.clear_times();
  std::size_t checks = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!f.check()) state.SkipWithError("the check failed");
    ++checks;
  }
  const double n = static_cast<double>(checks);
  state.counters["requests_per_check"] = static_cast<double>(f.peer.targets().size()) / n;
  state.counters["road_ms"] = static_cast<double>(f.road_ns) / 1e6 / n;
  state.counters["own_ms"] = static_cast<double>(Fixture::since(start) - f.road_ns) / 1e6 / n;
  state.counters["stand_in_ms"] = static_cast<double>(f.stand_in_ns.load()) / 1e6 / n;
}
BENCHMARK(BM_GitHubPushCheck1000Entries100Compares)->Iterations(iterations())->UseRealTime()->Unit(benchmark::kMillisecond);

// libcurl's side: the requests one check sent just before, with their header lines. None when
// the check failed.
std::unique_ptr<talvick::bench::CurlReplay> recorded_replay() {
  auto& f = fixture();
  auto sent = f.sent.during([&f] { return f.check(); });
  if (!sent) return nullptr;
  return std::make_unique<talvick::bench::CurlReplay>(f.server.origin(), *sent, f.ca.ca_pem());
}

// The same requests as one check, sent by plain libcurl on one connection, after one untimed
// round.
void BM_CurlSameRequests(benchmark::State& state) {
  auto& f = fixture();
  auto replay = recorded_replay();
  if (!replay) {
    state.SkipWithError("the check failed");
    return;
  }
  if (!(*replay)()) state.SkipWithError("the first round failed");
  f.clear_times();
  for (auto _ : state)
    if (!(*replay)()) state.SkipWithError("a GET failed");
  state.counters["requests_per_check"] = static_cast<double>(replay->size());
  state.counters["stand_in_ms"] =
      static_cast<double>(f.stand_in_ns.load()) / 1e6 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_CurlSameRequests)->Iterations(iterations())->UseRealTime()->Unit(benchmark::kMillisecond);

// Runs `time` on a bare road that sends the requests one check sent just before.
template <typename Time>
void on_recorded_road(benchmark::State& state, Time&& time) {
  auto& f = fixture();
  auto sent = f.sent.during([&f] { return f.check(); });
  if (!sent) {
    state.SkipWithError("the check failed");
    return;
  }
  talvick::bench::BareRoad road(f.server.origin(), *sent, f.ca.ca_pem());
  time(road);
}

// The same check with its requests sent by plain libcurl instead of the account road: the
// check's own work on top of libcurl's.
void BM_GitHubCheckOnBareCurl(benchmark::State& state) {
  on_recorded_road(state, [&](talvick::bench::BareRoad& road) {
    auto& f = fixture();
    talvick::bench::time_checks_on(state, road, *f.host, [&f] { return f.check(); });
  });
}
BENCHMARK(BM_GitHubCheckOnBareCurl)->Iterations(iterations())->UseRealTime()->Unit(benchmark::kMillisecond);

// libcurl sending the same requests and passing once over each answer's JSON: what reading the
// answers costs at the least, beside the check's own reading of them.
void BM_CurlSkimsGitHubAnswers(benchmark::State& state) {
  on_recorded_road(state, [&](talvick::bench::BareRoad& road) { talvick::bench::time_skims_on(state, road); });
}
BENCHMARK(BM_CurlSkimsGitHubAnswers)->Iterations(iterations())->UseRealTime()->Unit(benchmark::kMillisecond);

// The check and libcurl's same requests in turn (bench/alternation.h): ours_ms, curl_ms and their
// ratio, the medians of many turns.
void BM_GitHubPushCheckInTurnWithCurl(benchmark::State& state) {
  auto replay = recorded_replay();
  if (!replay) {
    state.SkipWithError("the check failed");
    return;
  }
  talvick::bench::time_in_turn(state, [] { return fixture().check(); }, [&replay] { return (*replay)(); });
}
BENCHMARK(BM_GitHubPushCheckInTurnWithCurl)
    ->Iterations(bench::short_mode() ? 2 : 60)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
