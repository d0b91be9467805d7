#include "pipelines/engine/run_queue.h"

#include <chrono>
#include <deque>
#include <map>
#include <exception>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "core/diag.h"
#include "core/random.h"
#include "core/thread.h"
#include "platform/scheduling.h"
#include "pipelines/engine/run_data.h"
#include "pipelines/registry/registry.h"

namespace talvick::pipelines::engine {

using core::Json;
using store::Parked;
using store::RunRecord;
using store::Workflow;

std::string new_random_id() { return core::random_hex(16); }

namespace {

// What the pool knows of the thread it runs on: whether it is one of its threads (and its stack
// size), and whether the thread's body has nothing left to do but return. A body launched from
// such a finishing body (the next run of a pipeline, started by the release of the turn) is
// kept for the same thread to take up next, so no other thread has to be woken for it.
struct PoolThread {
  bool pooled = false;
  std::size_t stack = 0;
  bool finishing = false;
  std::function<void()> next;
};
thread_local PoolThread this_pool_thread;

// Says that the calling thread's run is over but for returning; nothing it does from here on
// may wait for another run.
void mark_run_thread_finishing() {
  if (this_pool_thread.pooled) this_pool_thread.finishing = true;
}

// Idle run threads, by stack size, each waiting for a body.
class RunThreadPool {
 public:
  core::Status launch(std::string name, std::function<void()> body, std::size_t stack) {
    PoolThread& here = this_pool_thread;
    if (here.finishing && !here.next && here.stack == stack) {
      here.next = std::move(body);
      return {};
    }
    {
      std::unique_lock lock(mutex_);
      Shelf& shelf = shelves_[stack];
      if (shelf.idle > 0) {
        // The body is counted to the idle thread that takes it (whichever that is). The shelf
        // outlives the pool's threads, so it can be woken after the lock is given back, and the
        // woken thread doesn't wait for it at once.
        --shelf.idle;
        shelf.work.push_back(std::move(body));
        lock.unlock();
        shelf.ready.notify_one();
        return {};
      }
    }
    std::string failure;
    if (!core::spawn_detached_thread(
            std::move(name),
            [this, stack, body = std::move(body)]() mutable { serve(std::move(body), stack); },
            stack, &failure)) {
      return core::fail(core::ErrorKind::Other, failure);
    }
    return {};
  }

 private:
  static constexpr auto kIdleLimit = std::chrono::seconds(60);

  struct Shelf {
    std::size_t idle = 0;
    std::deque<std::function<void()>> work;
    std::condition_variable ready;
  };

  void serve(std::function<void()> body, std::size_t stack) {
    // The thread is woken when a run's turn comes and waited for when it ends.
    platform::prefer_prompt_wakeups();
    PoolThread& here = this_pool_thread;
    here.pooled = true;
    here.stack = stack;
    for (;;) {
      try {
        body();
      } catch (...) {
        // A run's body catches what its steps throw; nothing else may end the pooled thread.
      }
      here.finishing = false;
      body = std::exchange(here.next, nullptr);
      if (body) continue;
      std::unique_lock lock(mutex_);
      Shelf& shelf = shelves_[stack];
      ++shelf.idle;
      if (!shelf.ready.wait_for(lock, kIdleLimit, [&] { return !shelf.work.empty(); })) {
        --shelf.idle;
        return;
      }
      body = std::move(shelf.work.front());
      shelf.work.pop_front();
    }
  }

  std::mutex mutex_;
  std::map<std::size_t, Shelf> shelves_;
};

}  // namespace

RunThreadLauncher detached_thread_launcher() {
  // Never destroyed: detached threads may still use it while the process exits.
  static auto* pool = new RunThreadPool();
  return [](std::string name, std::function<void()> body, std::size_t stack) -> core::Status {
    return pool->launch(std::move(name), std::move(body), stack);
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

void RunDriver::end_active() {
  {
    std::lock_guard guard(mutex_);
    --active_;
  }
  idle_.notify_all();
}

core::Status RunDriver::launch(std::function<void()> body) {
  auto self = shared_from_this();
  auto started = parts_.launch(
      "pipelines-run",
      [self, body = std::move(body)] {
        body();
        self->end_active();
      },
      parts_.stack_bytes);
  if (!started) end_active();
  return started;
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
  {
    std::lock_guard guard(mutex_);
    ++active_;
  }
  const std::string workflow_id = workflow.id;
  auto self = shared_from_this();
  parts_.queue->when_turn(
      workflow_id, ticket.number,
      [self, number = ticket.number, workflow = std::move(workflow),
       trigger_node_id = std::move(trigger_node_id), item = std::move(item)]() mutable {
        // The turn lives in a shared cell so that a thread that never runs still gives it back.
        auto turn = std::make_shared<std::optional<RunTurn>>(std::in_place, workflow.id,
                                                             self->parts_.queue, number);
        auto started = self->launch([self, turn, workflow = std::move(workflow),
                                     trigger_node_id = std::move(trigger_node_id),
                                     item = std::move(item)]() mutable {
          RunTurn mine = std::move(**turn);
          turn->reset();
          self->run_pipeline(std::move(mine), std::move(workflow), std::move(trigger_node_id),
                             std::move(item));
        });
        if (!started) {
          core::diag("pipelines: ", fmt::format("can't start a run: {}", started.error().message));
          turn->reset();
        }
      });
}

void RunDriver::run_pipeline(RunTurn turn, Workflow workflow, std::string trigger_node_id,
                             Json item) {
  TurnGuard guard(*parts_.run_store, std::move(turn));
  RunContext ctx = context(guard);
  const auto started = static_cast<std::uint64_t>(std::max<core::Millis>(ctx.clock.now_ms(), 0));
  Parked state = new_run_state(catalog(), std::move(workflow), std::move(trigger_node_id),
                               new_random_id(), started);
  guard.record_run(state.run);
  RunRecord run = execute_run(ctx, std::move(state), item, Resume::No);
  finish(run);
  // The pipeline's next run, which the release starts, can go on on this thread.
  mark_run_thread_finishing();
  guard.release();
}

core::Status RunDriver::resume_parked_run(Parked parked, Resume resume) {
  {
    std::lock_guard guard(mutex_);
    ++active_;
  }
  return launch([this, parked = std::move(parked), resume]() mutable {
    RunContext ctx = context(*parts_.run_store);
    RunRecord run = execute_run(ctx, std::move(parked), Json(), resume);
    finish(run);
  });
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
