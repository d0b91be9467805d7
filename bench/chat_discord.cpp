// bench/chat's Discord half: the gateway through the real hub and accounts service against the
// gateway stand-in on loopback: dispatches per second from the stand-in's send to a trigger's queue (each parsed,
// its repeat key checked and queued, the scheduler woken); then the npm @discordjs/ws client on
// the same stand-in, in the same run (bench/discord_ws.mjs).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <dirent.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "core/endpoints.h"
#include "core/http.h"
#include "core/runtime.h"
#include "pipelines/auth/bot_accounts.h"
#include "pipelines/live/discord_gateway.h"
#include "pipelines/store/test_support.h"
#include "platform/fake/memory_secret_store.h"
#include "tests/support/discord_gateway_peer.h"
#include "tests/support/test_ca.h"
#include "tests/support/test_endpoints.h"

namespace {

using namespace talvick;

struct World {
  World()
      : scoped([this](core::Endpoints& e) {
          e.discord_api = peer.api_origin();
          e.test.extra_ca_pem = ca.ca_pem();
          for (auto& [name, port] : peer.routes()) e.test.loopback_ports[name] = port;
        }) {
    accounts->store = pipelines::store::make_shared_store(pipelines::store::PipelinesStore::open(
        pipelines::store::OpenedDatabase{pipelines::store::testing::open_fresh(dir), 0}, std::nullopt));
    accounts->secrets = std::make_shared<platform::fake::MemorySecretStore>();
    accounts->http = std::make_shared<core::HttpClient>(runtime);
    accounts->run_blocking = [this](std::function<void()> f) { runtime.spawn_blocking(std::move(f)); };
    auto added = runtime.block_on(
        pipelines::auth::add_bot_account(accounts, "discord", peer.bot_token, std::nullopt, 1'800'000'000'000));
    if (added) account = added->id;
    hub = std::make_shared<pipelines::live::DiscordGatewayHub>(
        pipelines::live::discord_gateway_port(accounts),
        [this] {
          {
            std::lock_guard lock(wake_mutex);
            ++wakes;
          }
          woken.notify_one();
        },
        std::shared_ptr<core::Clock>(&core::system_clock(), [](auto*) {}));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      auto batch = hub->subscribe(account, "bench/t1");
      if (batch && batch->connects > 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  std::uint64_t wait_for_wake(std::uint64_t seen, std::chrono::milliseconds limit) {
    std::unique_lock lock(wake_mutex);
    woken.wait_for(lock, limit, [&] { return wakes != seen; });
    return wakes;
  }
  std::uint64_t wake_count() {
    std::lock_guard lock(wake_mutex);
    return wakes;
  }
  ~World() { accounts->http.reset(); }

  test::TestCa ca;
  test::DiscordGatewayPeer peer{ca};
  pipelines::store::testing::TempDir dir;
  test::ScopedEndpoints scoped;
  std::shared_ptr<pipelines::auth::AccountsContext> accounts = std::make_shared<pipelines::auth::AccountsContext>();
  std::shared_ptr<pipelines::live::DiscordGatewayHub> hub;
  std::string account;
  std::mutex wake_mutex;
  std::condition_variable woken;
  std::uint64_t wakes = 0;
  core::Runtime runtime{2, 2};
};

// CPU time a thread of this process has used, by its name (0 when no thread has it): what the
// hub's own thread spends per dispatch, beside the wall-clock figure.
std::uint64_t thread_cpu_ns(const std::string& name) {
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return 0;
  std::uint64_t ns = 0;
  while (const dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string line;
    if (!std::getline(comm, line) || line != name) continue;
    // The kernel's clock of one thread: the tid's complement shifted, "per thread", "scheduler".
    const auto tid = static_cast<clockid_t>(std::stol(entry->d_name));
    timespec t{};
    if (::clock_gettime(((~tid) << 3) | 6, &t) == 0)
      ns = static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(t.tv_nsec);
    break;
  }
  ::closedir(tasks);
  return ns;
}

void BM_GatewayDispatchesToQueue(benchmark::State& state) {
  static World world;
  const auto n = static_cast<std::size_t>(state.range(0));
  std::uint64_t total = 0, first = 1'300'000'000'000'000'000ull;
  const std::uint64_t wakes_before = world.wake_count();
  const std::uint64_t lane_before = thread_cpu_ns("pl-discord");
  for (auto _ : state) {
    // The same burst the npm client gets (the stand-in's /burst); new ids each round. It is
    // timed from when the stand-in has its frames ready, as the npm client's is.
    const auto started = world.peer.dispatch_burst(static_cast<int>(n), first);
    first += n;
    std::size_t got = 0;
    std::uint64_t wakes = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (got < n && std::chrono::steady_clock::now() < until) {
      wakes = world.wait_for_wake(wakes, std::chrono::milliseconds(100));
      // As a trigger's check takes them (the host's live_events): each event is made whole
      // where the trigger reads it.
      auto batch = world.hub->take_events(world.account, "bench/t1");
      if (batch) got += batch->events.size();
    }
    if (got < n) {
      state.SkipWithError("dispatches missing from the queue");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    total += n;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(total));
  // How many dispatches each wake of the scheduler brought: deliveries that came in one read
  // are queued together.
  const std::uint64_t woke = world.wake_count() - wakes_before;
  state.counters["per_wake"] = woke ? static_cast<double>(total) / static_cast<double>(woke) : 0.0;
  // The hub's thread's CPU time per dispatch (reading, scanning, queueing), in ns.
  const std::uint64_t lane = thread_cpu_ns("pl-discord") - lane_before;
  state.counters["lane_ns"] = total ? static_cast<double>(lane) / static_cast<double>(total) : 0.0;
}
BENCHMARK(BM_GatewayDispatchesToQueue)
    ->Arg(std::getenv("TALVICK_BENCH_SHORT") ? 20 : 500)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(std::getenv("TALVICK_BENCH_SHORT") ? 1 : 20)
    ->UseManualTime();

}  // namespace

namespace talvick::bench {

// The npm @discordjs/ws client on the same stand-in (as a program), with the same bursts.
int run_discord_peer_client() {
  const std::string modules = std::string(TALVICK_SOURCE_DIR) + "/tests/npm/node_modules/@discordjs/ws";
  if (::access(modules.c_str(), R_OK) != 0) {
    std::printf("@discordjs/ws: not installed in tests/npm (scripts/setup installs it)\n");
    return 0;
  }
  const std::string cmd =
      std::string("node ") + TALVICK_SOURCE_DIR + "/bench/discord_ws.mjs " + TALVICK_DISCORD_GATEWAY_PEER;
  return std::system(cmd.c_str()) == 0 ? 0 : 1;
}

}  // namespace talvick::bench
