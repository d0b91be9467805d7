// The MCP client: calls per second and p50/p99 latency of a tools/call to server-everything's
// echo tool over stdio through the connection manager, beside the SDK's own Client making the
// same calls in the same run (bench/mcp_sdk_client.mjs, printed after ours); then the same over
// Streamable HTTP to server-everything's HTTP mode on loopback, again beside the SDK's Client.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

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

void measure(Setup&& setup, const char* over, int calls) {
  for (int i = 0; i < 20; ++i)
    if (!setup.call(i)) {
      std::printf("mcp: the echo call failed\n");
      return;
    }
  std::vector<double> times;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) {
    const auto t = std::chrono::steady_clock::now();
    (void)setup.call(i);
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count());
  }
  const double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::sort(times.begin(), times.end());
  auto at = [&](double q) { return times[std::min(times.size() - 1, static_cast<std::size_t>(q * times.size()))]; };
  std::printf("Talvick McpManager: %.0f calls/s, p50 %.3f ms, p99 %.3f ms (%d echo calls over %s)\n",
              calls / total, at(0.5), at(0.99), calls, over);
}

void beside_the_sdk() {
  if (!fs::exists(kServer) || std::system("command -v node >/dev/null") != 0) {
    std::printf("mcp: node or tests/npm's server-everything is missing; nothing measured\n");
    return;
  }
  const int calls = short_run() ? 20 : 2000;
  measure(Setup(), "stdio", calls);
  std::fflush(stdout);
  const std::string command = "node '" TALVICK_SOURCE_DIR "/bench/mcp_sdk_client.mjs' '" + kNpm.string() + "' '" +
                              kServer.string() + "' " + std::to_string(calls);
  if (std::system(command.c_str()) != 0) std::printf("SDK Client: node didn't run\n");
  std::fflush(stdout);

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
    if (up) measure(std::move(http), "Streamable HTTP", calls);
    else std::printf("mcp: server-everything's HTTP mode didn't answer\n");
  }
  std::fflush(stdout);
  const std::string sdk_http = "node '" TALVICK_SOURCE_DIR "/bench/mcp_sdk_client.mjs' '" + kNpm.string() + "' '" +
                               url + "' " + std::to_string(calls) + " http";
  if (std::system(sdk_http.c_str()) != 0) std::printf("SDK Client: node didn't run\n");
  std::fflush(stdout);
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
