/*
 * Turns two calls about a single step into service requests: one runs the step with a given input,
 * the other finds an input to run it with. The workflow comes whole in the arguments, so a
 * pipeline that was never saved works too. TRY hands back the first argument that can't be read,
 * before the service is called.
 */
#include "app/pipelines_test_commands.h"

#include <optional>
#include <string>

#include "ai/ai.h"
#include "core/time.h"
#include "pipelines/engine/pipelines_state.h"
#include "pipelines/service/testing.h"
#include "pipelines/store/document.h"

namespace talvick::app {

namespace engine = pipelines::engine;
namespace service = pipelines::service;

// Both run as tasks on the blocking pool: a test may wait for the local AI, for a fresh sample
// of the computer and for whatever the step itself does.

Answer pipelines_test_node(Invocation& in) {
  auto p = TRY(in.state<engine::Pipelines>("p"));
  service::TestRequest request;
  request.workflow = TRY(in.arg<pipelines::store::Workflow>("workflow"));
  request.node_id = TRY(in.arg<std::string>("nodeId"));
  request.input = TRY(in.arg<core::Json>("input"));
  auto read_for_real = TRY(in.optional_arg<bool>("readForReal"));
  auto example_answer = TRY(in.optional_arg<bool>("exampleAnswer"));
  auto ai = TRY(in.state<ai::Ai>("ai"));
  // A missing switch means No, the same as false, so a billed trigger isn't really read unless the
  // caller asks for it.
  request.read_for_real =
      read_for_real.value_or(false) ? service::ReadForReal::Yes : service::ReadForReal::No;
  request.example_answer =
      example_answer.value_or(false) ? service::ExampleAnswer::Yes : service::ExampleAnswer::No;
  // A step that can't be tested is no error here: the log comes back with status "failed".
  auto log = TRY(service::test_pipeline_node(*p, *ai, std::move(request), core::system_clock()));
  return core::Json(std::move(log));
}

Answer pipelines_sample_input(Invocation& in) {
  auto p = TRY(in.state<engine::Pipelines>("p"));
  auto ai = TRY(in.state<ai::Ai>("ai"));
  auto workflow = TRY(in.arg<pipelines::store::Workflow>("workflow"));
  auto node_id = TRY(in.arg<std::string>("nodeId"));
  auto prefer = TRY(in.optional_arg<std::string>("prefer"));
  auto sample = TRY(service::pipeline_sample_input(*p, *ai, std::move(workflow), node_id, prefer,
                                                   core::system_clock()));
  return core::Json(std::move(sample));
}

}  // namespace talvick::app
