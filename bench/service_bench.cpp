// The pipelines service: the pipelines list, each entry with its readiness check, accounts per
// step and notes, for 1,000 stored pipelines of four steps on a real database; and one entry
// alone, as every change answers with.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "app/node_families.h"
#include "core/random.h"
#include "pipelines/engine/startup.h"
#include "pipelines/service/service.h"
#include "pipelines/store/store.h"
#include "platform/fake/memory_secret_store.h"

namespace {

namespace fs = std::filesystem;
namespace engine = talvick::pipelines::engine;
namespace service = talvick::pipelines::service;
namespace store = talvick::pipelines::store;
using talvick::core::Json;
using store::NodeKind;

class BenchDir {
 public:
  BenchDir() : path_(fs::temp_directory_path() / ("talvick-bench-" + talvick::core::random_hex(8))) {
    fs::create_directories(path_);
  }
  ~BenchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string fmt_id(int i) { return "pipeline-" + std::to_string(i); }

store::Node node(std::string id, std::string type, NodeKind kind, Json config) {
  store::Node n;
  n.id = std::move(id);
  n.type_id = std::move(type);
  n.kind = kind;
  n.config = std::move(config);
  return n;
}

// A schedule, an If, a notification and a text file: every step the list entry checks.
store::Workflow pipeline(int i) {
  store::Workflow wf;
  wf.id = fmt_id(i);
  wf.name = "Pipeline " + std::to_string(i);
  wf.enabled = i % 2 == 0;
  wf.nodes = {node("t", "local.schedule.every", NodeKind::Trigger, {{"every", 5}, {"unit", "minutes"}}),
              node("if", "logic.if", NodeKind::Logic, nullptr),
              node("n", "local.notify.desktop", NodeKind::Action, {{"title", "Hi"}, {"body", "{{firedAt}}"}}),
              node("f", "local.file.write", NodeKind::Action, {{"folder", "/tmp/out"}, {"text", "x"}})};
  wf.edges = {{"e1", "t", "out", "if", "in"}, {"e2", "if", "true", "n", "in"},
              {"e3", "if", "false", "f", "in"}};
  wf.created_at = wf.updated_at = 1000 + static_cast<std::uint64_t>(i);
  return wf;
}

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
