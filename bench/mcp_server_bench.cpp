// The MCP server for AI apps: tools/call round trips per second and p50/p99 of list_apps sent by
// the SDK's Client through `talvick --mcp` to the listener and the gate (talvick_mcp_peer, the
// app already paired; list_apps runs its body over the peer's real sample of this machine, and
// every call makes its activity-log entry) and of hardware (its facts read once and kept, so mostly
// the transport and the gate), in turn with the same Client calling server-everything's echo tool over stdio
// (mcp_server_client.mjs), idle processors polling for all alike while they take turns
// (awake_processors.h). Goal: at or above the reference server's rate; the last lines give the
// ratios.
#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "bench/awake_processors.h"
#include "bench/bench_support.h"

namespace {

namespace fs = std::filesystem;

const fs::path kNpm = fs::path(TALVICK_SOURCE_DIR) / "tests/npm";

bool short_run() { return std::getenv("TALVICK_BENCH_SHORT") != nullptr; }

std::string node_path() {
  FILE* p = ::popen("node -e 'process.stdout.write(require(\"fs\").realpathSync(process.execPath))'", "r");
  if (!p) return {};
  char buf[4096];
  std::string out;
  while (auto n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

void BM_ToolsCallRoundTrips(benchmark::State& state) {
  if (!fs::exists(kNpm / "node_modules/@modelcontextprotocol/sdk")) {
    state.SkipWithError("tests/npm has no node_modules");
    return;
  }
  talvick::bench::BenchDir dir;
  const fs::path run = dir.path() / "run";
  fs::create_directories(run);
  fs::permissions(run, fs::perms::owner_all);
  ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
  ::setenv("LOCALAPPDATA", (dir.path() / "local").c_str(), 1);
  ::setenv("APPDATA", (dir.path() / "data").c_str(), 1);
  ::setenv("TALVICK_MCP_PEER_NO_RATE_LIMIT", "1", 1);
  // Paired already: the bridge's launcher is node, which the SDK's Client runs in.
  fs::create_directories(dir.path() / "data");
  std::ofstream(dir.path() / "data" / "ai-apps.json")
      << R"({"enabled": true, "grants": [{"client": "bench", "launcher": ")" << node_path()
      << R"(", "grantedMs": 1, "covers": 2}]})";
  // The server runs until its standard input closes.
  int in_pipe[2], out_pipe[2];
  if (::pipe(in_pipe) != 0 || ::pipe(out_pipe) != 0) {
    state.SkipWithError("no pipes");
    return;
  }
  const std::string data = (dir.path() / "data").string();
  const pid_t peer = ::fork();
  if (peer == 0) {
    ::dup2(in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    ::execl(TALVICK_MCP_PEER, TALVICK_MCP_PEER, data.c_str(), TALVICK_PROGRAM, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  FILE* server = ::fdopen(out_pipe[0], "r");
  char line[4096] = {};
  bool listening = false;
  while (peer > 0 && server && !listening && std::fgets(line, sizeof line, server))
    listening = std::string(line) == "listening\n";
  if (!listening) {
    state.SkipWithError("the MCP server did not start");
    ::close(in_pipe[1]);
    return;
  }
  const int calls = short_run() ? 50 : 2000;
  std::string results;
  const talvick::bench::AwakeProcessors awake;
  state.counters["awake"] = awake.held() ? 1 : 0;
  for (auto _ : state) {
    const std::string command = "node " + (fs::path(TALVICK_SOURCE_DIR) / "bench/mcp_server_client.mjs").string() +
                                " " + kNpm.string() + " " + TALVICK_PROGRAM + " " + std::to_string(calls);
    FILE* client = ::popen(command.c_str(), "r");
    char buf[4096];
    results.clear();
    while (client && std::fgets(buf, sizeof buf, client)) results += buf;
    if (client) ::pclose(client);
  }
  std::istringstream in(results);
  std::string label;
  double rate = 0, p50 = 0, p99 = 0;
  std::map<std::string, std::pair<double, double>> seen;  // label: rate, p50
  while (in >> label >> rate >> p50 >> p99) {
    state.counters[label + "_calls_per_s"] = rate;
    state.counters[label + "_p50_ms"] = p50;
    state.counters[label + "_p99_ms"] = p99;
    seen[label] = {rate, p50};
    std::printf("%s: %.0f calls/s, p50 %.3f ms, p99 %.3f ms (%d tools/call)\n", label.c_str(), rate, p50, p99, calls);
  }
  // Against the SDK's reference server in the same run: at or above 1 is the goal.
  if (seen.contains("talvick") && seen.contains("everything") && seen["everything"].first > 0 &&
      seen["talvick"].second > 0) {
    const double rate_ratio = seen["talvick"].first / seen["everything"].first;
    const double p50_ratio = seen["everything"].second / seen["talvick"].second;
    state.counters["talvick_vs_sdk_rate"] = rate_ratio;
    std::printf("talvick against the SDK's server: %.2fx its calls/s, %.2fx its p50 speed\n", rate_ratio, p50_ratio);
  }
  // The same for hardware, whose facts are read once and kept: mostly what the transport and the
  // gate cost, without list_apps's work over the live sample.
  if (seen.contains("talvick_cached") && seen.contains("everything") && seen["everything"].first > 0 &&
      seen["talvick_cached"].second > 0) {
    const double rate_ratio = seen["talvick_cached"].first / seen["everything"].first;
    const double p50_ratio = seen["everything"].second / seen["talvick_cached"].second;
    state.counters["talvick_cached_vs_sdk_rate"] = rate_ratio;
    std::printf("talvick's hardware (facts kept) against the SDK's server: %.2fx its calls/s, %.2fx its p50 speed\n",
                rate_ratio, p50_ratio);
  }
  ::close(in_pipe[1]);
  ::waitpid(peer, nullptr, 0);
  std::fclose(server);
}
BENCHMARK(BM_ToolsCallRoundTrips)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
