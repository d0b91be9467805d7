// The activity sampler with 1,000 more processes on the machine: CPU time of one tick while the
// window is hidden (no JSON, no event) and live (the "stats_tick" JSON and one app's details),
// per process and as a share of one core at one tick a second, beside `ps -eo pid,pcpu,rss` and
// `top -b -n 1` over the same processes. Then a simulated day of history: 8,640 buckets of 21
// apps written by the writer's code into a real file, with its size, the resident growth, the
// time per bucket and the 24-hour and 7-day timelines.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "core/random.h"
#include "monitor/history.h"
#include "monitor/sampler.h"

namespace {

namespace fs = std::filesystem;
namespace monitor = talvick::monitor;

constexpr int kExtraProcesses = 1000;

// Children that sleep until the benchmark ends.
class Sleepers {
 public:
  // The processes are forked one after another. A failed fork is passed over, so fewer than 1,000
  // may exist; the "processes" counter shows how many the sampler really tracks.
  Sleepers() {
    for (int i = 0; i < kExtraProcesses; ++i) {
      pid_t pid = ::fork();
      if (pid == 0) {
        // The child must never leave this loop, or it would go on as a second copy of the
        // benchmark. pause() returns after a handled signal, hence the loop around it.
        for (;;) ::pause();
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~Sleepers() {
    // All children are killed before any is waited for, so they end side by side. The second pass
    // reaps them, so none stays behind as a zombie.
    for (pid_t p : pids_) ::kill(p, SIGKILL);
    for (pid_t p : pids_) ::waitpid(p, nullptr, 0);
  }

 private:
  std::vector<pid_t> pids_;
};

// Started at the first use and shared by the benchmarks that call it, so the forks happen once and
// the children last until the program exits.
Sleepers& sleepers() {
  static Sleepers s;
  return s;
}

// The sink is shared with the callback, which keeps it alive as long as the sampler holds the
// callback. Each tick's payload replaces the one before.
std::shared_ptr<monitor::Sampler> make_sampler(bool live, std::shared_ptr<std::string> sink) {
  monitor::SamplerInputs in;
  in.latest = std::make_shared<monitor::LatestSnapshot>();
  in.detail = std::make_shared<monitor::DetailApps>();
  (void)in.detail->ids.lock().value()->insert("sampler_bench");
  in.signatures = std::make_shared<monitor::SignatureShared>();
  // When not live the callback stays unset, so the sink stays empty and json_bytes is 0.
  if (live) in.emit_tick = [sink](const std::string& payload) { *sink = payload; };
  monitor::CollectorParts parts{talvick::platform::ProcReader(), static_cast<std::uint32_t>(::getpid()),
                                static_cast<std::uint32_t>(::getuid()),
                                monitor::DesktopNames::load(monitor::DesktopNames::standard_folders()),
                                nullptr};
  auto sampler = std::make_shared<monitor::Sampler>(std::move(in), monitor::Collector(std::move(parts)));
  // Priming comes before the timed loop, so the collector's first pass isn't counted as a tick.
  sampler->collector().prime();
  return sampler;
}

void tick_bench(benchmark::State& state, bool live) {
  (void)sleepers();
  auto sink = std::make_shared<std::string>();
  auto sampler = make_sampler(live, sink);
  // Two of the plan's switches follow `live`; the other values are the same in both benchmarks, so
  // the two figures can be compared.
  monitor::SamplingPlan plan{1000, true, live, true, live};
  for (auto _ : state) sampler->tick(plan);
  const double processes = static_cast<double>(sampler->collector().tracked_processes());
  state.counters["processes"] = processes;
  // A rate turned upside down: elapsed time divided by processes × iterations, in seconds. With
  // 1,200 processes and 500 ticks in 1.2 s, it is 1.2 / 600,000 = 0.000002 s, or 2 µs per process.
  state.counters["us_per_process"] =
      benchmark::Counter(processes * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["json_bytes"] = static_cast<double>(sink->size());
}

void BM_TickHidden(benchmark::State& state) { tick_bench(state, false); }
void BM_TickLive(benchmark::State& state) { tick_bench(state, true); }
// The CPU time is that of the whole process, with any threads the sampler uses, and not of the
// sleeping children. Real time decides how many iterations run.
BENCHMARK(BM_TickHidden)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_TickLive)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

// CPU time of the child that runs `command` (user + system), per run.
void command_bench(benchmark::State& state, const char* command) {
  (void)sleepers();
  // RUSAGE_CHILDREN covers only children that have ended and been waited for. std::system waits
  // for its shell, so the difference around it is the command's cost; the sleepers are still
  // running and add nothing.
  double cpu_ms = 0;
  for (auto _ : state) {
    rusage before{}, after{};
    ::getrusage(RUSAGE_CHILDREN, &before);
    int rc = std::system(command);
    benchmark::DoNotOptimize(rc);
    ::getrusage(RUSAGE_CHILDREN, &after);
    // Joins whole seconds and microseconds into milliseconds: 0 s and 12,500 µs give 12.5 ms.
    const auto ms = [](const rusage& r) {
      return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1000.0 +
             (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1000.0;
    };
    cpu_ms += ms(after) - ms(before);
  }
  state.counters["child_cpu_ms"] = cpu_ms / static_cast<double>(state.iterations());
}

void BM_Ps(benchmark::State& state) { command_bench(state, "ps -eo pid,pcpu,rss > /dev/null"); }
void BM_Top(benchmark::State& state) { command_bench(state, "top -b -n 1 > /dev/null"); }
BENCHMARK(BM_Ps)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Top)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The second field of statm is the resident size in pages, so it is multiplied by the page size.
// If the file can't be read, both numbers stay 0 and so does the result.
std::uint64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// Every value comes from the timestamp or the app's index, so each run writes the same data. An
// app's CPU figure moves by one with each 10-second bucket and wraps at 50, so neighbouring
// buckets differ.
monitor::HistorySample day_bucket(std::uint64_t ts) {
  monitor::HistorySample s;
  s.snapshot.timestamp_ms = ts;
  s.snapshot.cpu.usage_percent = static_cast<float>(ts % 97);
  s.snapshot.cpu.logical_cores = 8;
  s.snapshot.memory = {8ull << 30, 16ull << 30, 0, 4ull << 30};
  s.snapshot.network.rx_bps = ts % 10'000;
  for (int a = 0; a < 21; ++a) {
    monitor::AppUsage app;
    app.id = fmt::format("app {}", a);
    app.name = fmt::format("App {}", a);
    app.cpu_percent = static_cast<float>((ts / 10'000 + a) % 50);
    app.memory_bytes = (100ull + a) << 20;
    app.process_count = 1 + a % 5;
    app.is_self = a == 0;
    s.snapshot.apps.push_back(std::move(app));
  }
  s.rest.app_count = 30;
  return s;
}

void BM_HistoryDay(benchmark::State& state) {
  // One bucket for every 10 seconds of a day: 86,400 / 10 = 8,640.
  constexpr int kBuckets = 8640;
  for (auto _ : state) {
    // Making the folder and opening the database are left out of the time; the clock runs again
    // just before the first write.
    state.PauseTiming();
    const fs::path dir = fs::temp_directory_path() / ("talvick-bench-" + talvick::core::random_hex(8));
    fs::create_directories(dir);
    auto db = monitor::open_history_db(dir / monitor::kHistoryFileName);
    if (!db) {
      state.SkipWithError(db.error().message.c_str());
      return;
    }
    const std::uint64_t start = 1'700'000'000'000;
    const std::uint64_t resident_before = resident_bytes();
    state.ResumeTiming();
    // The timed part holds the building of each sample as well as its write.
    for (int i = 0; i < kBuckets; ++i)
      if (!monitor::write_history_sample(*db, day_bucket(start + static_cast<std::uint64_t>(i) * 10'000)))
        state.SkipWithError("a bucket write failed");
    state.PauseTiming();
    // One step past the last bucket, so the 24-hour window begins exactly at `start`. The 7-day
    // window begins six days earlier, where there is nothing, and finds the same buckets.
    const std::uint64_t end = start + kBuckets * 10'000ull;
    auto t0 = std::chrono::steady_clock::now();
    auto day = monitor::timeline_points(*db, end - 86'400'000, end, 400);
    auto t1 = std::chrono::steady_clock::now();
    auto week = monitor::timeline_points(*db, end - 7 * 86'400'000ull, end, 400);
    auto t2 = std::chrono::steady_clock::now();
    state.counters["timeline_24h_ms"] = std::chrono::duration<double, std::milli>(t1 - t0).count();
    state.counters["timeline_7d_ms"] = std::chrono::duration<double, std::milli>(t2 - t1).count();
    // A failed query shows as -1, which can't be mistaken for an empty timeline.
    state.counters["timeline_points"] = day ? static_cast<double>(day->size()) : -1;
    (void)week;
    // The sizes are unsigned, so the smaller value is subtracted: if memory shrank, the growth
    // comes out near 0 instead of a huge number. The two timeline queries ran before this and are
    // part of it.
    state.counters["resident_growth_mb"] =
        static_cast<double>(resident_bytes() - std::min(resident_bytes(), resident_before)) / (1 << 20);
    // Recent writes may still be in the -wal file, so both sizes are added. This has to happen
    // while the database is open, since closing the last connection normally removes that file,
    // and file_size throws when there is none.
    state.counters["file_mb"] = static_cast<double>(fs::file_size(dir / monitor::kHistoryFileName) +
                                                    fs::file_size(fs::path(dir / monitor::kHistoryFileName).string() + "-wal")) /
                                (1 << 20);
    // Elapsed time divided by buckets × iterations, given in seconds: 8.64 s of writing would show
    // as 0.001.
    state.counters["ms_per_bucket"] = benchmark::Counter(
        static_cast<double>(kBuckets), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    // Putting an error in its place destroys the open database, so the files are closed before the
    // folder is removed.
    db = talvick::core::fail("closed");
    std::error_code ec;
    fs::remove_all(dir, ec);
    // The loop expects a running clock at the end of an iteration, so the pause is ended even
    // though nothing more is timed.
    state.ResumeTiming();
  }
}
BENCHMARK(BM_HistoryDay)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
