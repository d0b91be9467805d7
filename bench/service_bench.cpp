// The pipelines service: the pipelines list, each entry with its readiness check, accounts per
// step and notes, for 1,000 stored pipelines of four steps on a real database; and one entry
// alone, as every change answers with.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "app/node_families.h"
#include "bench/bench_support.h"
#include "core/random.h"
#include "pipelines/engine/startup.h"
#include "pipelines/service/service.h"
#include "pipelines/store/store.h"
#include "platform/fake/memory_secret_store.h"

namespace {

using talvick::bench::BenchDir;

namespace fs = std::filesystem;
namespace engine = talvick::pipelines::engine;
namespace service = talvick::pipelines::service;
namespace store = talvick::pipelines::store;
using talvick::core::Json;
using store::NodeKind;


constexpr auto pipeline = talvick::bench::four_step_pipeline;

struct World {
  BenchDir dir;
  std::shared_ptr<engine::Pipelines> p;
  explicit World(int count) {
    talvick::app::register_node_families();
    engine::StartupParts parts;
    parts.data_dir = dir.path();
    parts.keychain = std::make_shared<talvick::platform::fake::MemorySecretStore>();
    parts.watchdog = engine::ConsoleWatchdog::Skip;
    p = engine::start_pipelines(std::move(parts));
    engine::wait_for_history_key(*p);
    auto locked = store::lock_open_store(*p->store);
    for (int i = 0; i < count; ++i) (void)store::save_workflow(*(*locked)->db, pipeline(i));
  }
};

}  // namespace

static void BM_PipelinesList1000(benchmark::State& state) {
  World world(1000);
  for (auto _ : state) {
    auto items = service::list_pipelines(*world.p);
    if (!items || items->size() != 1000) state.SkipWithError("the list is short");
    benchmark::DoNotOptimize(items);
  }
}
BENCHMARK(BM_PipelinesList1000)->Unit(benchmark::kMillisecond);

static void BM_PipelinesListJson1000(benchmark::State& state) {
  World world(1000);
  for (auto _ : state) {
    auto items = service::list_pipelines(*world.p);
    auto text = Json(service::list_items_json(*items)).dump();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_PipelinesListJson1000)->Unit(benchmark::kMillisecond);

static void BM_OneListItem(benchmark::State& state) {
  World world(1000);
  const auto wf = pipeline(7);
  for (auto _ : state) benchmark::DoNotOptimize(service::pipeline_list_item(*world.p, wf));
}
BENCHMARK(BM_OneListItem)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
