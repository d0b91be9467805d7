// The MCP client: calls per second and p50/p99 latency of a tools/call to server-everything's
// echo tool over stdio through the connection manager, in turns with the SDK's own Client making
// the same calls to a server-everything of its own (bench/mcp_sdk_client.mjs), and their ratio;
// then the same over Streamable HTTP to server-everything's HTTP mode on loopback. BM_EchoCall
// times the manager's calls one by one from a thread outside the runtime (block_on each).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bench/awake_processors.h"
#include "bench/bench_support.h"
#include "core/runtime.h"
#include "pipelines/mcp/manager.h"
#include "pipelines/mcp/review.h"
#include "platform/child_process.h"
#include "platform/fake/memory_secret_store.h"
#include "tests/support/loopback_socket.h"

#include <thread>

namespace talvick {
namespace {

namespace fs = std::filesystem;
namespace mcp = pipelines::mcp;

const fs::path kNpm = fs::path(TALVICK_SOURCE_DIR) / "tests/npm";
const fs::path kServer = kNpm / "node_modules/@modelcontextprotocol/server-everything/dist/index.js";

bool short_run() { return std::getenv("TALVICK_BENCH_SHORT") != nullptr; }

struct Setup {
  bench::BenchDir dir;
  core::Runtime rt;
  std::shared_ptr<pipelines::store::SharedStore> store;
  std::shared_ptr<mcp::McpManager> manager;

  // Over stdio, or over Streamable HTTP to `url`.
  explicit Setup(std::string url = {}) {
    store = pipelines::store::make_shared_store(pipelines::store::PipelinesStore::open(
        pipelines::store::open_pipelines_database(dir.path() / "p.sqlite3").value(), std::nullopt));
    manager = std::make_shared<mcp::McpManager>(rt.executor(), store,
                                                std::make_shared<platform::fake::MemorySecretStore>());
    mcp::Server s{"ev", "Everything", mcp::LocalTransport{"node", {kServer.string(), "stdio"}, "", {}}, std::nullopt, 1, 1};
    if (!url.empty()) s.transport = mcp::RemoteTransport{std::move(url), mcp::AuthNone{}};
    s.approved = mcp::mcp_run_hash(s.transport);
    (void)mcp::save_mcp_server(*store, s, 1);
  }
  ~Setup() { rt.block_on(manager->close_all()); }
  bool call(int i) {
    auto r = rt.block_on(manager->call_tool_json("ev", "echo", core::Json{{"message", "m" + std::to_string(i)}}));
    return r.has_value();
  }
};

std::vector<std::string> with_port(unsigned short port) {
  auto env = platform::current_environment();
  std::erase_if(env, [](const std::string& kv) { return kv.starts_with("PORT="); });
  env.push_back("PORT=" + std::to_string(port));
  return env;
}

struct Figures {
  double rate = 0, p50 = 0, p99 = 0;
};

void print(const char* who, const Figures& f, int calls, const char* over) {
  std::printf("%s: %.0f calls/s, p50 %.3f ms, p99 %.3f ms (%d echo calls over %s, in turns)\n", who, f.rate, f.p50,
              f.p99, calls, over);
}

// The SDK's Client in a node child of its own (mcp_sdk_client.mjs), making its calls when told.
class SdkClient {
 public:
  explicit SdkClient(std::vector<std::string> args) {
    args.insert(args.begin(), (fs::path(TALVICK_SOURCE_DIR) / "bench/mcp_sdk_client.mjs").string());
    auto child = platform::start_child({.program = "/usr/bin/node", .args = std::move(args),
                                        .env = platform::current_environment()});
    if (!child) return;
    child_ = std::move(*child);
    in_ = ::fdopen(child_->take_stdin().release(), "w");
    out_ = ::fdopen(child_->take_stdout().release(), "r");
    ready_ = in_ && out_ && line() == "ready";
  }
  ~SdkClient() {
    if (in_) std::fclose(in_);
    if (out_) std::fclose(out_);
    if (child_) child_->close(std::chrono::milliseconds(2000));
  }
  SdkClient(const SdkClient&) = delete;
  SdkClient& operator=(const SdkClient&) = delete;

  [[nodiscard]] bool ready() const { return ready_; }
  bool run(int calls) {
    std::fprintf(in_, "%d\n", calls);
    std::fflush(in_);
    return line() == "done";
  }
  // Ends its turns; its figures over all of them.
  std::optional<Figures> finish() {
    std::fclose(std::exchange(in_, nullptr));
    Figures f;
    if (std::sscanf(line().c_str(), "sdk %lf %lf %lf", &f.rate, &f.p50, &f.p99) != 3) return std::nullopt;
    return f;
  }

