// Container registries: one OCI check of a 60-tag repository on a docker-registry of the run's
// own (the tag list and the check's 50 digest requests, through the web fetch), beside libcurl
// sending the same 51 requests over one kept-alive connection. The figures are printed for
// reading side by side (goal: within 1.2x of curl); nothing here asserts a time. fetch_ms is the
// time a check spends inside its web fetches, own_ms the rest (the check's own work). Last, the
// check is timed in turn with libcurl's same requests (bench/alternation.h): the ratio of record.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "bench/alternation.h"
#include "bench/bench_support.h"
#include "core/runtime.h"
#include "pipelines/engine/host.h"
#include "pipelines/nodes/containers/oci.h"
#include "pipelines/web/fetch.h"
#include "tests/support/registry_peer.h"

namespace talvick {
namespace {

namespace pw = pipelines::web;
namespace containers = pipelines::nodes::containers;

struct Site {
  test::DockerRegistry registry{{}};
  std::vector<std::string> tags;
  bool started = false;
  Site() {
    if (!test::DockerRegistry::available() || !registry.start()) return;
    const std::string digest = registry.push_image("bench/app", "t0", "bench");
    for (int i = 1; i < 60; ++i) tags.push_back("t" + std::to_string(i));
    registry.add_tags_in_storage("bench/app", tags, digest);
    tags.insert(tags.begin(), "t0");
    started = !digest.empty();
  }
};

Site& site() {
  static Site s;
  return s;
}

// libcurl's side: the tag list and the 50 manifest HEADs the check sends, on one kept
// connection; true when every answer was a 200. It leaves out the check's User-Agent and
// Accept-Encoding lines, which change nothing in docker-registry's answers.
class CurlRound {
 public:
  bool operator()() {
    bool held = curl_.send("GET", base_ + "/tags/list?n=1000", "bench/app", {"Accept: application/json"}).status == 200;
    for (std::size_t i = 0; i < containers::kMostManifestRequests; ++i)
      held = curl_.send("HEAD", base_ + "/manifests/" + site().tags[i], "bench/app", {accept_}).status == 200 && held;
    return held;
  }

 private:
  test::RegistryPusher curl_;
  std::string base_ = site().registry.base() + "/v2/bench/app";
  std::string accept_ = "Accept: " + std::string(containers::kManifestAccept);
};

// Our side: the OCI check through the web fetch, every check asking as a first one does (the tag
// list and 50 digests); `fetching` sums the time inside the fetches.
struct OurCheck {
  OurCheck() {
    host->on_web_request = [this](pipelines::engine::WebRequest r) {
      const auto start = std::chrono::steady_clock::now();
      auto answer = runtime.block_on(pw::web_fetch(std::move(r), *fetch));
      fetching += std::chrono::steady_clock::now() - start;
      return answer;
    };
  }
  ~OurCheck() { runtime.shutdown(); }
  OurCheck(const OurCheck&) = delete;
  OurCheck& operator=(const OurCheck&) = delete;

  // The images of one check; none (with the check's message) when it failed.
  containers::ImageList operator()() {
    core::Json scratch;
    return containers::list_oci_images(*host, std::nullopt, settings, std::nullopt, scratch);
  }

  core::Runtime runtime{2, 1};
  std::shared_ptr<pw::WebFetchState> fetch = std::make_shared<pw::WebFetchState>(
      runtime.executor(),
      std::make_shared<pw::HttpWebTransport>(runtime, static_cast<pw::PublicTest>(&pw::is_public_address)));
  std::shared_ptr<pipelines::engine::TestHost> host = std::make_shared<pipelines::engine::TestHost>();
  core::Json settings{{"registry", site().registry.base()}, {"repository", "bench/app"}};
  std::chrono::steady_clock::duration fetching{};
};

void BM_OciCheckOf60Tags(benchmark::State& state) {
  if (!site().started) {
    state.SkipWithError("docker-registry didn't start (scripts/setup installs it)");
    return;
  }
  OurCheck check;
  const auto began = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto images = check();
    if (!images) state.SkipWithError(images.error().message.c_str());
    benchmark::DoNotOptimize(images);
  }
  const auto ms = [&](std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count() / static_cast<double>(state.iterations());
  };
  state.counters["requests"] = 51;
  state.counters["fetch_ms"] = ms(check.fetching);
  state.counters["own_ms"] = ms(std::chrono::steady_clock::now() - began - check.fetching);
}
BENCHMARK(BM_OciCheckOf60Tags)->Unit(benchmark::kMillisecond);

void BM_CurlSameRequests(benchmark::State& state) {
  if (!site().started) {
    state.SkipWithError("docker-registry didn't start (scripts/setup installs it)");
    return;
  }
  CurlRound curl;
  for (auto _ : state)
    if (!curl()) state.SkipWithError("a request of curl's failed");
  state.counters["requests"] = 51;
}
BENCHMARK(BM_CurlSameRequests)->Unit(benchmark::kMillisecond);

// The check and libcurl's same requests in turn (bench/alternation.h): ours_ms, curl_ms and their
// ratio, the medians of many turns.
void BM_OciCheckInTurnWithCurl(benchmark::State& state) {
  if (!site().started) {
    state.SkipWithError("docker-registry didn't start (scripts/setup installs it)");
    return;
  }
  OurCheck check;
  CurlRound curl;
  bench::time_in_turn(state, [&check] { return check().has_value(); }, [&curl] { return curl(); });
}
BENCHMARK(BM_OciCheckInTurnWithCurl)->Iterations(bench::short_mode() ? 2 : 100)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace talvick

BENCHMARK_MAIN();
