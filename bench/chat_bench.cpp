// The chat services' live paths against their stand-ins on loopback. Telegram: updates per
// second from the Bot API stand-in's queue, through the update hub's getUpdates long poll, to a
// trigger's queue; then the npm grammy bot long-polling the same stand-in program for the same
// bursts, in the same run (bench/chat_telegram_grammy.mjs).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "bench/live_support.h"
#include "core/endpoints.h"
#include "pipelines/auth/bot_accounts.h"
#include "pipelines/auth/renew.h"
#include "pipelines/live/telegram_hub.h"
#include "tests/support/account_road.h"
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
      : scoped([this](core::Endpoints& e) {
          e.telegram_api = peer.origin();
          e.test.extra_ca_pem = ca.ca_pem();
        }) {
    accounts->run_blocking = [this](std::function<void()> f) {
      road.runtime.spawn_blocking(std::move(f));
    };
    auto added = road.runtime.block_on(pipelines::auth::add_bot_account(
        accounts, "telegram", peer.token, std::nullopt, 1'800'000'000'000));
    if (added) account = added->id;
    hub = std::make_shared<pipelines::live::TelegramUpdateHub>(
        road.runtime.executor(), pipelines::live::telegram_poll_port(accounts),
        [this] { wakes.notify(); },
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
  }
  test::TestCa ca;
  test::TelegramPeer peer{ca};
  test::AccountRoad road{1'800'000'000'000};
  std::shared_ptr<pipelines::auth::AccountsContext> accounts = road.accounts;
  test::ScopedEndpoints scoped;
  std::shared_ptr<pipelines::live::TelegramUpdateHub> hub;
  std::string account;
  bench::WakeCount wakes;
};

// A burst of updates queued at once (as grammy gets them), until all are in the trigger's queue.
void BM_TelegramUpdatesToQueue(benchmark::State& state) {
  static TelegramWorld world;
  const auto n = static_cast<std::size_t>(state.range(0));
  std::uint64_t total = 0;
  for (auto _ : state) {
    world.peer.send_burst(static_cast<int>(n));
    if (bench::take_events(*world.hub, world.account, "bench/t1", n, world.wakes) < n) {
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
  const std::string cmd = std::string("node ") + TALVICK_SOURCE_DIR +
                          "/bench/chat_telegram_grammy.mjs " + TALVICK_TELEGRAM_PEER;
  return std::system(cmd.c_str()) == 0 ? 0 : 1;
}

}  // namespace

namespace talvick::bench {
int run_discord_peer_client();  // chat_discord.cpp
}

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const int telegram = run_telegram_peer_client();
  const int discord = talvick::bench::run_discord_peer_client();
  return telegram != 0 ? telegram : discord;
}
