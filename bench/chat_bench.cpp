// The chat services' live paths against their stand-ins on loopback. Telegram: updates per
// second from the Bot API stand-in's queue, through the update hub's getUpdates long poll, to a
// trigger's queue; then the npm grammy bot long-polling the same stand-in program for the same
// bursts, in the same run (bench/chat_telegram_grammy.mjs).
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include <unistd.h>

#include "core/endpoints.h"
#include "core/http.h"
#include "core/runtime.h"
#include "pipelines/auth/bot_accounts.h"
#include "pipelines/auth/renew.h"
#include "pipelines/live/telegram_hub.h"
#include "pipelines/store/test_support.h"
#include "platform/fake/memory_secret_store.h"
#include "tests/support/telegram_peer.h"
#include "tests/support/test_ca.h"
#include "tests/support/test_endpoints.h"

namespace {

using namespace talvick;

bool short_mode() { return std::getenv("TALVICK_BENCH_SHORT") != nullptr; }

// One bot account polled by the hub as the program runs it (a 25 s long poll), one trigger
// subscribed, the scheduler's wake counted.
struct TelegramWorld {
  TelegramWorld()
      : shared(pipelines::store::make_shared_store(pipelines::store::PipelinesStore::open(
            pipelines::store::OpenedDatabase{pipelines::store::testing::open_fresh(dir), 0}, std::nullopt))),
        scoped([this](core::Endpoints& e) {
          e.telegram_api = peer.origin();
          e.test.extra_ca_pem = ca.ca_pem();
        }) {
    accounts->store = shared;
    accounts->secrets = std::make_shared<platform::fake::MemorySecretStore>();
    accounts->http = std::make_shared<core::HttpClient>(runtime);
    accounts->run_blocking = [this](std::function<void()> f) { runtime.spawn_blocking(std::move(f)); };
    auto added = runtime.block_on(
        pipelines::auth::add_bot_account(accounts, "telegram", peer.token, std::nullopt, 1'800'000'000'000));
    if (added) account = added->id;
    hub = std::make_shared<pipelines::live::TelegramUpdateHub>(
        runtime.executor(), pipelines::live::telegram_poll_port(accounts),
        [this] {
          {
            std::lock_guard lock(wake_mutex);
            ++wakes;
          }
          woken.notify_one();
        },
        std::shared_ptr<core::Clock>(&core::system_clock(), [](auto*) {}));
    // Subscribed, and the first long poll held, before anything is measured.
    (void)hub->subscribe(account, "bench/t1");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (peer.polls_held() == 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ~TelegramWorld() {
    hub->unsubscribe("bench/t1");
    // The held poll answers now, and the loop ends with nobody subscribed.
    peer.answer_held_polls();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (hub->tasks_running() > 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    peer.stop();
    hub.reset();
    accounts->http.reset();
  }
  std::uint64_t wait_for_wake(std::uint64_t seen, std::chrono::milliseconds limit) {
    std::unique_lock lock(wake_mutex);
    woken.wait_for(lock, limit, [&] { return wakes != seen; });
    return wakes;
  }

  test::TestCa ca;
  test::TelegramPeer peer{ca};
  pipelines::store::testing::TempDir dir;
  std::shared_ptr<pipelines::store::SharedStore> shared;
  test::ScopedEndpoints scoped;
  core::Runtime runtime{2, 2};
  std::shared_ptr<pipelines::auth::AccountsContext> accounts = std::make_shared<pipelines::auth::AccountsContext>();
  std::shared_ptr<pipelines::live::TelegramUpdateHub> hub;
  std::string account;
  std::mutex wake_mutex;
  std::condition_variable woken;
  std::uint64_t wakes = 0;
};

// A burst of updates queued at once (as grammy gets them), until all are in the trigger's queue.
void BM_TelegramUpdatesToQueue(benchmark::State& state) {
  static TelegramWorld world;
  const auto n = static_cast<std::size_t>(state.range(0));
  std::uint64_t total = 0;
  for (auto _ : state) {
    world.peer.send_burst(static_cast<int>(n));
    std::size_t got = 0;
    std::uint64_t wakes = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (got < n && std::chrono::steady_clock::now() < until) {
      wakes = world.wait_for_wake(wakes, std::chrono::milliseconds(100));
      auto batch = world.hub->subscribe(world.account, "bench/t1");
      if (batch) got += batch->events.size();
    }
    if (got < n) {
      state.SkipWithError("updates missing from the queue");
      return;
    }
    total += n;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(total));
  state.counters["connections"] = world.peer.connections();
}
BENCHMARK(BM_TelegramUpdatesToQueue)
    ->Arg(short_mode() ? 20 : 500)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(short_mode() ? 1 : 20)
    ->UseRealTime();

// grammy on the same stand-in (as a program), with the same bursts and rounds.
int run_telegram_peer_client() {
  const std::string modules = std::string(TALVICK_SOURCE_DIR) + "/tests/npm/node_modules/grammy";
  if (::access(modules.c_str(), R_OK) != 0) {
    std::printf("grammy: not installed in tests/npm (scripts/setup installs it)\n");
    return 0;
  }
  const std::string cmd =
      std::string("node ") + TALVICK_SOURCE_DIR + "/bench/chat_telegram_grammy.mjs " + TALVICK_TELEGRAM_PEER;
  return std::system(cmd.c_str()) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return run_telegram_peer_client();
}
