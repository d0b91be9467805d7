// The pipeline engine: how many runs of a three-step local pipeline finish per second through the
// run driver (each on its own run thread, recorded in a real pipelines database in a temporary
// folder, sealed with a run-history key), the latency of one run (median and 99th percentile), the
// overhead of one more step, and what runs that wait cost: memory per waiting run and the number
// of threads while 100 runs wait. The steps are test node types that do no work of their own, so
// every figure is the engine's.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "core/random.h"
#include "pipelines/engine/console.h"
#include "pipelines/engine/host.h"
#include "pipelines/engine/run_queue.h"
#include "pipelines/registry/registry.h"
#include "pipelines/store/run_store.h"
#include "pipelines/store/store.h"

namespace {

namespace fs = std::filesystem;
namespace engine = talvick::pipelines::engine;
namespace registry = talvick::pipelines::registry;
namespace store = talvick::pipelines::store;
using talvick::core::Json;
using Clock = std::chrono::steady_clock;

class BenchDir {
 public:
  BenchDir()
      : path_(fs::temp_directory_path() / ("talvick-bench-" + talvick::core::random_hex(8))) {
    fs::create_directories(path_);
  }
  ~BenchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  [[nodiscard]] fs::path file() const { return path_ / "pipelines.sqlite3"; }

 private:
  fs::path path_;
};

// Holds every step of type "bench.action.wait" until released.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;
  void wait() {
    std::unique_lock lock(mutex);
    ++waiting;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  void wait_for_waiting(int n) {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return waiting >= n; });
  }
  void release() {
    {
      std::lock_guard guard(mutex);
      open = true;
    }
    cv.notify_all();
  }
};

struct Engine {
  BenchDir dir;
  registry::Registry types;
  Gate gate;
  std::shared_ptr<store::SharedStore> shared;
  std::shared_ptr<engine::RunDriver> driver;

  Engine() {
    types.types.reserve(4);
    auto add = [&](std::string_view id, store::NodeKind kind, registry::RunFunction fn) {
      auto type = registry::new_node_type(id, id, kind);
      type.run_fn = std::move(fn);
      types.types.push_back(std::move(type));
    };
    add("bench.trigger.item", store::NodeKind::Trigger,
        [](const registry::StepContext&, const Json&, const Json& input) {
          return registry::StepOutcome{registry::StepOutput{input, {}}};
        });
    add("bench.action.echo", store::NodeKind::Action,
        [](const registry::StepContext&, const Json&, const Json& input) {
          return registry::StepOutcome{registry::StepOutput{input, {}}};
        });
    add("bench.action.wait", store::NodeKind::Action,
        [this](const registry::StepContext&, const Json&, const Json& input) {
          gate.wait();
          return registry::StepOutcome{registry::StepOutput{input, {}}};
        });

    auto opened = store::open_pipelines_database(dir.file());
    if (!opened) {
      fmt::print(stderr, "engine_bench: can't open the database: {}\n", opened.error().message);
      std::abort();
    }
    shared = store::make_shared_store(
        store::PipelinesStore::open(std::move(*opened), store::HistoryKey::generate()));
    engine::RunDriverParts parts;
    parts.registry = &types;
    parts.host = std::make_shared<engine::TestHost>();
    parts.run_store = std::make_shared<store::AppRunStore>(shared, store::RunObserver{});
    parts.console = std::make_shared<engine::PipelineConsole>();
    driver = std::make_shared<engine::RunDriver>(std::move(parts));
  }
  ~Engine() {
    gate.release();
    driver->wait_idle();
  }
};

store::Node node(std::string id, std::string type, store::NodeKind kind) {
  store::Node n;
  n.id = std::move(id);
  n.type_id = std::move(type);
  n.kind = kind;
  n.config = Json::object();
  return n;
}

