// A pipeline an AI app proposes, and the same text sent back as a change to a small stored
// pipeline. Checks besides no crash: every refusal has sentences (at most 40 and the count line),
// an accepted document passes the check again as it stands, and a change is either refused with
// a sentence or applied to a copy that keeps the stored pipeline's id and name.
#include "core/json.h"
#include "pipelines/registry/registry.h"
#include "pipelines/service/exchange_change.h"
#include "pipelines/service/exchange_check.h"
#include "tests/fuzz/fuzz_loop.h"

namespace {

namespace service = talvick::pipelines::service;
namespace store = talvick::pipelines::store;
using talvick::core::Json;

const talvick::pipelines::registry::Registry& catalog() {
  static const auto registry = talvick::pipelines::registry::build_node_registry();
  return registry;
}

store::Workflow stored() {
  store::Workflow w;
  w.id = "w";
  w.name = "Mine";
  store::Node note;
  note.id = "stored-note";
  note.type_id = "core.note";
  note.kind = store::NodeKind::Note;
  note.config = Json{{"text", "hi"}};
  w.nodes = {note};
  return w;
}

std::optional<std::string> check(std::string_view input) {
  auto document = talvick::core::parse_json<Json>(input);
  if (!document) return std::nullopt;
  const auto checked = service::check_proposal_document(catalog(), *document);
  if (!checked.accepted()) {
    if (checked.problems.size() > service::kMaxProposalMessages + 1) return "more than 41 problems";
    for (const auto& p : checked.problems)
      if (p.empty()) return "an empty problem";
  } else if (!service::check_proposal_document(catalog(), checked.document).accepted()) {
    return "an accepted document is refused when checked again";
  }
  const auto proposal = service::validate_pipeline_document(catalog(), *document, {});
  if (proposal.problems.empty() != proposal.draft.has_value()) return "a draft beside problems";

  service::SharedPipeline shared;
  shared.pipeline_id = "w";
  shared.name = "Mine";
  shared.id_map = {{"n1", "stored-note"}};
  shared.shown_settings["n1"] = Json{{"text", "hi"}};
  (void)service::change_identity_problems(*document, shared, stored().nodes);
  auto applied = service::apply_change_to_copy(stored(), shared, *document, proposal, catalog());
  if (applied) {
    if (applied->pipeline.id != "w" || applied->pipeline.name != "Mine") return "a change renamed the copy";
  } else if (applied.error().message.empty()) {
    return "a change refused without a sentence";
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  return talvick::fuzz::run(
      argc, argv,
      {"proposal", check,
       {R"("name":"x")", R"("nodes":[)", R"("edges":[)", R"("slots":[)",
        R"({"id":"n1","typeId":"core.note","config":{"text":"x"}})",
        R"({"id":"a","typeId":"local.schedule.every"})",
        R"({"id":"b","typeId":"local.notify.desktop","position":{"x":1,"y":2}})",
        R"({"fromNode":"a","fromPort":"out","toNode":"b","toPort":"in"})",
        R"({"kind":"account","provider":"google","nodes":["a"]})", R"("parent":"g")",
        R"({"id":"g","typeId":"core.group","config":{"width":10}})", R"("confirm":false)",
        R"("accountRef":"x")", "1e308", "-0.5"},
       {},
       16384});
}
