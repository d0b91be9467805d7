// Container registries: one OCI check of a 60-tag repository on a docker-registry of the run's
// own (the tag list and the check's 50 digest requests, through the web fetch), beside libcurl
// sending the same 51 requests over one kept-alive connection. The figures are printed for
// reading side by side (goal: within 1.2x of curl); nothing here asserts a time. fetch_ms is the
// time a check spends inside its web fetches, own_ms the rest (the check's own work).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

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

void BM_OciCheckOf60Tags(benchmark::State& state) {
  if (!site().started) {
    state.SkipWithError("docker-registry didn't start (scripts/setup installs it)");
    return;
  }
  core::Runtime runtime{2, 1};
  auto fetch = std::make_shared<pw::WebFetchState>(
      runtime.executor(), std::make_shared<pw::HttpWebTransport>(runtime, static_cast<pw::PublicTest>(&pw::is_public_address)));
  auto host = std::make_shared<pipelines::engine::TestHost>();
  std::chrono::steady_clock::duration fetching{};
  host->on_web_request = [&](pipelines::engine::WebRequest r) {
    const auto start = std::chrono::steady_clock::now();
    auto answer = runtime.block_on(pw::web_fetch(std::move(r), *fetch));
    fetching += std::chrono::steady_clock::now() - start;
    return answer;
  };
  const core::Json settings{{"registry", site().registry.base()}, {"repository", "bench/app"}};
  const auto began = std::chrono::steady_clock::now();
  for (auto _ : state) {
    core::Json scratch;  // every check asks as a first one does: the tag list and 50 digests
    auto images = containers::list_oci_images(*host, std::nullopt, settings, std::nullopt, scratch);
    if (!images) state.SkipWithError(images.error().message.c_str());
    benchmark::DoNotOptimize(images);
  }
  const auto ms = [&](std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count() / static_cast<double>(state.iterations());
  };
  state.counters["requests"] = 51;
  state.counters["fetch_ms"] = ms(fetching);
  state.counters["own_ms"] = ms(std::chrono::steady_clock::now() - began - fetching);
  runtime.shutdown();
}
BENCHMARK(BM_OciCheckOf60Tags)->Unit(benchmark::kMillisecond);

void BM_CurlSameRequests(benchmark::State& state) {
  if (!site().started) {
    state.SkipWithError("docker-registry didn't start (scripts/setup installs it)");
    return;
  }
  test::RegistryPusher curl;
  const std::string base = site().registry.base() + "/v2/bench/app";
  const std::string accept = "Accept: " + std::string(containers::kManifestAccept);
  for (auto _ : state) {
    auto list = curl.send("GET", base + "/tags/list?n=1000", "bench/app", {"Accept: application/json"});
    benchmark::DoNotOptimize(list);
    for (std::size_t i = 0; i < containers::kMostManifestRequests; ++i) {
      auto head = curl.send("HEAD", base + "/manifests/" + site().tags[i], "bench/app", {accept});
      benchmark::DoNotOptimize(head);
    }
  }
  state.counters["requests"] = 51;
}
BENCHMARK(BM_CurlSameRequests)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace talvick

BENCHMARK_MAIN();
