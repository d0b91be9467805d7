/*
 * Answers the commands that turn something the computer does into a trigger step or a whole
 * pipeline, and those that offer ready-made suggestions. Each handler reads its arguments and
 * managed states, hands the work to the pipelines service and turns the result into JSON. TRY ends
 * a handler at the first failure, so the order of the lookups decides which refusal the caller
 * sees.
 */
#include "app/pipelines_machine_commands.h"

#include "connections/connections.h"
#include "core/time.h"
#include "monitor/history.h"
#include "pipelines/engine/pipelines_state.h"
#include "pipelines/service/machine.h"
#include "pipelines/service/service.h"
#include "pipelines/service/suggest.h"
#include "pipelines/service/testing.h"

namespace talvick::app {

namespace {

namespace engine = pipelines::engine;
namespace service = pipelines::service;
using core::Json;

}  // namespace

// Needs no state: the draft follows from the target alone, and nothing is stored.
Answer pipelines_machine_trigger(Invocation& in) {
  auto target = TRY(in.arg<service::MachineTarget>("target"));
  return Json(service::machine_trigger_json(service::machine_trigger_draft(target)));
}

Answer pipelines_from_machine(Invocation& in) {
  // A target that cannot be read refuses the call before anything else.
  auto target = TRY(in.arg<service::MachineTarget>("target"));
  auto p = TRY(in.state<engine::Pipelines>("p"));
  // The calling window goes along so that the change notice can name it.
  auto item = TRY(service::pipeline_from_machine({&in.app(), in.window()}, *p, target));
  return Json(service::list_item_json(item));
}

Answer pipelines_watched_apps(Invocation& in) {
  auto p = TRY(in.state<engine::Pipelines>("p"));
  auto apps = TRY(service::watched_apps(*p));
  return Json(service::watched_apps_json(apps));
}

Answer pipelines_running_apps(Invocation& in) {
  auto p = TRY(in.state<engine::Pipelines>("p"));
  // The sampler is asked for a fresh sample first.
  engine::SnapshotRef snapshot =
      p->host ? service::await_fresh_snapshot(*p->host, core::system_clock()) : nullptr;
  return Json(service::running_app_names(snapshot.get()));
}

Answer pipelines_suggestions(Invocation& in) {
  // A missing history is reported before missing connections, and both before a bad "app"
  // argument.
  auto p = TRY(in.state<engine::Pipelines>("p"));
  auto history = TRY(in.state<monitor::History>("history"));
  auto connections = TRY(in.state<connections::Connections>("connections"));
  auto app = TRY(in.arg<std::string>("app"));
  service::SuggestionSources sources;
  // Both callbacks hold references to this function's locals, so sources must not be kept beyond
  // the call below.
  sources.busy_bucket_starts = [&history](const std::string& name, std::int64_t since,
                                          std::int64_t min_cpu) {
    return monitor::busy_bucket_starts(*history, name, since, min_cpu);
  };
  sources.new_country = [&connections](const std::string& name) {
    return connections::new_country_of(*connections, name);
  };
  auto suggestions = TRY(
      service::machine_suggestions(*p, service::busy_count_cache(), sources, app, core::now_ms()));
  return Json(service::suggestions_json(suggestions));
}

Answer pipelines_set_suggestions(Invocation& in) {
  auto p = TRY(in.state<engine::Pipelines>("p"));
  auto on = TRY(in.arg<bool>("on"));
  // A failed write refuses the call; the new value is answered once it is stored.
  TRY(service::set_suggestions(*p, on, core::now_ms()));
  return on;
}

Answer pipelines_suggestions_on(Invocation& in) {
  auto p = TRY(in.state<engine::Pipelines>("p"));
  return service::suggestions_on(*p);
}

}  // namespace talvick::app
