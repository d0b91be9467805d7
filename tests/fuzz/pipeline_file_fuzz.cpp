// The pipeline import file. Checks besides no crash: a file that reads is written and read
// back as the same file, and its import into a draft either gives a draft within the step limit
// or one of the import's sentences.
#include "pipelines/registry/registry.h"
#include "pipelines/service/exchange.h"
#include "tests/fuzz/fuzz_loop.h"

namespace {

namespace service = talvick::pipelines::service;

std::optional<std::string> check(std::string_view input) {
  auto file = service::read_pipeline_file_text(input);
  if (file) {
    std::string written = service::write_pipeline_file(*file);
    auto back = service::read_pipeline_file_text(written);
    if (!back) return "a written file doesn't read: " + back.error().message;
    if (!(*back == *file)) return "a written file reads as another file";
  } else if (file.error().message.empty()) {
    return "a refusal without a sentence";
  }
  static const talvick::pipelines::registry::Registry registry =
      talvick::pipelines::registry::build_node_registry();
  auto draft = service::import_pipeline_file(input, registry, 50);
  if (draft && draft->pipeline.nodes.size() > 50) return "an import beyond the step limit";
  if (!draft && file && draft.error().message.empty()) return "an import refused without a sentence";
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  return talvick::fuzz::run(
      argc, argv,
      {"pipeline_file", check,
       {R"("format":"talvick.pipeline")", R"("version":1)", R"("nodes":[)", R"("edges":[)",
        R"({"id":"a","kind":"trigger","typeId":"local.schedule.every","position":[0,0]})",
        R"({"id":"e","fromNode":"a","fromPort":"out","toNode":"b","toPort":"in"})",
        R"("slots":[)", R"("feedLabels":{)", R"("parent":"a")", R"("config":{)",
        R"("kind":"emailList")", "\"talvick\":\"1\"", "\"orvane\":\"1\"", "[0,0]", "1e308"},
       {},
       16384});
}
