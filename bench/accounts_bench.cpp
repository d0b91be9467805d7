// The accounts core's request road beside a plain libcurl GET of the same loopback TLS server:
// the latency of one request (median and 99th percentile, in microseconds) and requests per
// second with 64 in flight; and the request as an engine thread makes it, on its own thread.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <chrono>
#include <vector>

#include "bench/account_road.h"
#include "bench/curl_trust.h"
#include "core/http.h"
#include "core/runtime.h"
#include "pipelines/auth/credentials.h"
#include "pipelines/auth/requests.h"
#include "pipelines/store/test_support.h"
#include "platform/fake/memory_secret_store.h"
#include "tests/support/loopback_http.h"
#include "tests/support/test_ca.h"
#include "tests/support/test_endpoints.h"

namespace {

using namespace talvick;
namespace auth = pipelines::auth;
namespace store = pipelines::store;
namespace engine = pipelines::engine;
using Clock = std::chrono::steady_clock;

// Sets up what the benchmarks here share: a loopback TLS server that gives each request the same
// small JSON answer, the GitHub endpoint pointed at it, and a store and keychain holding one
// account, "gh". The members are built in declaration order and lean on each other: the server
// needs the certificate authority, the endpoints need the server's origin, and the store needs the
// directory. Reordering them would use a member before it exists.
struct Fixture {
  Fixture()
      : server(ca, [](const test::HttpExchange&) { return test::HttpReply{200, R"({"login":"ann"})"}; }),
        scoped([this](core::Endpoints& e) {
          e.github_api = server.origin();
          e.test.extra_ca_pem = ca.ca_pem();
        }),
        shared(store::make_shared_store(store::PipelinesStore::open(
            store::OpenedDatabase{store::testing::open_fresh(dir), 0}, std::nullopt))) {
    accounts->store = shared;
    accounts->secrets = keychain;
    accounts->http = std::make_shared<core::HttpClient>(runtime);
    auth::Account a;
    // The benchmarks name the account by this id, and its keychain entry is filed under the same
    // one.
    a.id = "gh";
    a.provider = "github";
    a.subject = "1";
    a.client_id = "personal-access-token";
    (void)auth::save_account(*shared, a);
    (void)keychain->set(auth::account_secret_entry("gh"),
                        R"({"clientId":"personal-access-token","accessToken":"ghp_x"})");
  }
  // The client was made from the runtime, which is declared last and so is the first member
  // destroyed. Dropping the context's reference here, before any member goes, lets the client go
  // while the runtime still exists.
  ~Fixture() { accounts->http.reset(); }

