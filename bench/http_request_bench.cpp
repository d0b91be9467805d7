// The HTTP request step's request builder: requests built per second from typical settings (an
// address with two escaped fields, three query lines, two header lines and a JSON body of five
// filled fields), and the same with a 10,000-character text field going into the body.
#include <benchmark/benchmark.h>

#include <string>

#include "core/json.h"
#include "pipelines/nodes/web/http_request.h"

namespace {

using talvick::core::Json;

Json settings() {
  return Json{{"method", "POST"},
              {"url", "https://api.example.com/v1/customers/{{customer.id}}/orders?src={{source}}"},
              {"query", "page=1\nsort = created desc\ntag={{tag}}"},
              {"headers", "Accept: application/json\nX-Request-Note: {{source}}"},
              {"bodyKind", "json"},
              {"body", R"({"title": "{{title}}", "count": {{count}}, "tags": {{tags}}, "note": "{{note}}", "by": "{{customer.name}}"})"}};
}

Json item(std::size_t note_chars) {
  return Json{{"customer", Json{{"id", "c 42/7"}, {"name", "Zir \"Ruru\""}}},
              {"source", "pipeline & tests"},
              {"tag", "spring sale"},
              {"title", "Order for the garden"},
              {"count", 3},
              {"tags", Json::array({"a", "b"})},
              {"note", std::string(note_chars, 'n')}};
}

void run(benchmark::State& state, std::size_t note_chars) {
  const Json s = settings();
  const Json i = item(note_chars);
  for (auto _ : state) {
    auto built = talvick::pipelines::nodes::web::build_http_request(s, i);
    if (!built) state.SkipWithError(built.error().message.c_str());
    benchmark::DoNotOptimize(built);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_BuildHttpRequest(benchmark::State& state) { run(state, 40); }
void BM_BuildHttpRequestLongField(benchmark::State& state) { run(state, 10'000); }

BENCHMARK(BM_BuildHttpRequest);
BENCHMARK(BM_BuildHttpRequestLongField);

}  // namespace

BENCHMARK_MAIN();
