/*
 * Answers a window's request for what one stored pipeline may do, loading it by id from the store,
 * letting the permissions service work out the list and returning that as JSON.
 */
#include "app/pipelines_permissions_commands.h"

#include <optional>
#include <string>

#include "ai/ai.h"
#include "pipelines/engine/pipelines_state.h"
#include "pipelines/service/permissions.h"
#include "pipelines/store/store.h"

namespace talvick::app {

Answer pipelines_permissions(Invocation& in) {
  namespace store = pipelines::store;
  auto p = TRY(in.state<pipelines::engine::Pipelines>("p"));
  auto ai = TRY(in.state<ai::Ai>("ai"));
  auto id = TRY(in.arg<std::string>("id"));

  std::optional<store::Workflow> workflow;
  {
    if (!p->store) return core::fail("Pipelines are unavailable: no database");
    // The lock ends with this block, so the permissions are worked out without holding it.
    auto lock = TRY(store::lock_open_store(*p->store));
    workflow = TRY(store::load_workflow(*lock->db, id));
  }
  if (!workflow) return core::fail("That pipeline no longer exists.");
  auto permissions = TRY(pipelines::service::pipeline_permissions(*p, *workflow, *ai));
  return core::Json(pipelines::service::permissions_json(permissions));
}

}  // namespace talvick::app
