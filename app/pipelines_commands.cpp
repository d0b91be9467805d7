#include "app/pipelines_commands.h"

#include "pipelines/engine/fields_in.h"
#include "pipelines/registry/catalog_json.h"
#include "pipelines/registry/registry.h"
#include "pipelines/store/document.h"

namespace talvick::app {

Answer pipelines_registry(Invocation&) {
  // The catalog never changes once built, so its answer is read back into a value only once.
  static const core::Result<core::Json> catalog = core::parse_json(
      pipelines::registry::registry_json_text(pipelines::registry::node_registry()));
  if (!catalog) return core::fail(catalog.error());
  return *catalog;
}

Answer pipelines_fields_in(Invocation& in) {
  auto workflow = TRY(in.arg<pipelines::store::Workflow>("workflow"));
  auto node_id = TRY(in.arg<std::string>("nodeId"));
  return pipelines::engine::step_fields_in(pipelines::registry::node_registry(),
                                           std::move(workflow), node_id);
}

}  // namespace talvick::app
