// Proposed pipelines and changes with the shipped catalog: the whole check of an AI app's
// document (check, import, forms, notes) beside the plain import of the same text as a user's
// file, applying a change that adds one step to a stored pipeline, and the pipeline fingerprint.
#include <benchmark/benchmark.h>

#include <string>

#include "app/node_families.h"
#include "pipelines/proposal/fingerprint.h"
#include "pipelines/registry/registry.h"
#include "pipelines/service/exchange.h"
#include "pipelines/service/exchange_change.h"
#include "pipelines/service/exchange_check.h"

namespace {

namespace service = talvick::pipelines::service;
namespace store = talvick::pipelines::store;
using talvick::core::Json;

const talvick::pipelines::registry::Registry& catalog() {
  // The lambda runs once, on the first call, and registers the families before it takes the
  // registry. Later calls return the same reference, so registration is neither repeated nor timed
  // again.
  static const auto& r = [] () -> const talvick::pipelines::registry::Registry& {
    talvick::app::register_node_families();
    return talvick::pipelines::registry::node_registry();
  }();
  return r;
}

// A schedule and a chain of n − 1 notifications.
Json document(int steps) {
  // Each step after the first brings one node and one edge from its predecessor. For steps = 3
  // that is s0, s1 and s2 with the edges s0 to s1 and s1 to s2; for 1 it is the schedule alone,
  // without edges.
  Json nodes = Json::array();
  Json edges = Json::array();
  nodes.push_back({{"id", "s0"}, {"typeId", "local.schedule.every"}, {"position", {{"x", 0}, {"y", 0}}}});
  for (int i = 1; i < steps; ++i) {
    const std::string id = "s" + std::to_string(i);
    nodes.push_back({{"id", id},
                     {"typeId", "local.notify.desktop"},
                     {"position", {{"x", 280 * i}, {"y", 0}}},
                     {"config", {{"title", "Step " + std::to_string(i)}}}});
    edges.push_back({{"fromNode", "s" + std::to_string(i - 1)}, {"fromPort", "out"}, {"toNode", id}, {"toPort", "in"}});
  }
  return Json{{"name", "Chain"}, {"nodes", nodes}, {"edges", edges}};
}

void BM_ValidateProposal(benchmark::State& state) {
  // The check gets a Json value built beforehand, so no parsing of text is timed here, while the
  // import benchmark below starts from text.
  const Json doc = document(int(state.range(0)));
  for (auto _ : state) {
    auto check = service::validate_pipeline_document(catalog(), doc, {});
    // A check without a draft has refused the document, and its first problem becomes the
    // benchmark's error.
    if (!check.draft) state.SkipWithError(check.problems.front().c_str());
    benchmark::DoNotOptimize(check);
  }
}
BENCHMARK(BM_ValidateProposal)->Arg(10)->Arg(100)->Arg(500)->Unit(benchmark::kMicrosecond);

// The peer: the same document, in the pipeline-file form the check accepts it as, imported as a
// user's file.
void BM_ImportFileSameDocument(benchmark::State& state) {
  const std::string text =
      service::check_proposal_document(catalog(), document(int(state.range(0)))).document.dump();
  for (auto _ : state) {
    auto draft = service::import_pipeline_file(text, catalog(), 500);
    if (!draft) state.SkipWithError(draft.error().message.c_str());
    benchmark::DoNotOptimize(draft);
  }
}
BENCHMARK(BM_ImportFileSameDocument)->Arg(10)->Arg(100)->Arg(500)->Unit(benchmark::kMicrosecond);

// Takes the draft of a successful check as if it had been saved, and gives it a fixed id. It reads
// the draft without testing it, so document(steps) has to pass the check for every size used.
store::Workflow stored(int steps) {
  auto check = service::validate_pipeline_document(catalog(), document(steps), {});
  store::Workflow w = check.draft->pipeline;
  w.id = "w";
  return w;
}

void BM_ApplyChangeAddingOneStep(benchmark::State& state) {
  const store::Workflow w = stored(int(state.range(0)));
  auto shared = service::export_for_change(w, catalog(), {}, std::nullopt, "h");
  if (!shared) {
    state.SkipWithError(shared.error().message.c_str());
    return;
  }
  // The change starts from the exported text, as an AI app's answer would, so the document matches
  // what was recorded in shared->shared.
  Json doc = Json::parse(shared->text);
  // The id is copied before the new node is appended. Read afterwards, back() would be the added
  // node and the edge would join it to itself.
  const std::string last = doc["nodes"].back()["id"];
  doc["nodes"].push_back({{"id", "added"}, {"typeId", "local.notify.desktop"}});
  doc["edges"].push_back({{"fromNode", last}, {"fromPort", "out"}, {"toNode", "added"}, {"toPort", "in"}});
  for (auto _ : state) {
    // The check belongs to each round, so the figure covers checking the changed document as well
    // as applying it.
    auto check = service::validate_pipeline_document(catalog(), doc, {});
    auto applied = service::apply_change_to_copy(w, shared->shared, doc, check, catalog());
    // Exactly one added node is expected, so a change that applies but adds nothing also counts as
    // a failure.
    if (!applied || applied->added_nodes.size() != 1) state.SkipWithError("the change didn't apply");
    benchmark::DoNotOptimize(applied);
  }
}
// The largest size is 499 because the added step brings it to 500, the largest size of the other
// benchmarks.
BENCHMARK(BM_ApplyChangeAddingOneStep)->Arg(10)->Arg(100)->Arg(499)->Unit(benchmark::kMicrosecond);

void BM_PipelineFingerprint(benchmark::State& state) {
  const store::Workflow w = stored(int(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(talvick::pipelines::proposal::pipeline_fingerprint(w));
}
BENCHMARK(BM_PipelineFingerprint)->Arg(10)->Arg(100)->Arg(500)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
