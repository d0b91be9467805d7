#include "app/pipelines_commands.h"

#include "pipelines/registry/catalog_json.h"
#include "pipelines/registry/registry.h"

namespace talvick::app {

Answer pipelines_registry(Invocation&) {
  // The catalog never changes once built, so its answer is read back into a value only once.
  static const core::Result<core::Json> catalog = core::parse_json(
      pipelines::registry::registry_json_text(pipelines::registry::node_registry()));
  if (!catalog) return core::fail(catalog.error());
  return *catalog;
}

}  // namespace talvick::app
