// The URL parser: addresses parsed per second on the generated corpus of the URL differential
// test (absolute addresses and references against a base, two in five of them refused), beside
// Node 20's URL on the same corpus in the same sitting (bench/url_node.mjs, printed before the
// runs); and one plain https address on its own. Each side reads the base text afresh for a
// reference and serializes what it read, as Node's URL does.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "core/url.h"
#include "tests/support/temp_dir.h"
#include "tests/support/url_corpus.h"

namespace {

using namespace talvick;

constexpr std::uint64_t kSeed = test::kUrlCorpusSeed;
constexpr std::size_t kCases = test::kUrlCorpusSize;

const std::vector<test::UrlCase>& corpus() {
  static const auto cases = test::url_corpus(kSeed, kCases);
  return cases;
}

bool short_run() {
  const char* set = std::getenv("TALVICK_BENCH_SHORT");
  return set && *set == '1';
}

// One pass over the corpus; the number of addresses read.
std::size_t parse_all() {
  std::size_t read = 0;
  for (const auto& c : corpus()) {
    std::optional<core::Url> url;
    if (c.base.empty()) {
      url = core::parse_url(c.input);
    } else if (auto base = core::parse_url(c.base)) {
      url = core::parse_url(c.input, *base);
    }
    if (url && !url->text().empty()) ++read;
  }
  return read;
}

// Both figures as lines: ours (best of the same number of passes as Node's) and Node's.
void node_beside() {
  const int passes = short_run() ? 1 : 10;
  parse_all();
  double best = 1e9;
  std::size_t read = 0;
  for (int i = 0; i < passes; ++i) {
    const auto start = std::chrono::steady_clock::now();
    read = parse_all();
    best = std::min(
        best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::printf("core::parse_url: %.0f addresses/s (%zu addresses, %zu read, best of %d passes)\n",
              static_cast<double>(kCases) / best, kCases, read, passes);

  std::fflush(stdout);  // before node's line
  test::TempDir dir("talvick-url-bench-");
  const auto path = dir.path() / "corpus.json";
  std::ofstream(path, std::ios::binary) << test::url_corpus_json(corpus()).dump();
  const std::string command = "node '" TALVICK_SOURCE_DIR "/bench/url_node.mjs' '" + path.string() +
                              "' " + std::to_string(passes);
  if (std::system(command.c_str()) != 0) std::printf("Node's URL: node didn't run\n");
  std::fflush(stdout);
}

void BM_ParseCorpus(benchmark::State& state) {
  std::size_t read = 0;
  for (auto _ : state) read = parse_all();
  benchmark::DoNotOptimize(read);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * corpus().size()));
  state.counters["read"] = static_cast<double>(read);
}
BENCHMARK(BM_ParseCorpus)->Unit(benchmark::kMillisecond);

void BM_ParsePlainAddress(benchmark::State& state) {
  const std::string text = "https://api.example.com/v1/items/42?expand=owner&limit=20#top";
  for (auto _ : state) {
    auto url = core::parse_url(text);
    benchmark::DoNotOptimize(url);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_ParsePlainAddress);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  node_beside();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
