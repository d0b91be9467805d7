// The cloud log steps' reading of a service's answer: ms per 1,000-row Log Analytics table turned
// into the items of "New errors in logs (Azure)" (the answer read, each row made a record, the
// records grouped by kind of error), beside jq projecting the same file's rows onto objects in
// the same run (printed before the table). The table is written to the build's temporary folder.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "core/json.h"
#include "core/local_time.h"
#include "pipelines/nodes/azure/log_analytics.h"
#include "pipelines/nodes/azure/steps.h"

namespace {

using namespace talvick;
namespace azure = pipelines::nodes::azure;
using core::Json;

bool short_run() {
  const char* set = std::getenv("TALVICK_BENCH_SHORT");
  return set && *set == '1';
}

// A Log Analytics answer of 1,000 rows in the steps' nine columns, errors of 40 kinds.
std::string thousand_rows() {
  Json columns = Json::array();
  for (const char* c : {"TkTime", "TkArrived", "TkId", "TkResource", "TkName", "TkTable", "TkLevel", "TkText", "TkGroup"})
    columns.push_back({{"name", c}, {"type", "string"}});
  Json rows = Json::array();
  for (int i = 0; i < 1000; ++i) {
    const std::string time = core::format_utc_ms(1'800'000'000'000 + i * 100);
    rows.push_back({time, time, "item-" + std::to_string(i),
                    "/subscriptions/8f2c/resourceGroups/prod-rg/providers/Microsoft.App/containerApps/checkout",
                    "checkout", i % 3 ? "ContainerAppConsoleLogs" : "AppExceptions", "ERROR",
                    "TypeError: cannot read 'id' of undefined at handler (kind " + std::to_string(i % 40) +
                        ") order " + std::to_string(100000 + i),
                    i % 3 ? "" : "problem-" + std::to_string(i % 7)});
  }
  return Json{{"tables", Json::array({{{"name", "PrimaryResult"}, {"columns", columns}, {"rows", rows}}})}}.dump();
}

const std::filesystem::path& table_file() {
  static const std::filesystem::path path = [] {
    auto p = std::filesystem::temp_directory_path() / ("talvick-cloud-logs-bench-" + std::to_string(getpid()) + ".json");
    std::ofstream(p, std::ios::binary) << thousand_rows();
    return p;
  }();
  return path;
}

// The rows as the log trigger hands them on: read, recorded and grouped.
std::size_t grouped_items(const std::string& text) {
  auto body = core::parse_json(text);
  if (!body) return 0;
  auto rows = azure::read_log_answer(*body);
  if (!rows) return 0;
  const azure::LogWorkspace ws{"contoso.example", "8f2c", "/subscriptions/8f2c/x/workspaces/prod-logs", "cid",
                               {"AppExceptions", "ContainerAppConsoleLogs"}, {}};
  std::map<std::string, std::pair<Json, std::size_t>> kinds;
  for (const auto& row : *rows) {
    auto [it, added] = kinds.try_emplace(azure::log_kind_key(row), Json(), 0);
    if (added) it->second.first = azure::log_row_record(ws, row);
    ++it->second.second;
  }
  return kinds.size();
}

void jq_beside() {
  const int rounds = short_run() ? 1 : 20;
  if (std::system("command -v jq >/dev/null 2>&1") != 0) {
    std::printf("jq: not installed\n");
    return;
  }
  const std::string command =
      "jq -c '.tables[0] as $t | [$t.rows[] | [$t.columns, .] | transpose | map({(.[0].name): .[1]}) | add]' '" +
      table_file().string() + "' > /dev/null";
  double best = 1e9;
  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    for (int r = 0; r < rounds; ++r)
      if (std::system(command.c_str()) != 0) {
        std::printf("jq: failed\n");
        return;
      }
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / rounds);
  }
  std::printf("jq projecting the same 1,000-row table: %.2f ms per table (best of 3 rounds of %d, whole program)\n",
              best * 1000, rounds);
}

void BM_ThousandRowLogAnalyticsTableToGroupedItems(benchmark::State& state) {
  std::ifstream in(table_file(), std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (auto _ : state) benchmark::DoNotOptimize(grouped_items(text));
}
BENCHMARK(BM_ThousandRowLogAnalyticsTableToGroupedItems)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  jq_beside();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove(table_file());
}
