// The planner and the Ask context: building both prompts and checking the answers of an 8-step
// plan over the full catalog (median and p99 of single plans), and the Ask overview of 1,000
// stored pipelines of four steps on a real database.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "app/node_families.h"
#include "bench/bench_support.h"
#include "core/random.h"
#include "pipelines/ask/ask.h"
#include "pipelines/engine/startup.h"
#include "pipelines/planner/plan.h"
#include "pipelines/registry/registry.h"
#include "pipelines/store/store.h"
#include "platform/fake/memory_secret_store.h"

namespace {

using talvick::bench::BenchDir;

namespace fs = std::filesystem;
namespace engine = talvick::pipelines::engine;
namespace planner = talvick::pipelines::planner;
namespace store = talvick::pipelines::store;
using talvick::core::Json;
using store::NodeKind;

double percentile(std::vector<double> values, double q) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(values.size() * q))];
}

// The first trigger and seven later plannable steps of the catalog, with settings for each.
struct EightSteps {
  Json outline;
  // Keyed by step position, "s1" for the first entry of the outline's steps, beside the pipeline's
  // name.
  Json settings;
};

// Builds the two answers a model would give, from whatever the catalog holds, so that the
// benchmark needs no model. The steps follow the catalog's order, with the trigger first.
EightSteps eight_steps(const talvick::pipelines::registry::Registry& registry) {
  Json steps = Json::array();
  for (const auto& t : registry.types)
    if (!t.hidden && t.kind == NodeKind::Trigger) {
      steps.push_back({{"type", t.type_id}, {"purpose", "start"}});
      break;
    }
  for (const auto& t : registry.types) {
    // The limit counts the trigger too, so one trigger leaves room for seven more steps. A smaller
    // catalog gives a shorter plan.
    if (steps.size() == 8) break;
    if (t.hidden || t.type_id == "custom.script" || t.type_id == "mcp.tool") continue;
    if (t.kind == NodeKind::Action || t.kind == NodeKind::Logic || t.kind == NodeKind::Ai)
      steps.push_back({{"type", t.type_id}, {"purpose", "do its part"}});
  }
  Json settings = {{"whole_pipeline_name", "Morning digest"}};
  // Indexes start at 0 and keys at 1: steps[0] gets "s1" and the eighth step "s8". Every step gets
  // the same two settings, whatever its type.
  for (std::size_t i = 0; i < steps.size(); ++i)
    settings["s" + std::to_string(i + 1)] = {{"title", "{{subject}} at {{when}}"}, {"text", "Hello"}};
  return {Json{{"summary", "A digest"}, {"steps", steps}, {"missing", Json::array()}}, settings};
}

void BM_PlanPromptAndDraft8Steps(benchmark::State& state) {
  // The families are registered before the registry is fetched, since the steps are picked from
  // its types right after.
  talvick::app::register_node_families();
  const auto& registry = talvick::pipelines::registry::node_registry();
  const auto eight = eight_steps(registry);
  const std::string request = "Every morning at 7 summarize my files and notify me on the desktop";
  planner::ScopeInputs inputs;
  inputs.account_providers = {"google", "slack", "github"};
  // The scope is built once, outside the loop, so its cost is in none of the figures.
  const auto scope = planner::build_planner_scope(request, inputs);
  std::vector<double> micros;
  std::size_t prompt_bytes = 0;
  for (auto _ : state) {
    // Each plan is timed by hand because the library reports only the time over all iterations,
    // which gives no median or p99.
    const auto t0 = std::chrono::steady_clock::now();
    const auto first = planner::outline_prompt(registry, request, scope);
    // The outline is read again in each round because correct_outline works on it in place; a kept
    // one would already be corrected from the second round on.
    auto outline = planner::read_outline(eight.outline);
    planner::correct_outline(registry, request, outline);
    const auto types = planner::planned_step_types(registry, outline.steps, scope.tools, 8);
    const auto second = planner::settings_fill_prompt(request, types, {});
    auto draft = planner::plan_answer_to_draft(registry, request, outline, eight.settings, {}, "m",
                                               scope.tools, scope.email_lists);
    // The clock is read before push_back stores the value, so growth of the vector isn't part of
    // the sample.
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    // Counts the user text of both prompts. When there is no settings prompt, it adds 0.
    prompt_bytes = first.user.size() + (second ? second->user.size() : 0);
    benchmark::DoNotOptimize(draft);
  }
  state.counters["median_us"] = percentile(micros, 0.5);
  state.counters["p99_us"] = percentile(micros, 0.99);
  state.counters["prompt_bytes"] = static_cast<double>(prompt_bytes);
  state.counters["types"] = static_cast<double>(registry.types.size());
}
// The count is fixed so that the percentiles rest on a known number of samples: with 500, the p99
// is index 495 and four slower plans lie above it.
BENCHMARK(BM_PlanPromptAndDraft8Steps)->Unit(benchmark::kMicrosecond)->Iterations(500);



constexpr auto pipeline = talvick::bench::four_step_pipeline;

void BM_AskPipelinesOverview1000(benchmark::State& state) {
  talvick::app::register_node_families();
  // Declared before the pipelines' handle, so the handle is destroyed first and the directory
  // under it last.
  BenchDir dir;
  engine::StartupParts parts;
  parts.data_dir = dir.path();
  parts.keychain = std::make_shared<talvick::platform::fake::MemorySecretStore>();
  parts.watchdog = engine::ConsoleWatchdog::Skip;
  auto p = engine::start_pipelines(std::move(parts));
  // Waiting here keeps this part of the startup out of the timed loop.
  engine::wait_for_history_key(*p);
  {
    // The surrounding block ends the lock's life once the 1,000 pipelines are saved. Otherwise
    // this thread would still hold the store when it asks for the overview.
    auto locked = store::lock_open_store(*p->store);
    for (int i = 0; i < 1000; ++i) (void)store::save_workflow(*(*locked)->db, pipeline(i));
  }
  // Kept outside the loop so that the size of the last overview text can be reported after it.
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto overview = talvick::pipelines::ask::ask_pipelines_overview(*p, std::string("pipeline-7"), 1'000'000);
    if (!overview) state.SkipWithError("the overview failed");
    const std::string text = talvick::pipelines::ask::pipelines_overview_text(*overview);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["system_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_AskPipelinesOverview1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
