// The Telegram hub's read of one getUpdates answer of 100 message updates, beside core's strict
// reader building the whole answer's tree (as the hub read answers before): the scan alone (what
// the next poll waits for) and the scan with every update's record built as a subscriber takes it.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/json.h"
#include "pipelines/live/telegram_hub.h"

namespace {

using namespace talvick;

std::string answer_of_100() {
  std::string text = R"({"ok":true,"result":[)";
  for (int i = 0; i < 100; ++i) {
    if (i > 0) text += ',';
    text += R"({"message":{"chat":{"id":42,"type":"private"},"date":1767000000,"from":{"first_name":"Ann",)"
            R"("id":42,"is_bot":false,"last_name":"Smith","username":"ann"},"message_id":)" +
            std::to_string(i + 1) + R"(,"text":"hello )" + std::to_string(i) + R"("},"update_id":)" +
            std::to_string(700000001 + i) + "}";
  }
  return text + "]}";
}

// Reads the same answer each round, 100 updates a round.
template <class Read>
void per_answer(benchmark::State& state, Read read) {
  const std::string text = answer_of_100();
  for (auto _ : state) benchmark::DoNotOptimize(read(text));
  state.SetItemsProcessed(state.iterations() * 100);
}

void BM_TelegramAnswerTree(benchmark::State& state) {
  per_answer(state, [](const std::string& text) { return core::parse_json<core::Json>(text); });
}
BENCHMARK(BM_TelegramAnswerTree);

void BM_TelegramAnswerScan(benchmark::State& state) {
  per_answer(state, [](const std::string& text) { return pipelines::live::scan_updates_answer(text); });
}
BENCHMARK(BM_TelegramAnswerScan);

void BM_TelegramAnswerScanAndRecords(benchmark::State& state) {
  per_answer(state, [](const std::string& text) {
    auto polled = pipelines::live::scan_polled_answer(text);
    // Each record as a subscriber takes it (the hub queues the updates' texts).
    std::vector<core::Json> records;
    for (auto& delivery : pipelines::live::polled_deliveries(*polled))
      records.push_back(pipelines::live::LiveConnections::taken_event(std::move(delivery)));
    return records;
  });
}
BENCHMARK(BM_TelegramAnswerScanAndRecords);

}  // namespace
