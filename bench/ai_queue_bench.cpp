// The local-AI work queue: how long handing the slot on takes with 100 requests waiting (median
// and 99th percentile of one hand-over, which wakes every waiter once), and the heap memory one
// waiting request costs.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "ai/queue.h"

namespace {

namespace asio = talvick::core::asio;
using talvick::ai::AiQueue;
using talvick::ai::AiTicket;

struct Waiters {
  asio::io_context io;
  std::shared_ptr<AiQueue> queue = std::make_shared<AiQueue>();
  std::deque<std::optional<AiTicket>> granted;

  void add(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      auto& slot = granted.emplace_back();
      asio::co_spawn(io, queue->wait_for_turn("Ask"), [&slot](std::exception_ptr e, AiTicket t) {
        if (!e) slot = std::move(t);
      });
    }
    pump();
  }
  void pump() {
    io.restart();
    io.poll();
  }
};

void BM_GrantWith100Waiters(benchmark::State& state) {
  Waiters w;
  w.add(101);
  std::vector<double> nanos;
  for (auto _ : state) {
    // Keep 100 waiting: the finished request comes back at the end of the line.
    const auto start = std::chrono::steady_clock::now();
    talvick::ai::finish_ai_turn(std::move(*w.granted.front()));
    w.granted.pop_front();
    w.pump();
    const auto end = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(w.granted.front().has_value());
    nanos.push_back(std::chrono::duration<double, std::nano>(end - start).count());
    state.PauseTiming();
    w.add(1);
    state.ResumeTiming();
  }
  std::sort(nanos.begin(), nanos.end());
  if (!nanos.empty()) {
    state.counters["median_us"] = nanos[nanos.size() / 2] / 1000.0;
    state.counters["p99_us"] = nanos[std::min(nanos.size() - 1, nanos.size() * 99 / 100)] / 1000.0;
  }
  w.queue->set_on_change({});
}
BENCHMARK(BM_GrantWith100Waiters)->Iterations(2000);

void BM_MemoryPerWaitingRequest(benchmark::State& state) {
  for (auto _ : state) {
    Waiters w;
    w.add(1);  // the holder
    const auto before = mallinfo2().uordblks;
    w.add(1000);
    const auto after = mallinfo2().uordblks;
    state.counters["bytes_per_waiter"] = static_cast<double>(after - before) / 1000.0;
  }
}
BENCHMARK(BM_MemoryPerWaitingRequest)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