  test::TestCa ca;
  test::LoopbackTlsServer server;
  test::ScopedEndpoints scoped;
  store::testing::TempDir dir;
  std::shared_ptr<store::SharedStore> shared;
  std::shared_ptr<platform::fake::MemorySecretStore> keychain =
      std::make_shared<platform::fake::MemorySecretStore>();
  std::shared_ptr<auth::AccountsContext> accounts = std::make_shared<auth::AccountsContext>();
  core::Runtime runtime{4, 2};
};

Fixture& fixture() {
  // Built at the first call, which each benchmark makes before its timed loop, so the set-up isn't
  // measured. Later benchmarks meet the same server, with its connection count carried over.
  static Fixture f;
  return f;
}

void report(benchmark::State& state, std::vector<double>& micros) {
  // Without samples, size() - 1 would wrap around and the median would index an empty vector.
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["median_us"] = micros[micros.size() / 2];
  // With 2,000 sorted samples the median is at index 1000 and this one at 1980, which leaves 19
  // samples above it.
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

// libcurl takes any return value other than the number of bytes offered as a write error and ends
// the transfer.
size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

void BM_PlainCurlGet(benchmark::State& state) {
  auto& f = fixture();
  std::string pem = f.ca.ca_pem();
  CURL* easy = curl_easy_init();
  const std::string url = f.server.url("/user");
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discard);
  talvick::bench::reach_stand_in(easy, pem);
  // A failure here makes the loop run no iterations, so the handle is still cleaned up and report
  // gets an empty list.
  if (!talvick::bench::warm_up(easy, url)) state.SkipWithError("the first GET failed");
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = Clock::now();
    if (curl_easy_perform(easy) != CURLE_OK) state.SkipWithError("the GET failed");
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  curl_easy_cleanup(easy);
  report(state, micros);
}
// Real time is what counts: most of a request is waiting, which the default, the thread's
// processor time, would miss.
BENCHMARK(BM_PlainCurlGet)->Iterations(2000)->UseRealTime();

// The core client alone, for the share of the road that is the client's.
void BM_CoreClientGet(benchmark::State& state) {
  auto& f = fixture();
  std::vector<double> micros;
  for (auto _ : state) {
    // The request is built before the clock starts, so making the URL isn't counted.
    core::HttpRequest request;
    request.url = f.server.url("/user");
    const auto start = Clock::now();
    auto answer = f.runtime.block_on(f.accounts->http->send(request));
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (!answer) state.SkipWithError(answer.error().message.c_str());
  }
  report(state, micros);
}
BENCHMARK(BM_CoreClientGet)->Iterations(2000)->UseRealTime();

void BM_AccountRequest(benchmark::State& state) {
  auto& f = fixture();
  std::vector<double> micros;
  for (auto _ : state) {
    engine::ApiRequest request;
    request.path = "user";
    const auto start = Clock::now();
    // The account's endpoint is the same loopback server, so the gap between this median and the
    // core client's is what the accounts core adds.
    auto answer = f.runtime.block_on(auth::send_account_request(f.accounts, "gh", request, 0));
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (!answer) state.SkipWithError(answer.error().message.c_str());
  }
  report(state, micros);
}
BENCHMARK(BM_AccountRequest)->Iterations(2000)->UseRealTime();

// The same request as an engine thread makes it: through the bridge, on the calling thread.
void BM_AccountRequestOnTheCallingThread(benchmark::State& state) {
  auto& f = fixture();
  // Made once, outside the loop, so its construction isn't part of a request's time.
  engine::BridgeRuntime bridges{f.runtime};
  std::vector<double> micros;
  for (auto _ : state) {
    engine::ApiRequest request;
    request.path = "user";
    const auto start = Clock::now();
    // A call that outlasts the bridge's account limit comes back as an error, not as a slow sample
    // without a mark.
    auto answer = talvick::bench::bridged_account_request(bridges, f.accounts, "gh", request, 0);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (!answer) state.SkipWithError(answer.error().message.c_str());
  }
  report(state, micros);
}
BENCHMARK(BM_AccountRequestOnTheCallingThread)->Iterations(2000)->UseRealTime();

void BM_AccountRequests64InFlight(benchmark::State& state) {
  auto& f = fixture();
  constexpr int kInFlight = 64;
  std::int64_t done = 0;
  // Earlier benchmarks have already opened connections, so only the growth from here on is
  // counted.
  const int connections = f.server.connections();
  for (auto _ : state) {
    std::atomic<int> good{0};
    f.runtime.block_on([&]() -> core::asio::awaitable<void> {
      auto executor = co_await core::asio::this_coro::executor;
      auto left = std::make_shared<std::atomic<int>>(kInFlight);
      // Room for one message lets the last request's try_send succeed even when the receive below
      // hasn't started. With no room that signal would be lost and the wait wouldn't end.
      core::asio::experimental::concurrent_channel<void(boost::system::error_code)> all(executor, 1);
      for (int i = 0; i < kInFlight; ++i) {
        core::asio::co_spawn(executor, [&, left]() -> core::asio::awaitable<void> {
          engine::ApiRequest request;
          request.path = "user";
          auto answer = co_await auth::send_account_request(f.accounts, "gh", request, 0);
          if (answer) ++good;
          // Failed requests count down too, so the wait still ends. The good count is raised
          // before this, so once the counter reaches zero all the successes are in.
          if (--*left == 0) all.try_send(boost::system::error_code{});
        }, core::asio::detached);
      }
      co_await all.async_receive(core::asio::use_awaitable);
    }());
    if (good.load() != kInFlight) state.SkipWithError("a request failed");
    done += kInFlight;
  }
  state.counters["requests_per_s"] = benchmark::Counter(static_cast<double>(done), benchmark::Counter::kIsRate);
  // Near 0 when connections are reused, 1 when each request opens its own: 64 new ones over 40
  // rounds (2,560 requests) give 0.025. The floor of 1 avoids dividing by zero when no round ran.
  state.counters["connections_per_request"] =
      static_cast<double>(f.server.connections() - connections) / static_cast<double>(std::max<std::int64_t>(done, 1));
}
BENCHMARK(BM_AccountRequests64InFlight)->Iterations(40)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
