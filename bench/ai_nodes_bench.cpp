// The AI steps' material: item_to_prompt_text of a code push whose document is about 10,000
// characters (twenty commits with trailers, fifty changed files and a diff), per second; and of
// a push whose 200,000-character diff is cut to the budget.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "pipelines/nodes/ai/ai.h"

namespace {

using talvick::core::Json;
using talvick::pipelines::nodes::ai::char_count;
using talvick::pipelines::nodes::ai::item_to_prompt_text;

// Builds the item from fixed text, so each run measures the same document; only the diff's length
// varies.
Json push_item(std::size_t diff_chars) {
  Json commits = Json::array();
  for (int i = 0; i < 20; ++i) {
    // Starting the minutes at 10 keeps them two digits wide, 10 to 29, so the timestamps stay well
    // formed.
    commits.push_back(Json{
        {"message", "Fix the login form, step " + std::to_string(i) +
                        "\n\nKeeps the email when the password is wrong, and tells the user why."
                        "\nSigned-off-by: Zir <zir@example.com>\nChange-Id: I" +
                        std::to_string(1000 + i)},
        {"author", "zir"},
        {"at", "2026-10-27T11:" + std::to_string(10 + i) + ":00Z"},
        {"sha", std::string(40, 'a')}});
  }
  Json names = Json::array();
  for (int i = 0; i < 50; ++i) names.push_back("src/forms/login_field_" + std::to_string(i) + ".tsx");
  std::string diff;
  while (diff.size() < diff_chars) diff += "+  const email = form.email.trim(); // kept é\n";
  // The size is in bytes: each line takes 47, as é takes two, so 6,700 keeps 142 whole lines and
  // 26 bytes of the next. A size that leaves a remainder of 45 would end in half an é, which isn't
  // valid UTF-8.
  diff.resize(diff_chars);
  return Json{{"pushes", Json::array({Json{{"at", "2026-10-27T11:40:00Z"}}})},
              {"commits", commits},
              {"repo", "zir/shop"},
              {"branch", "main"},
              {"pushers", Json::array({"zir"})},
              {"commitCount", 24},
              {"files", Json{{"changed", 50}, {"added", 3}, {"removed", 1}, {"names", names}}},
              {"diff", diff}};
}

// The caller builds the item before the loop, so only the text and its character count are timed.
// Items per second are therefore documents per second.
void run(benchmark::State& state, const Json& item) {
  std::size_t chars = 0;
  for (auto _ : state) {
    std::string text = item_to_prompt_text(item);
    chars = char_count(text);
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["chars"] = double(chars);
}

void BM_PushOfTenThousandCharacters(benchmark::State& state) { run(state, push_item(6700)); }
BENCHMARK(BM_PushOfTenThousandCharacters)->Unit(benchmark::kMicrosecond);

// The chars counter gives the length after the cut, not the diff's own.
void BM_PushWithALongDiffCut(benchmark::State& state) { run(state, push_item(200000)); }
BENCHMARK(BM_PushWithALongDiffCut)->Unit(benchmark::kMicrosecond);

}  // namespace

// Written out in place of BENCHMARK_MAIN to print both document sizes first. Initialize removes
// the flags it knows, and whatever is left over ends the program with 1.
int main(int argc, char** argv) {
  std::printf("push document: %zu characters; with the long diff: %zu characters\n",
              char_count(item_to_prompt_text(push_item(6700))),
              char_count(item_to_prompt_text(push_item(200000))));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