// A trigger followed by `actions` steps of `action_type` in a line.
store::Workflow line_pipeline(std::string id, int actions, std::string action_type) {
  store::Workflow w;
  w.id = id;
  w.name = "Pipeline " + id;
  w.enabled = true;
  w.nodes.push_back(node("t", "bench.trigger.item", store::NodeKind::Trigger));
  std::string from = "t";
  for (int i = 1; i <= actions; ++i) {
    std::string to = fmt::format("s{}", i);
    w.nodes.push_back(node(to, action_type, store::NodeKind::Action));
    w.edges.push_back(store::Edge{fmt::format("e{}", i), from, "out", to, "in"});
    from = to;
  }
  w.created_at = 1000;
  w.updated_at = 1001;
  return w;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// One run after another, each waited for: the latency of a run with `steps` steps in all.
void run_pipeline(benchmark::State& state, int steps, const char* label) {
  Engine e;
  const store::Workflow wf = line_pipeline("bench", steps - 1, "bench.action.echo");
  std::vector<double> micros;
  for (auto _ : state) {
    auto start = Clock::now();
    e.driver->start_run(wf, "t", Json{{"n", 1}});
    e.driver->wait_idle();
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  state.SetItemsProcessed(state.iterations());
  const double median = percentile(micros, 0.5);
  state.counters["median_us"] = median;
  state.counters["p99_us"] = percentile(micros, 0.99);
  fmt::print("{}: {:.0f} runs/s, median {:.1f} us, p99 {:.1f} us per run\n", label,
             median > 0 ? 1e6 / median : 0.0, median, percentile(micros, 0.99));
}

void BM_ThreeStepLocalPipeline(benchmark::State& state) {
  run_pipeline(state, 3, "3-step local pipeline");
}
BENCHMARK(BM_ThreeStepLocalPipeline)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same with one step and with eleven: the difference over ten steps is one step's overhead.
void BM_OneStepPipeline(benchmark::State& state) { run_pipeline(state, 1, "1-step pipeline"); }
BENCHMARK(BM_OneStepPipeline)->Unit(benchmark::kMicrosecond)->UseRealTime();
void BM_ElevenStepPipeline(benchmark::State& state) { run_pipeline(state, 11, "11-step pipeline"); }
BENCHMARK(BM_ElevenStepPipeline)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A figure of /proc/self/status ("VmRSS", "Threads").
long proc_status(std::string_view key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':')
      return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

// 100 runs of 100 pipelines, each held in its second step: resident memory per waiting run and
// the process's threads while they wait.
void BM_HundredWaitingRuns(benchmark::State& state) {
  constexpr int kRuns = 100;
  for (auto _ : state) {
    state.PauseTiming();
    auto e = std::make_unique<Engine>();
    std::vector<store::Workflow> pipelines;
    for (int i = 0; i < kRuns; ++i)
      pipelines.push_back(line_pipeline(fmt::format("wait{}", i), 2, "bench.action.wait"));
    // One run first, so the database's and the allocator's first growth is not counted.
    e->driver->start_run(line_pipeline("warm", 1, "bench.action.echo"), "t", Json::object());
    e->driver->wait_idle();
    const long threads_before = proc_status("Threads");
    const long rss_before = proc_status("VmRSS");
    state.ResumeTiming();
    for (auto& wf : pipelines) e->driver->start_run(wf, "t", Json{{"n", 1}});
    e->gate.wait_for_waiting(kRuns);
    state.PauseTiming();
    const long threads = proc_status("Threads");
    const long rss = proc_status("VmRSS");
    state.counters["threads_waiting"] = static_cast<double>(threads);
    state.counters["threads_added"] = static_cast<double>(threads - threads_before);
    state.counters["kib_per_waiting_run"] = static_cast<double>(rss - rss_before) / kRuns;
    fmt::print(
        "100 waiting runs: {} threads in the process ({} more than before), {:.1f} KiB "
        "resident per waiting run\n",
        threads, threads - threads_before, static_cast<double>(rss - rss_before) / kRuns);
    e.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_HundredWaitingRuns)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
