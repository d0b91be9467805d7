// The local model's streamed answers: NDJSON lines per second through the line splitter alone,
// and through ollama_chat_stream from a loopback stand-in for Ollama.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "ai/ollama_client.h"
#include "core/runtime.h"
#include "tests/support/fake_ollama.h"

namespace {

using namespace talvick;

constexpr int kLines = 20'000;

// The body has kLines unfinished pieces and one closing line with "done" true, so it holds 20,001
// lines. That is why both benchmarks count kLines + 1 items for each iteration.
std::string ndjson() {
  std::string body;
  for (int i = 0; i < kLines; ++i)
    body += nlohmann::json({{"model", "m"},
                            {"created_at", "2025-05-01T10:00:00.000000Z"},
                            {"message", {{"role", "assistant"}, {"content", " token"}}},
                            {"done", false}})
                .dump() +
            "\n";
  return body + "{\"done\":true,\"eval_count\":20000}\n";
}

void BM_SplitJsonLines(benchmark::State& state) {
  const std::string body = ndjson();
  for (auto _ : state) {
    std::string buffer;
    std::size_t lines = 0;
    // The body arrives in slices of 16,384 bytes, as it would from a socket, so a slice can end in
    // the middle of a line. The buffer outlives the single calls for that reason, and substr
    // shortens the last slice to what is left.
    for (std::size_t at = 0; at < body.size(); at += 16'384)
      lines += ai::split_json_lines(buffer, std::string_view(body).substr(at, 16'384)).size();
    benchmark::DoNotOptimize(lines);
  }
  state.SetItemsProcessed(state.iterations() * (kLines + 1));
}
BENCHMARK(BM_SplitJsonLines)->Unit(benchmark::kMillisecond);

void BM_ChatStreamLines(benchmark::State& state) {
  test::FakeOllama fake;
  test::FakeOllama::Model m;
  m.name = "m";
  fake.add_model(m);
  test::HttpReply reply;
  reply.body = ndjson();
  reply.no_length = true;
  fake.override_path("/api/chat", reply);
  core::Runtime runtime{2, 2};
  ai::OllamaEndpoint endpoint;
  endpoint.base = fake.base();
  endpoint.keep_alive = "5m";
  endpoint.client = std::make_shared<core::HttpClient>(runtime);
  // Nothing sets this flag, so each stream runs to its end instead of being cancelled.
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  for (auto _ : state) {
    std::size_t pieces = 0;
    auto r = runtime.block_on(ai::ollama_chat_stream({{"user", "hi"}}, "m", endpoint, cancel,
                                                     [&](std::optional<std::string_view>) { ++pieces; }));
    if (!r) state.SkipWithError(r.error().text.c_str());
    benchmark::DoNotOptimize(pieces);
  }
  state.SetItemsProcessed(state.iterations() * (kLines + 1));
  // The runtime is shut down after the last block_on. It is declared before the endpoint, so it is
  // destroyed after the endpoint and the client made from it.
  runtime.shutdown();
}
// Real time is used because the runtime's own threads share the work, and the CPU time of the
// benchmark's thread alone would leave their part out.
BENCHMARK(BM_ChatStreamLines)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
