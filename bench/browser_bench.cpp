// The browser bridge end to end: milliseconds from a tab's title change in a real headless
// Chromium (with the program's extension, and the program itself as its native-messaging host)
// to the application's `BrowserTabs` state, p50 and p99 over 200 changes (goal: p99 under
// 250 ms). The page writes the wall-clock time of each change into its title; the state is
// polled every millisecond. TALVICK_BENCH_SHORT=1 makes it 10 changes. Skipped without Chromium.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "browser/bridge.h"
#include "browser/registration.h"
#include "core/time.h"
#include "tests/support/loopback_http.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace talvick;

int changes() {
  const char* v = std::getenv("TALVICK_BENCH_SHORT");
  return v && *v == '1' ? 10 : 200;
}

std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void BM_TitleChangeToState(benchmark::State& state) {
  if (!fs::exists("/usr/bin/chromium")) {
    state.SkipWithError("Debian's chromium isn't installed");
    return;
  }
  char tmpl[] = "/tmp/tvbb-XXXXXX";
  if (!::mkdtemp(tmpl)) return state.SkipWithError("no temporary folder");
  const fs::path root = tmpl;
  fs::create_directories(root / "rt");
  fs::permissions(root / "rt", fs::perms::owner_all);
  ::setenv("XDG_RUNTIME_DIR", (root / "rt").c_str(), 1);
  ::setenv("LOCALAPPDATA", (root / "la").c_str(), 1);

  const int count = changes();
  std::vector<double> latencies;
  for (auto _ : state) {
    core::Runtime runtime(2, 1);
    platform::StopSignal stop;
    auto tabs = std::make_shared<browser::BrowserTabs>();
    browser::bridge::BridgeContext context;
    context.tabs = tabs;
    context.bridge = std::make_shared<browser::bridge::Bridge>();
    context.stop = stop.subscribe();
    browser::bridge::spawn_browser_bridge(runtime, std::move(context));

    const fs::path profile = root / "profile";
    fs::create_directories(profile / "NativeMessagingHosts");
    std::ofstream(profile / "NativeMessagingHosts/app.talvick.tabs.json")
        << browser::chrome_host_manifest(TALVICK_PROGRAM);
    // The page changes its title every 250 ms, from 4 s after loading, when the extension has
    // long connected.
    const std::string page =
        "<!doctype html><title>start</title><script>let n=0;function step(){document.title='t'+"
        "(n++)+':'+Date.now();if(n<" + std::to_string(count) + ")setTimeout(step,250);}"
        "setTimeout(step,4000);</script>";
    test::LoopbackHttpServer pages([&](const test::HttpExchange&) {
      test::HttpReply r;
      r.content_type = "text/html";
      r.body = page;
      return r;
    });
    std::vector<std::string> args = {
        "/usr/bin/chromium", "--headless=new", "--disable-gpu", "--no-first-run",
        "--disable-background-networking", "--disable-component-update", "--disable-sync",
        "--disable-quic", "--password-store=basic", "--user-data-dir=" + profile.string(),
        "--disable-features=DisableLoadExtensionCommandLineSwitch",
        "--load-extension=" + (fs::path(TALVICK_PROGRAM).parent_path() / "browser-extension/chrome").string(),
        pages.origin() + "/page.html"};
    if (::geteuid() == 0) args.push_back("--no-sandbox");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t browser = -1;
    ::posix_spawn(&browser, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);

    // Each new title, the first time the state holds it.
    std::string last;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20 + count);
    while (static_cast<int>(latencies.size()) < count && std::chrono::steady_clock::now() < deadline) {
      for (const auto& e : tabs->copy())
        for (const auto& t : e.tabs) {
          if (t.title == last || t.title.size() < 3 || t.title[0] != 't') continue;
          auto colon = t.title.find(':');
          if (colon == std::string::npos) continue;
          const std::int64_t changed = std::atoll(t.title.c_str() + colon + 1);
          latencies.push_back(static_cast<double>(wall_ms() - changed));
          last = t.title;
        }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::kill(browser, SIGTERM);
    ::waitpid(browser, nullptr, 0);
    stop.set();
  }
  // Chromium's helper processes may still write their last files as the folder goes: a file that
  // vanished meanwhile fails a pass, and the next one finds the rest.
  std::error_code removing;
  for (int pass = 0; pass < 10 && (fs::remove_all(root, removing), removing); ++pass)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (latencies.empty()) return state.SkipWithError("no title change reached the state");
  std::sort(latencies.begin(), latencies.end());
  auto at = [&](double q) {
    return latencies[std::min(latencies.size() - 1, static_cast<std::size_t>(q * latencies.size()))];
  };
  state.counters["changes"] = static_cast<double>(latencies.size());
  state.counters["p50_ms"] = at(0.50);
  state.counters["p99_ms"] = at(0.99);
}
BENCHMARK(BM_TitleChangeToState)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
