// The pipelines store: how fast step events reach the database (sealed with the run-history
// key, as every run stores them), and how long saving and listing a thousand pipelines takes.
// Every figure is measured on a real database file in a temporary folder.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "core/random.h"
#include "pipelines/store/template.h"
#include "pipelines/store/run_store.h"
#include "pipelines/store/store.h"

namespace {

namespace fs = std::filesystem;
namespace store = talvick::pipelines::store;
using talvick::core::Json;

class BenchDir {
 public:
  BenchDir()
      : path_(fs::temp_directory_path() / ("talvick-bench-" + talvick::core::random_hex(8))) {
    fs::create_directories(path_);
  }
  ~BenchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  [[nodiscard]] fs::path file() const { return path_ / "pipelines.sqlite3"; }

 private:
  fs::path path_;
};

std::shared_ptr<store::SharedStore> open_store(const BenchDir& dir) {
  auto opened = store::open_pipelines_database(dir.file());
  if (!opened) throw std::runtime_error(opened.error().message);
  return store::make_shared_store(store::PipelinesStore::open(
      std::move(*opened), store::HistoryKey::from_bytes(talvick::core::random_bytes(32))));
}

// A step value of the size mail and message steps hand on: a few hundred bytes of JSON.
Json step_value(int i) {
  return Json{{"subject", fmt::format("Weekly report {}", i)},
              {"from", "someone@example.com"},
              {"snippet", std::string(240, 'x')},
              {"labels", Json::array({"INBOX", "IMPORTANT"})},
              {"receivedAt", 1'700'000'000'000 + i}};
}

store::Workflow pipeline(int i) {
  store::Workflow w;
  w.id = talvick::core::new_id();
  w.name = fmt::format("Pipeline {}", i);
  w.enabled = i % 2 == 0;
  for (int n = 0; n < 5; ++n) {
    store::Node node;
    node.id = fmt::format("n{}", n);
    node.kind = n == 0 ? store::NodeKind::Trigger : store::NodeKind::Action;
    node.type_id = n == 0 ? "gmail.trigger.new" : "slack.action.post";
    node.position = {120.0 * n, 80.0};
    node.config =
        Json{{"channel", "#general"}, {"text", "New mail: {{subject}}"}, {"confirm", true}};
    w.nodes.push_back(std::move(node));
    if (n > 0)
      w.edges.push_back({fmt::format("e{}", n), fmt::format("n{}", n - 1), "out", node.id, "in"});
  }
  w.created_at = w.updated_at = 1'700'000'000'000 + i;
  return w;
}

// ---------------------------------------------------------------------------------------------
// Step events: a 20-step run recorded as the executor records it, once when each step starts and
// once when it ends, then once more with the run's end. Every record rewrites the run's steps so
// far, sealing each input and output.
void BM_RecordStepEvents20StepRun(benchmark::State& state) {
  BenchDir dir;
  auto shared = open_store(dir);
  store::AppRunStore runs(shared, nullptr);
  std::int64_t events = 0;
  int run_number = 0;
  for (auto _ : state) {
    store::RunRecord run;
    run.id = talvick::core::new_id();
    run.workflow_id = "bench";
    run.trigger_node_id = "n0";
    run.started_at = 1'700'000'000'000 + static_cast<std::uint64_t>(run_number++);
    for (int i = 0; i < 20; ++i) {
      store::StepLog step;
      step.node_id = fmt::format("n{}", i);
      step.type_id = "slack.action.post";
      step.name = fmt::format("Step {}", i);
      step.started_at = run.started_at + static_cast<std::uint64_t>(i);
      step.attempts = 1;
      step.input = step_value(i);
      run.steps.push_back(step);
      runs.record_run(run);
      run.steps.back().status = store::StepStatus::Succeeded;
      run.steps.back().finished_at = step.started_at + 1;
      run.steps.back().output = step_value(i + 1);
      runs.record_run(run);
      events += 2;
    }
    run.status = store::RunStatus::Succeeded;
    run.finished_at = run.started_at + 100;
    runs.record_run(run);
    ++events;
  }
  state.counters["step_events_per_s"] =
      benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RecordStepEvents20StepRun)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---------------------------------------------------------------------------------------------
// A thousand pipelines saved one by one (each its own write, as the editor saves them), then the
// whole sidebar list read back.
void BM_Save1000Pipelines(benchmark::State& state) {
  std::vector<store::Workflow> pipelines;
  for (int i = 0; i < 1000; ++i) pipelines.push_back(pipeline(i));
  for (auto _ : state) {
    state.PauseTiming();
    auto dir = std::make_unique<BenchDir>();
    auto db = std::make_unique<talvick::core::Database>(
        std::move(store::open_pipelines_database(dir->file()).value().db));
    state.ResumeTiming();
    for (const auto& w : pipelines) {
      if (!store::save_workflow(*db, w)) state.SkipWithError("save failed");
    }
    state.PauseTiming();
    db.reset();  // the connection before its folder
    dir.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Save1000Pipelines)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_List1000Pipelines(benchmark::State& state) {
  BenchDir dir;
  auto opened = store::open_pipelines_database(dir.file());
  {
    auto tx = opened->db.begin().value();
    for (int i = 0; i < 1000; ++i) (void)store::save_workflow(opened->db, pipeline(i));
    (void)tx.commit();
  }
  for (auto _ : state) {
    auto all = store::load_workflows(opened->db);
    if (!all || all->size() != 1000) state.SkipWithError("list failed");
    benchmark::DoNotOptimize(all);
  }
}
BENCHMARK(BM_List1000Pipelines)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---------------------------------------------------------------------------------------------
// Templates rendered per second: a notification-sized text with item, nested, list and trigger
// placeholders, over a mail-like item.
void BM_RenderTemplate(benchmark::State& state) {
  using talvick::core::Json;
  const Json item = {
      {"from", "Zir Talvane <zir@example.org>"},
      {"subject", "Deploy finished"},
      {"labels", {"ops", "deploy"}},
      {"service", {{"name", "api"}, {"tag", "v2.14.3"}, {"replicas", 3}}},
      {"items", {{{"title", "first"}}, {{"title", "second"}}}},
  };
  store::ScopedTriggerContext trigger(Json{{"subject", "Nightly deploy"}, {"count", 2}});
  const std::string text =
      "Deployed: {{service.name}} now runs {{ service.tag }} on {{service.replicas}} replicas "
      "({{trigger.subject}}, run {{trigger.count}}). From {{from}}: {{subject}} "
      "[{{labels}}] \u2013 second item {{items.1.title}}, missing '{{nothing.here}}'.";
  for (auto _ : state) benchmark::DoNotOptimize(store::render_template(text, item));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RenderTemplate);

}  // namespace

BENCHMARK_MAIN();
