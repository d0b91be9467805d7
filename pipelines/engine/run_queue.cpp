#include "pipelines/engine/run_queue.h"

#include <deque>
#include <exception>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "core/diag.h"
#include "core/random.h"
#include "core/thread.h"
#include "pipelines/engine/run_data.h"
#include "pipelines/registry/registry.h"

namespace talvick::pipelines::engine {

using core::Json;
using store::Parked;
using store::RunRecord;
using store::Workflow;

std::string new_random_id() { return core::random_hex(16); }

RunThreadLauncher detached_thread_launcher() {
  return [](std::string name, std::function<void()> body, std::size_t stack) -> core::Status {
    try {
      core::spawn_thread(std::move(name), std::move(body), stack).detach();
      return {};
    } catch (const std::exception& e) {
      return core::fail(core::ErrorKind::Other, e.what());
    }
  };
}

Parked new_run_state(const registry::Registry& registry, Workflow workflow,
                     std::string trigger_node_id, std::string run_id, std::uint64_t started_at) {
  Parked state;
  bool is_private = false;
  if (const store::Node* trigger = find_node(workflow, trigger_node_id)) {
    const registry::NodeType* type = registry::find_type(registry, trigger->type_id);
    const Json& config = trigger->config;
    auto it = config.is_object() ? config.find("privateText") : config.end();
    if (config.is_object() && it != config.end() && it->is_boolean()) {
      is_private = it->get<bool>();
    } else {
      is_private = type && type->private_by_default;
    }
  }

  std::set<std::string> visited{trigger_node_id};
  std::deque<std::string> queue{trigger_node_id};
  while (!queue.empty()) {
    std::string id = std::move(queue.front());
    queue.pop_front();
    for (const store::Node* next : downstream_nodes(workflow, id))
      if (visited.insert(next->id).second) queue.push_back(next->id);
  }
  for (const auto& edge : workflow.edges) {
    if (!visited.contains(edge.from_node) || !visited.contains(edge.to_node)) continue;
    if (!find_node(workflow, edge.from_node) || !find_node(workflow, edge.to_node)) continue;
    ++state.waiting_on[edge.to_node];
  }

  state.run.id = std::move(run_id);
  state.run.workflow_id = workflow.id;
  state.run.trigger_node_id = trigger_node_id;
  state.run.started_at = started_at;
  state.run.status = store::RunStatus::Running;
  state.is_private = is_private;
  state.ready.push_back(std::move(trigger_node_id));
  state.workflow = std::move(workflow);
  return state;
}

RunDriver::RunDriver(RunDriverParts parts) : parts_(std::move(parts)) {
  if (!parts_.queue) parts_.queue = std::make_shared<RunQueue>();
  if (!parts_.secrets) parts_.secrets = std::make_shared<RunSecrets>();
  if (!parts_.launch) parts_.launch = detached_thread_launcher();
  if (!parts_.clock) parts_.clock = &core::system_clock();
}

const registry::Registry& RunDriver::catalog() const {
  return parts_.registry ? *parts_.registry : registry::node_registry();
}

RunContext RunDriver::context(store::RunStore& store) {
  return RunContext{catalog(), *parts_.host, store, *parts_.clock, parts_.secrets.get()};
}

bool RunDriver::launch(std::function<void()> body, core::Status& failure) {
  {
    std::lock_guard guard(mutex_);
    ++active_;
  }
  auto self = shared_from_this();
  failure = parts_.launch(
      "pipelines-run",
      [self, body = std::move(body)] {
        body();
        {
          std::lock_guard guard(self->mutex_);
          --self->active_;
        }
        self->idle_.notify_all();
      },
      parts_.stack_bytes);
  if (failure) return true;
  {
    std::lock_guard guard(mutex_);
    --active_;
  }
  idle_.notify_all();
  return false;
}

void RunDriver::start_run(Workflow workflow, std::string trigger_node_id, Json item) {
  const auto ticket = parts_.queue->take_ticket(workflow.id);
  if (ticket.ahead > 0 && parts_.console) {
    std::string text = ticket.ahead == 1
                           ? std::string("A run starts when the one before it finishes")
                           : fmt::format("A run starts when the {} before it finish", ticket.ahead);
    push_console_line(*parts_.console, workflow.id, ConsoleLevel::Wait, trigger_node_id,
                      std::nullopt, std::move(text),
                      static_cast<std::uint64_t>(std::max<core::Millis>(parts_.clock->now_ms(), 0)));
  }
  // The turn lives in a shared cell so that a thread that never runs still gives it back.
  auto turn = std::make_shared<std::optional<RunTurn>>(
      std::in_place, workflow.id, parts_.queue, ticket.number);
  core::Status failure;
  launch(
      [this, turn, workflow = std::move(workflow), trigger_node_id = std::move(trigger_node_id),
       item = std::move(item)]() mutable {
        RunTurn mine = std::move(**turn);
        turn->reset();
        run_pipeline(std::move(mine), std::move(workflow), std::move(trigger_node_id),
                     std::move(item));
      },
      failure);
  if (!failure) {
    core::diag("pipelines: ", fmt::format("can't start a run: {}", failure.error().message));
    turn->reset();
  }
}

void RunDriver::run_pipeline(RunTurn turn, Workflow workflow, std::string trigger_node_id,
                             Json item) {
  turn.wait();
  TurnGuard guard(*parts_.run_store, std::move(turn));
  RunContext ctx = context(guard);
  const auto started = static_cast<std::uint64_t>(std::max<core::Millis>(ctx.clock.now_ms(), 0));
  Parked state = new_run_state(catalog(), std::move(workflow), std::move(trigger_node_id),
                               new_random_id(), started);
  guard.record_run(state.run);
  RunRecord run = execute_run(ctx, std::move(state), item, Resume::No);
  finish(run);
  guard.release();
}

core::Status RunDriver::resume_parked_run(Parked parked, Resume resume) {
  core::Status failure;
  launch(
      [this, parked = std::move(parked), resume]() mutable {
        RunContext ctx = context(*parts_.run_store);
        RunRecord run = execute_run(ctx, std::move(parked), Json(), resume);
        finish(run);
      },
      failure);
  return failure;
}

void RunDriver::finish(const RunRecord& run) {
  if (!parts_.loop_guard) return;
  const auto now = static_cast<std::uint64_t>(std::max<core::Millis>(parts_.clock->now_ms(), 0));
  remember_step_writes(*parts_.loop_guard, catalog().types, run, now);
}

RunStarter RunDriver::starter() {
  std::weak_ptr<RunDriver> weak = weak_from_this();
  return [weak](Workflow workflow, std::string trigger_node_id, Json item) {
    if (auto driver = weak.lock())
      driver->start_run(std::move(workflow), std::move(trigger_node_id), std::move(item));
  };
}

void RunDriver::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [&] { return active_ == 0; });
}

std::size_t RunDriver::active_runs() const {
  std::lock_guard guard(mutex_);
  return active_;
}

}  // namespace talvick::pipelines::engine
