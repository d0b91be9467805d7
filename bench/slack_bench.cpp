// Slack's Socket Mode through the real hub against the Slack stand-in on loopback: envelopes per
// second from the stand-in's send, through the acknowledgement, to a trigger's queue, and the
// acknowledgement's delay (p50, p99) as the stand-in sees it, in a burst and at a steady 10k/s;
// then the npm @slack/socket-mode client on the same stand-in (bench/slack_socket_mode.mjs).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "bench/live_support.h"
#include "core/endpoints.h"
#include "core/http.h"
#include "core/runtime.h"
#include "pipelines/auth/renew.h"
#include "pipelines/auth/slack_accounts.h"
#include "pipelines/live/socket_mode.h"
#include "pipelines/store/test_support.h"
#include "platform/fake/memory_secret_store.h"
#include "tests/support/slack_peer.h"
#include "tests/support/test_ca.h"
#include "tests/support/test_endpoints.h"

namespace {

using namespace talvick;
using test::SlackPeer;

struct World {
  World()
      : shared(pipelines::store::make_shared_store(pipelines::store::PipelinesStore::open(
            pipelines::store::OpenedDatabase{pipelines::store::testing::open_fresh(dir), 0}, std::nullopt))),
        scoped([this](core::Endpoints& e) {
          e.slack_api = peer.api_origin();
          e.slack_files = peer.files_origin();
          e.test.extra_ca_pem = ca.ca_pem();
          for (auto& [name, port] : peer.routes()) e.test.loopback_ports[name] = port;
        }) {
    accounts->store = shared;
    accounts->secrets = std::make_shared<platform::fake::MemorySecretStore>();
    accounts->http = std::make_shared<core::HttpClient>(runtime);
    auto added = runtime.block_on(pipelines::auth::add_slack_account(accounts, peer.app_token, peer.bot_token,
                                                                     peer.user_token, std::nullopt, 1'800'000'000'000));
    if (added) account = added->id;
    hub = std::make_shared<pipelines::live::SlackSocketHub>(
        pipelines::live::slack_opener(accounts, accounts->http, peer.api_origin() + "/api/",
                                      [this](std::function<void()> f) { runtime.spawn_blocking(std::move(f)); }),
        // As the scheduler is woken: the trigger checks once the hub says events came.
        [this] { wakes.notify(); },
        std::shared_ptr<core::Clock>(&core::system_clock(), [](auto*) {}));
    // Subscribed and greeted before anything is measured.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      auto batch = hub->subscribe(account, "bench/t1");
      if (batch && batch->connects > 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~World() {
    hub.reset();
    accounts->http.reset();
  }

  test::TestCa ca;
  SlackPeer peer{ca};
  pipelines::store::testing::TempDir dir;
  std::shared_ptr<pipelines::store::SharedStore> shared;
  test::ScopedEndpoints scoped;
  core::Runtime runtime{2, 2};
  std::shared_ptr<pipelines::auth::AccountsContext> accounts = std::make_shared<pipelines::auth::AccountsContext>();
  std::shared_ptr<pipelines::live::SlackSocketHub> hub;
  std::string account;
  bench::WakeCount wakes;
};

void BM_EnvelopesThroughAckToQueue(benchmark::State& state) {
  static World world;
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  std::uint64_t total = 0, counter = 0;
  const std::uint64_t cpu_before = bench::thread_cpu_ns("pl-live");
  const auto records_before = world.peer.records_received();
  const std::uint64_t stand_in_before = world.peer.thread_cpu_ns();
  std::uint64_t making_ns = 0;
  for (auto _ : state) {
    const auto made = std::chrono::steady_clock::now();
    // The same burst the npm client gets (the stand-in's /burst).
    world.peer.send_burst(static_cast<int>(n), "17670000" + std::to_string(10 + counter++ % 80) + ".");
    making_ns += static_cast<std::uint64_t>((std::chrono::steady_clock::now() - made).count());
    if (bench::take_events(*world.hub, world.account, "bench/t1", n, world.wakes) < n) {
      state.SkipWithError("events missing from the queue");
      return;
    }
    total += n;
  }
  std::vector<double> us;
  bool exact = true;
  for (const auto& a : world.peer.acks()) {
    us.push_back(std::chrono::duration<double, std::micro>(a.after).count());
    exact = exact && a.exact;
  }
  std::sort(us.begin(), us.end());
  auto at = [&](double q) { return us.empty() ? 0.0 : us[std::min(us.size() - 1, static_cast<std::size_t>(q * us.size()))]; };
  state.SetItemsProcessed(static_cast<std::int64_t>(total));
  // The hub's lane: read, parse, acknowledgement and queueing of one envelope.
  state.counters["lane_us_per_env"] =
      total ? static_cast<double>(bench::thread_cpu_ns("pl-live") - cpu_before) / 1000.0 / total : 0.0;
  // The stand-in's thread, sending envelopes and reading acknowledgements, and its making of the
  // burst's texts before they are handed over (on the benchmark's thread): its share of the time.
  state.counters["stand_in_us_per_env"] =
      total ? static_cast<double>(world.peer.thread_cpu_ns() - stand_in_before) / 1000.0 / total : 0.0;
  state.counters["making_us_per_env"] = total ? static_cast<double>(making_ns) / 1000.0 / total : 0.0;
  // TLS records the stand-in received per envelope: 1 when every acknowledgement is its own.
  state.counters["records_per_env"] =
      total ? static_cast<double>(world.peer.records_received() - records_before) / total : 0.0;
  state.counters["ack_p50_us"] = at(0.50);
  state.counters["ack_p99_us"] = at(0.99);
  state.counters["acks_exact"] = exact ? 1 : 0;
}
BENCHMARK(BM_EnvelopesThroughAckToQueue)
    ->Arg(std::getenv("TALVICK_BENCH_SHORT") ? 20 : 500)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(std::getenv("TALVICK_BENCH_SHORT") ? 1 : 20)
    ->UseRealTime();

// The acknowledgement's delay at a steady offered rate below saturation (the stand-in sends
// 10,000 envelopes a second), counted from each envelope's due time, so that a client falling
// behind shows its whole delay. The burst's figure above is its own backlog; this one is the
// client's, and the one the 2 ms goal for p99 is judged on.
void BM_AckPacedAt10kPerSecond(benchmark::State& state) {
  static World world;
  const bool short_run = std::getenv("TALVICK_BENCH_SHORT") != nullptr;
  const int n = short_run ? 200 : 10000;
  std::uint64_t counter = 0;
  std::vector<double> us;
  for (auto _ : state) {
    const std::size_t before = world.peer.ack_count();
    world.peer.send_paced(n, 10000, "17670001" + std::to_string(10 + counter++ % 80) + ".");
    if (bench::take_events(*world.hub, world.account, "bench/t1", static_cast<std::size_t>(n), world.wakes) <
        static_cast<std::size_t>(n)) {
      state.SkipWithError("events missing from the queue");
      return;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (world.peer.ack_count() < before + n && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto acks = world.peer.acks();
    for (std::size_t i = before; i < acks.size(); ++i)
      us.push_back(std::chrono::duration<double, std::micro>(acks[i].after).count());
  }
  std::sort(us.begin(), us.end());
  auto at = [&](double q) { return us.empty() ? 0.0 : us[std::min(us.size() - 1, static_cast<std::size_t>(q * us.size()))]; };
  state.SetItemsProcessed(static_cast<std::int64_t>(us.size()));
  state.counters["ack_p50_us"] = at(0.50);
  state.counters["ack_p99_us"] = at(0.99);
  state.counters["ack_p90_us"] = at(0.90);
  state.counters["ack_max_us"] = us.empty() ? 0.0 : us.back();
  // The stand-in's own lateness in sending (included in the delays above).
  std::vector<double> late;
  for (auto l : world.peer.paced_lateness()) late.push_back(std::chrono::duration<double, std::micro>(l).count());
  std::sort(late.begin(), late.end());
  state.counters["stand_in_late_p99_us"] =
      late.empty() ? 0.0 : late[std::min(late.size() - 1, static_cast<std::size_t>(0.99 * late.size()))];
}
BENCHMARK(BM_AckPacedAt10kPerSecond)->Iterations(std::getenv("TALVICK_BENCH_SHORT") ? 1 : 3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The lane's reading of one envelope as the burst sends it: its share of the per-envelope time.
const std::string& burst_envelope() {
  static const std::string text =
      R"({"accepts_response_payload":false,"envelope_id":"env123456","payload":{"api_app_id":"A0APP",)"
      R"("event":{"channel":"C0GENERAL","text":"hello","ts":"1767000002.100001","type":"message","user":"U0GRACE"},)"
      R"("event_id":"Ev123457","event_time":1767000000,"team_id":"T0TALVICK","token":"verification-unused",)"
      R"("type":"event_callback"},"retry_attempt":0,"retry_reason":"","type":"events_api"})";
  return text;
}
void BM_ReadEnvelope(benchmark::State& state) {
  for (auto _ : state) {
    auto env = pipelines::live::read_socket_envelope(burst_envelope());
    benchmark::DoNotOptimize(env);
  }
}
BENCHMARK(BM_ReadEnvelope)->Iterations(std::getenv("TALVICK_BENCH_SHORT") ? 100 : 200000);
// One envelope at a time: its acknowledgement's delay with nothing queued before it.
void BM_AckOneAtATime(benchmark::State& state) {
  static World world;
  std::uint64_t counter = 0;
  std::vector<double> us;
  for (auto _ : state) {
    const std::size_t before = world.peer.ack_count();
    world.peer.send_event({{"type", "message"}, {"channel", "C0GENERAL"}, {"user", "U0GRACE"}, {"text", "hello"},
                           {"ts", "1767000001." + std::to_string(100000 + ++counter)}});
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (world.peer.ack_count() == before && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    auto last = world.peer.last_ack();
    if (world.peer.ack_count() == before || !last) {
      state.SkipWithError("no acknowledgement");
      return;
    }
    us.push_back(std::chrono::duration<double, std::micro>(last->after).count());
    (void)world.hub->subscribe(world.account, "bench/t1");
  }
  std::sort(us.begin(), us.end());
  auto at = [&](double q) { return us.empty() ? 0.0 : us[std::min(us.size() - 1, static_cast<std::size_t>(q * us.size()))]; };
  state.counters["ack_p50_us"] = at(0.50);
  state.counters["ack_p99_us"] = at(0.99);
}
BENCHMARK(BM_AckOneAtATime)->Iterations(std::getenv("TALVICK_BENCH_SHORT") ? 5 : 500)->UseRealTime();

}  // namespace

// Then the npm @slack/socket-mode client on the same stand-in, in the same run.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::printf("The goal's ack p99 (< 2 ms) is judged on the paced figure (BM_AckPacedAt10kPerSecond, and "
              "\"paced 10k/s\" for @slack/socket-mode): a burst's p99 is the burst's own backlog.\n");
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const std::string modules = std::string(TALVICK_SOURCE_DIR) + "/tests/npm/node_modules/@slack/socket-mode";
  if (::access(modules.c_str(), R_OK) != 0) {
    std::printf("@slack/socket-mode: not installed in tests/npm (scripts/setup installs it)\n");
    return 0;
  }
  const std::string cmd = std::string("node ") + TALVICK_SOURCE_DIR + "/bench/slack_socket_mode.mjs " + TALVICK_SLACK_PEER;
  return std::system(cmd.c_str()) == 0 ? 0 : 1;
}