 private:
  std::string line() {
    char buf[512];
    if (!std::fgets(buf, sizeof buf, out_)) return {};
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }

  std::unique_ptr<platform::ChildProcess> child_;
  std::FILE* in_ = nullptr;
  std::FILE* out_ = nullptr;
  bool ready_ = false;
};

// `calls` of ours, each on its own clock, from a coroutine on the runtime as a pipeline's step
// makes them.
core::asio::awaitable<bool> our_turn(Setup& setup, int calls, int first, std::vector<double>& times) {
  for (int i = 0; i < calls; ++i) {
    const auto t = std::chrono::steady_clock::now();
    // Named first: g++ 12 can't take a literal into a coroutine's co_await expression.
    std::string server = "ev", tool = "echo";
    core::Json args{{"message", "m" + std::to_string(first + i)}};
    auto r = co_await setup.manager->call_tool_json(std::move(server), std::move(tool), std::move(args));
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count());
    if (!r) co_return false;
  }
  co_return true;
}

// Ours and the SDK's Client take turns, a block of calls each, until each made `calls`: both meet
// the host's drift alike, with idle processors polling (awake_processors.h).
void in_turns(Setup& setup, SdkClient& sdk, const char* over, int calls) {
  for (int i = 0; i < 20; ++i)
    if (!setup.call(i)) {
      std::printf("mcp: the echo call failed over %s\n", over);
      return;
    }
  if (!sdk.ready()) {
    std::printf("SDK Client: node didn't start over %s\n", over);
    return;
  }
  constexpr int kBlock = 50;
  std::vector<double> times;
  const bench::AwakeProcessors awake;
  for (int done = 0; done < calls; done += kBlock) {
    const int n = std::min(kBlock, calls - done);
    if (!setup.rt.block_on(our_turn(setup, n, done, times))) {
      std::printf("mcp: the echo call failed over %s\n", over);
      return;
    }
    if (!sdk.run(n)) {
      std::printf("SDK Client: its calls failed over %s\n", over);
      return;
    }
  }
  auto theirs = sdk.finish();
  Figures ours;
  double total = 0;
  for (double t : times) total += t;
  std::sort(times.begin(), times.end());
  auto at = [&](double q) { return times[std::min(times.size() - 1, static_cast<std::size_t>(q * times.size()))]; };
  ours = {times.size() / (total / 1000), at(0.5), at(0.99)};
  print("Talvick McpManager", ours, calls, over);
  if (!theirs) {
    std::printf("SDK Client: no figures over %s\n", over);
    return;
  }
  print("SDK Client", *theirs, calls, over);
  // At or above 1 is the goal.
  std::printf("Talvick against the SDK's Client over %s: %.2fx its calls/s, %.2fx its p50 speed%s\n", over,
              ours.rate / theirs->rate, theirs->p50 / ours.p50, awake.held() ? "" : " (idle processors halt)");
  std::fflush(stdout);
}

void beside_the_sdk() {
  if (!fs::exists(kServer) || std::system("command -v node >/dev/null") != 0) {
    std::printf("mcp: node or tests/npm's server-everything is missing; nothing measured\n");
    return;
  }
  const int calls = short_run() ? 20 : 2000;
  {
    Setup stdio;
    SdkClient sdk({kNpm.string(), kServer.string()});
    in_turns(stdio, sdk, "stdio", calls);
  }

  // Streamable HTTP: server-everything in its HTTP mode on a free loopback port.
  const unsigned short port = test::free_port();
  auto server = platform::start_child({.program = "/usr/bin/node",
                                       .args = {kServer.string(), "streamableHttp"},
                                       .env = with_port(port)});
  if (!server) {
    std::printf("mcp: server-everything's HTTP mode didn't start\n");
    return;
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
  {
    Setup http(url);
    bool up = false;
    for (int i = 0; i < 100 && !up; ++i) {
      up = http.call(i);
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (up) {
      SdkClient sdk({kNpm.string(), url, "http"});
      in_turns(http, sdk, "Streamable HTTP", calls);
    } else {
      std::printf("mcp: server-everything's HTTP mode didn't answer\n");
    }
  }
  (*server)->close(std::chrono::milliseconds(500));
}

void BM_EchoCall(benchmark::State& state) {
  if (!fs::exists(kServer)) {
    state.SkipWithError("server-everything is missing");
    return;
  }
  // One server for every run of the case: starting node is not what is measured.
  static Setup setup;
  static int i = 0;
  if (!setup.call(i++)) {
    state.SkipWithError("the echo call failed");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(setup.call(i++));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EchoCall)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace talvick

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  talvick::beside_the_sdk();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
