// Preparing a kill plan for a tree of 1,000 processes (the whole process table read from /proc,
// the tree walked and the facts built), beside `pgrep -a -P` listing the same tree in the same
// run. Goal: no slower than pgrep.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <string>

#include "actions/kill.h"
#include "platform/processes.h"

namespace {

using namespace talvick;

constexpr int kTree = 1000;

// A root with 999 children that only wait; they go with it.
struct Tree {
  pid_t root = -1;
  Tree() {
    int ready[2];
    if (::pipe(ready) != 0) return;
    root = ::fork();
    if (root == 0) {
      ::close(ready[0]);
      for (int i = 1; i < kTree; ++i) {
        if (::fork() == 0) {
          ::prctl(PR_SET_PDEATHSIG, SIGKILL);
          for (;;) ::pause();
        }
      }
      (void)!::write(ready[1], "x", 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char c;
    (void)!::read(ready[0], &c, 1);
    ::close(ready[0]);
  }
  ~Tree() {
    if (root <= 0) return;
    if (auto key = platform::read_process_key(static_cast<std::uint32_t>(root)))
      (void)platform::end_process_checked(*key, platform::EndSignal::Kill);
    ::waitpid(root, nullptr, 0);
  }
};

Tree& tree() {
  static Tree t;
  return t;
}

void BM_PrepareKillPlan(benchmark::State& state) {
  const auto root = static_cast<std::uint32_t>(tree().root);
  monitor::AppUsage app;
  app.id = app.name = "tree";
  monitor::ProcessInfo p;
  p.pid = root;
  p.name = "actions_bench";
  p.exe = "/opt/tree";
  app.processes = {p};
  const std::vector<monitor::AppUsage> apps{app};
  std::size_t processes = 0;
  for (auto _ : state) {
    const actions::ProcessTable live = actions::snapshot_processes();
    auto plan = actions::build_kill_plan(apps, {"tree", "Tree", {root}}, live, std::nullopt, "k1",
                                         static_cast<std::uint32_t>(::getpid()), 0);
    processes = plan ? plan->processes.size() : 0;
    benchmark::DoNotOptimize(plan);
  }
  state.counters["processes"] = static_cast<double>(processes);
}

void BM_PgrepTree(benchmark::State& state) {
  const std::string command = "pgrep -a -P " + std::to_string(tree().root) + " > /dev/null";
  for (auto _ : state) {
    int rc = std::system(command.c_str());
    benchmark::DoNotOptimize(rc);
  }
}

BENCHMARK(BM_PrepareKillPlan)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PgrepTree)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
