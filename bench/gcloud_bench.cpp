// Google Cloud Logging pages: ms from a 1,000-entry entries:list answer (its JSON text) to the
// grouped items of "New errors in logs (Google Cloud)", beside jq projecting and grouping the same
// file in the same run (one jq process per pass, as a script would run it).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <unistd.h>

#include "core/json.h"
#include "core/local_time.h"
#include "pipelines/nodes/gcloud/logging.h"
#include "pipelines/nodes/gcloud/steps.h"

namespace {

using namespace talvick;
using core::Json;

// Only the first character is compared, so "1" and "10" both ask for a short run. An unset or
// empty variable gives the full one.
bool short_run() {
  const char* set = std::getenv("TALVICK_BENCH_SHORT");
  return set && *set == '1';
}

// Epoch milliseconds, fixed so that each run builds the same page byte for byte.
constexpr std::int64_t kNow = 1'800'000'000'000;

// Entry i is stamped i ms after the point one minute before kNow, so 1,000 entries span 999 ms in
// rising order. The remainders fix the mix: of 1,000 entries, 143 are CRITICAL (i % 7 == 0).
std::string logging_page(std::size_t count) {
  Json entries = Json::array();
  for (std::size_t i = 0; i < count; ++i) {
    Json e{{"insertId", "6612a9f0000b1c2d" + std::to_string(i)},
           {"logName", "projects/acme-prod/logs/run.googleapis.com%2Fstderr"},
           {"timestamp", core::format_utc_ms(kNow - 60'000 + static_cast<std::int64_t>(i))},
           {"severity", i % 7 == 0 ? "CRITICAL" : "ERROR"},
           {"resource", {{"type", "cloud_run_revision"},
                         {"labels", {{"service_name", "checkout"}, {"location", "europe-west1"}}}}},
           {"labels", {{"instanceId", "00c61b117c" + std::to_string(i % 13)}}}};
    // An entry carries one payload kind, never both. Of 1,000 entries, 334 get a jsonPayload and
    // 666 a textPayload, so both ways of finding the text are exercised.
    if (i % 3 == 0)
      e["jsonPayload"] = {{"message", "request " + std::to_string(i) + " failed: upstream " + std::to_string(i % 5) +
                                          " timed out"}};
    else
      e["textPayload"] = "TypeError: cannot read 'id' of undefined at handler (/app/index.js:" +
                         std::to_string(i % 40) + ":17)";
    entries.push_back(std::move(e));
  }
  return Json{{"entries", entries}, {"nextPageToken", "next"}}.dump();
}

// Parsing the text and copying the entries into a vector are part of the measured work, as jq also
// starts from JSON text. The page is const, so "entries" must be present: a const lookup can't add
// a missing key.
std::size_t grouped_items(const std::string& text) {
  const Json page = Json::parse(text);
  std::vector<Json> lines(page["entries"].begin(), page["entries"].end());
  return pipelines::nodes::gcloud::group_log_lines("acme-prod", lines).size();
}

// Keeps the fastest pass, since interruptions by other processes only add time. With no passes it
// returns the starting 1e9.
double best_seconds(int passes, const std::function<void()>& work) {
  double best = 1e9;
  for (int i = 0; i < passes; ++i) {
    const auto start = std::chrono::steady_clock::now();
    work();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

void jq_beside() {
  // The process id keeps two runs at the same time from sharing a file.
  const auto file = std::filesystem::temp_directory_path() / ("talvick-gcloud-bench-" + std::to_string(::getpid()) + ".json");
  std::ofstream(file) << logging_page(1000);
  const std::string text = logging_page(1000);
  const int passes = short_run() ? 1 : 5;
  const double ours = best_seconds(passes, [&] { benchmark::DoNotOptimize(grouped_items(text)); });
  std::printf("gcloud_page_to_items: %.2f ms per 1,000-entry Logging page (best of %d)\n", ours * 1e3, passes);
  // Turning digit runs into "#" leaves two kinds on this page: the "request # failed" messages and
  // the TypeError lines.
  const std::string jq =
      "jq -c '[.entries[] | {resource: .resource.labels.service_name, time: .timestamp, severity: .severity, "
      "text: (.textPayload // .jsonPayload.message // \"\")} | .kind = (.text | gsub(\"[0-9]+\"; \"#\"))] "
      "| group_by(.kind) | map(.[0] + {count: length})' '" +
      file.string() + "' > /dev/null";
  bool ran = true;
  // After one failure the && skips further jq starts, and the time is not printed.
  const double theirs = best_seconds(passes, [&] { ran = ran && std::system(jq.c_str()) == 0; });
  if (ran)
    std::printf("jq, the same page projected and grouped: %.2f ms (best of %d, one process each)\n", theirs * 1e3, passes);
  else
    std::printf("jq: didn't run\n");
  std::filesystem::remove(file);
}

void BM_LoggingPageToGroupedItems(benchmark::State& state) {
  const std::string text = logging_page(1000);
  for (auto _ : state) benchmark::DoNotOptimize(grouped_items(text));
}
BENCHMARK(BM_LoggingPageToGroupedItems)->Unit(benchmark::kMillisecond);

// Parsing stays outside the loop, so this times the per-entry conversion without grouping. One
// iteration covers the whole page of 1,000 entries.
void BM_LogItemsOfAThousandEntries(benchmark::State& state) {
  const Json page = Json::parse(logging_page(1000));
  for (auto _ : state)
    for (const auto& e : page["entries"]) benchmark::DoNotOptimize(pipelines::nodes::gcloud::log_entry_item("acme-prod", e));
}
BENCHMARK(BM_LogItemsOfAThousandEntries)->Unit(benchmark::kMillisecond);

}  // namespace

// The jq comparison runs ahead of the registered benchmarks, whatever filter was given, and a
// missing jq doesn't change the exit code.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  jq_beside();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
