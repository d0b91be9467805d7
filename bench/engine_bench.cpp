// The pipeline engine: how many runs of a three-step local pipeline finish per second through the
// run driver (each on its own run thread, recorded in a real pipelines database in a temporary
// folder, sealed with a run-history key), the latency of one run (median and 99th percentile), the
// overhead of one more step, and what runs that wait cost: memory per waiting run and the number
// of threads while 100 runs wait. Those steps are test node types that do no work of their own, so
// those figures are the engine's.
//
// The flow of the peer benchmark (an in-memory flow engine running the same work), with the real
// node types: an item
// {run, n} from a manual trigger → "logic.if" on n > 1000 → "local.file.write" writing one new
// file of about 45 bytes per run into a temporary folder (no fsync of the file), every run and
// step stored and sealed. Figures: runs/s with 64 runs in flight (64 copies of the pipeline,
// 10,000 runs each repetition, median of 3), p50 and p99 of 1,000 runs one after another, timed
// from the start to the run's last record committed (and, beside it, to the run's end: the file
// written and every record sealed and queued, where the peer stops its clock), the same 1,000
// runs each started at the end of the one before (as the peer's driver starts them), and the
// rows in runs and steps at the end.
//
// TALVICK_BENCH_SHORT=1 makes every figure from a few runs: scripts/test uses it to see that the
// program still works, not to measure.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <map>
#include <optional>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "core/random.h"
#include "core/sqlite.h"
#include "pipelines/engine/console.h"
#include "pipelines/engine/host.h"
#include "pipelines/engine/run_queue.h"
#include "pipelines/nodes/local/local.h"
#include "pipelines/nodes/logic/logic.h"
#include "pipelines/registry/registry.h"
#include "pipelines/store/run_store.h"
#include "pipelines/store/run_writer.h"
#include "pipelines/store/store.h"
#include "platform/scheduling.h"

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
  [[nodiscard]] const fs::path& path() const { return path_; }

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

bool short_mode() {
  const char* v = std::getenv("TALVICK_BENCH_SHORT");
  return v && *v && std::string_view(v) != "0";
}

// The real node families, as the application's catalog holds them.
enum class Families { None, Real };

struct Engine {
  BenchDir dir;
  registry::Registry types;
  Gate gate;
  std::shared_ptr<store::SharedStore> shared;
  std::shared_ptr<engine::RunDriver> driver;
  // Called with every run the store records (after it is queued).
  std::function<void(const store::RunRecord&)> on_record;

  explicit Engine(Families families = Families::None, bool with_console = true) {
    if (families == Families::Real) {
      for (auto& t : talvick::pipelines::nodes::local::local_catalog())
        types.types.push_back(std::move(t));
      for (auto& t : talvick::pipelines::nodes::logic::logic_catalog())
        types.types.push_back(std::move(t));
    }
    types.types.reserve(types.types.size() + 4);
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
    parts.run_store = std::make_shared<store::AppRunStore>(shared, [this](const auto& run) {
      if (on_record) on_record(run);
    });
    if (with_console) parts.console = std::make_shared<engine::PipelineConsole>();
    driver = std::make_shared<engine::RunDriver>(std::move(parts));
  }
  ~Engine() {
    gate.release();
    driver->wait_idle();
  }

  // Every run started so far finished, and its records committed.
  void settle() {
    driver->wait_idle();
    shared->flush_history();
  }

  std::int64_t count(std::string_view table) {
    auto locked = store::try_lock_open_store(*shared);
    auto st = (*locked)->db->prepare(fmt::format("SELECT COUNT(*) FROM {}", table));
    if (!st || !st->step().value_or(false)) return -1;
    return st->column_int64(0);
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

// The peer's flow: trigger → "logic.if" n > 1000 → "local.file.write" into `folder`.
store::Workflow peer_flow(std::string id, const fs::path& folder) {
  store::Workflow w;
  w.id = id;
  w.name = "Peer flow " + id;
  w.enabled = true;
  w.nodes.push_back(node("t", "bench.trigger.item", store::NodeKind::Trigger));
  store::Node check = node("if", "logic.if", store::NodeKind::Logic);
  check.config = Json{{"field", "n"}, {"op", "greater"}, {"value", "1000"}, {"matchCase", false}};
  w.nodes.push_back(std::move(check));
  store::Node write = node("write", "local.file.write", store::NodeKind::Action);
  write.config = Json{{"folder", folder.string()},
                      {"name", "run-{{run}}.txt"},
                      {"text", "{\"run\":{{run}},\"n\":{{n}},\"firedAt\":{{firedAt}}}"},
                      {"createFolder", true}};
  w.nodes.push_back(std::move(write));
  w.edges.push_back(store::Edge{"e1", "t", "out", "if", "in"});
  w.edges.push_back(store::Edge{"e2", "if", "true", "write", "in"});
  w.created_at = 1000;
  w.updated_at = 1001;
  return w;
}

Json peer_item(std::uint64_t run) {
  auto fired = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  return Json{{"run", run}, {"n", 1001 + run}, {"firedAt", fired}};
}

std::size_t files_in(const fs::path& folder) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator();
       it.increment(ec))
    ++n;
  return n;
}

