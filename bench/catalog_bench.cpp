// The node catalog: building the registry (what its first use costs) and writing the catalog JSON
// that the pipelines view fetches when it opens.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>

#include "pipelines/registry/catalog_json.h"
#include "pipelines/registry/registry.h"

namespace {

using talvick::pipelines::registry::build_node_registry;
using talvick::pipelines::registry::node_registry;
using talvick::pipelines::registry::registry_json_text;

// A whole build, categories, types and finishing passes, as the first caller pays for it.
void BM_BuildNodeRegistry(benchmark::State& state) {
  for (auto _ : state) {
    auto registry = build_node_registry();
    benchmark::DoNotOptimize(registry);
  }
  state.counters["types"] = double(node_registry().types.size());
}
BENCHMARK(BM_BuildNodeRegistry)->Unit(benchmark::kMicrosecond);

// The answer of the catalog command, written from the finished registry.
void BM_CatalogJson(benchmark::State& state) {
  const auto& registry = node_registry();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = registry_json_text(registry);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * bytes));
  state.counters["bytes"] = double(bytes);
}
BENCHMARK(BM_CatalogJson)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // The very first use in a process, once: the accessor builds and keeps the registry.
  auto start = std::chrono::steady_clock::now();
  const auto& registry = node_registry();
  auto built = std::chrono::steady_clock::now();
  std::string text = registry_json_text(registry);
  auto written = std::chrono::steady_clock::now();
  std::printf(
      "first use: registry built in %.1f us (%zu categories, %zu types); "
      "first catalog JSON written in %.1f us (%zu bytes)\n",
      std::chrono::duration<double, std::micro>(built - start).count(), registry.categories.size(),
      registry.types.size(), std::chrono::duration<double, std::micro>(written - built).count(),
      text.size());

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