// 64 copies of the peer's flow, each starting its next run when its last one ends, until
// 10,000 runs are done; a fresh database each repetition, so that no pruning takes rows away.
void BM_PeerFlowThroughput(benchmark::State& state) {
  const std::uint64_t kRuns = short_mode() ? 256 : 10'000;
  constexpr int kInFlight = 64;
  std::vector<double> rates;
  for (auto _ : state) {
    state.PauseTiming();
    Engine e(Families::Real, false);
    const fs::path out = e.dir.path() / "out";
    std::vector<store::Workflow> copies;
    for (int i = 0; i < kInFlight; ++i) copies.push_back(peer_flow(fmt::format("peer{}", i), out));
    std::mutex mutex;
    std::condition_variable cv;
    std::uint64_t started = 0, finished = 0;
    // Runs finished per copy: a copy that the scheduler favours can make more than the history
    // keeps of one pipeline, and pruning then takes its oldest runs away.
    std::map<std::string, std::uint64_t> per_copy;
    // One run first, so that the folder exists and first growth is not counted.
    e.driver->start_run(peer_flow("warm", out), "t", peer_item(kRuns + 1));
    e.settle();
    fs::remove_all(out);
    e.on_record = [&](const store::RunRecord& run) {
      if (!run.finished_at) return;
      std::optional<std::uint64_t> next;
      {
        std::lock_guard guard(mutex);
        ++finished;
        ++per_copy[run.workflow_id];
        if (started < kRuns) next = started++;
      }
      cv.notify_all();
      if (next) {
        for (const auto& wf : copies)
          if (wf.id == run.workflow_id) e.driver->start_run(wf, "t", peer_item(*next));
      }
    };
    state.ResumeTiming();
    const auto begin = Clock::now();
    {
      std::lock_guard guard(mutex);
      started = kInFlight;
    }
    for (int i = 0; i < kInFlight; ++i) e.driver->start_run(copies[i], "t", peer_item(i));
    {
      std::unique_lock lock(mutex);
      cv.wait(lock, [&] { return finished >= kRuns; });
    }
    e.settle();
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    state.PauseTiming();
    const double rate = static_cast<double>(kRuns) / seconds;
    rates.push_back(rate);
    const auto runs = e.count("runs"), steps = e.count("steps");
    const auto files = files_in(out);
    std::uint64_t kept = 1;  // the warm-up run
    for (const auto& [id, n] : per_copy)
      kept += std::min<std::uint64_t>(n, store::kRunHistoryMaxRuns);
    fmt::print(
        "peer flow, {} in flight: {:.0f} runs/s ({} runs in {:.2f} s); rows: {} runs, {} steps "
        "for {} runs made (warm-up run included; {} kept by the {}-runs-per-pipeline limit); "
        "{} files written\n",
        kInFlight, rate, kRuns, seconds, runs, steps, kRuns + 1, kept,
        store::kRunHistoryMaxRuns, files);
    state.counters["rows_runs"] = static_cast<double>(runs);
    state.counters["rows_steps"] = static_cast<double>(steps);
    state.ResumeTiming();
  }
  const double median = percentile(rates, 0.5);
  state.counters["runs_per_s_median"] = median;
  fmt::print("peer flow, {} in flight: median of {} repetitions {:.0f} runs/s\n", kInFlight,
             rates.size(), median);
}
BENCHMARK(BM_PeerFlowThroughput)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The peer's flow writing into the engine's folder, after 20 runs (not counted) that warm the
// database, the caches and the run threads.
store::Workflow warmed_peer_flow(Engine& e) {
  store::Workflow wf = peer_flow("peer", e.dir.path() / "out");
  for (int i = 0; i < 20; ++i) {
    e.driver->start_run(wf, "t", peer_item(100'000 + i));
    e.settle();
  }
  return wf;
}

// 1,000 runs of the peer's flow one after another, each timed from its start to its last
// record committed.
void BM_PeerFlowSequential(benchmark::State& state) {
  const int kRuns = short_mode() ? 50 : 1000;
  // This thread starts the runs, as the pipelines scheduler's thread does.
  talvick::platform::prefer_prompt_wakeups();
  for (auto _ : state) {
    state.PauseTiming();
    Engine e(Families::Real, false);
    const store::Workflow wf = warmed_peer_flow(e);
    std::vector<double> micros, ended_micros;
    micros.reserve(kRuns);
    ended_micros.reserve(kRuns);
    store::RunWriter* writer = e.shared->writer();
    const auto us = [](Clock::duration d) {
      return std::chrono::duration<double, std::micro>(d).count();
    };
    state.ResumeTiming();
    for (int i = 0; i < kRuns; ++i) {
      auto start = Clock::now();
      e.driver->start_run(wf, "t", peer_item(i));
      e.driver->wait_idle();
      auto ended = Clock::now();
      // The run's own records; the pruning of the pipeline's oldest run follows on its own.
      if (writer) {
        writer->flush_records();
      } else {
        e.shared->flush_history();
      }
      auto committed = Clock::now();
      micros.push_back(us(committed - start));
      ended_micros.push_back(us(ended - start));
    }
    state.PauseTiming();
    e.settle();
    const double p50 = percentile(micros, 0.5), p99 = percentile(micros, 0.99);
    const double end_p50 = percentile(ended_micros, 0.5), end_p99 = percentile(ended_micros, 0.99);
    state.counters["p50_us"] = p50;
    state.counters["p99_us"] = p99;
    state.counters["end_p50_us"] = end_p50;
    state.counters["end_p99_us"] = end_p99;
    fmt::print("peer flow, one after another: p50 {:.3f} ms, p99 {:.3f} ms ({} runs)\n",
               p50 / 1000, p99 / 1000, kRuns);
    fmt::print(
        "peer flow, one after another, to the run's end (file written, records sealed and "
        "queued): p50 {:.3f} ms, p99 {:.3f} ms\n",
        end_p50 / 1000, end_p99 / 1000);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_PeerFlowSequential)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// 1,000 runs of the peer's flow one after another as the peer's driver makes them: the end of
// each run (its last record sealed and queued, seen on the run's own thread) starts the next one
// and stops its clock, so no waiting thread is woken between two runs. The history writer
// commits beside them.
void BM_PeerFlowSequentialChained(benchmark::State& state) {
  const int kRuns = short_mode() ? 50 : 1000;
  for (auto _ : state) {
    state.PauseTiming();
    Engine e(Families::Real, false);
    const store::Workflow wf = warmed_peer_flow(e);
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<double> micros;
    micros.reserve(kRuns);
    Clock::time_point started;
    e.on_record = [&](const store::RunRecord& run) {
      if (!run.finished_at) return;
      const auto ended = Clock::now();
      bool more;
      {
        std::lock_guard guard(mutex);
        micros.push_back(std::chrono::duration<double, std::micro>(ended - started).count());
        more = micros.size() < static_cast<std::size_t>(kRuns);
        if (more) started = Clock::now();
      }
      if (more) {
        e.driver->start_run(wf, "t", peer_item(micros.size()));
      } else {
        cv.notify_all();
      }
    };
    state.ResumeTiming();
    {
      std::lock_guard guard(mutex);
      started = Clock::now();
    }
    e.driver->start_run(wf, "t", peer_item(0));
    {
      std::unique_lock lock(mutex);
      cv.wait(lock, [&] { return micros.size() >= static_cast<std::size_t>(kRuns); });
    }
    state.PauseTiming();
    e.settle();
    e.on_record = nullptr;
    const double p50 = percentile(micros, 0.5), p99 = percentile(micros, 0.99);
    state.counters["p50_us"] = p50;
    state.counters["p99_us"] = p99;
    fmt::print(
        "peer flow, one after another, each started at the end of the one before (as the peer's "
        "driver does): p50 {:.3f} ms, p99 {:.3f} ms ({} runs; rows: {} runs, {} steps, a pipeline "
        "keeping its newest {})\n",
        p50 / 1000, p99 / 1000, kRuns, e.count("runs"), e.count("steps"),
        store::kRunHistoryMaxRuns);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_PeerFlowSequentialChained)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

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
