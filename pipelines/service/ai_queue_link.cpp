/*
 * Joins the local-AI work queue to the pipelines in both directions. At start the stored order
 * goes into the queue together with a callback that passes later orders to a writer thread through
 * a one-place channel. The host gets an object that answers whether a run should go on, and a hook
 * that turns a step's local-AI request into a queued one.
 */
#include "pipelines/service/ai_queue_link.h"

#include <system_error>
#include <thread>
#include <utility>

#include "core/diag.h"
#include "pipelines/engine/run_data.h"
#include "pipelines/service/testing.h"
#include "pipelines/store/run_store.h"

namespace talvick::pipelines::service {

namespace {

// Body of the writer thread. The channel's mutex is not held while the store is locked and
// written, so send doesn't have to wait for the database.
void write_orders(const std::shared_ptr<QueueOrderWriter::Channel>& channel,
                  const std::shared_ptr<store::SharedStore>& shared) {
  for (;;) {
    std::vector<std::string> order;
    {
      std::unique_lock lock(channel->mutex);
      channel->changed.wait(lock, [&] { return channel->newest || channel->closed; });
      if (!channel->newest) return;  // closed and nothing left
      order = std::move(*channel->newest);
      channel->newest.reset();
      // Set under the same lock that empties newest; otherwise wait_idle could look between the
      // two and take an order in progress for an idle writer.
      channel->busy = true;
    }
    if (auto locked = store::try_lock_open_store(*shared)) {
      auto written = store::write_ai_queue_order(*locked->get().db, order);
      if (!written) {
        core::diag("pipelines: ", "can't keep the Work Queue's order: " + written.error().message);
      }
    }
    {
      std::lock_guard lock(channel->mutex);
      // Reached also when the store could not be locked or the write failed, so wait_idle returns
      // in those cases too.
      channel->busy = false;
      ++channel->writes;
    }
    channel->changed.notify_all();
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The order writer

std::shared_ptr<QueueOrderWriter> QueueOrderWriter::start(
    std::shared_ptr<store::SharedStore> store) {
  auto channel = std::make_shared<Channel>();
  try {
    // The thread owns its own references to the channel and the store, so both stay valid if it
    // outlives the writer object.
    std::thread([channel, store = std::move(store)] { write_orders(channel, store); }).detach();
  } catch (const std::system_error&) {
    return nullptr;
  }
  return std::shared_ptr<QueueOrderWriter>(new QueueOrderWriter(std::move(channel)));
}

// Doesn't wait for the thread: an order handed over just before is still picked up, because the
// loop looks at newest before it ends.
QueueOrderWriter::~QueueOrderWriter() {
  {
    std::lock_guard lock(channel_->mutex);
    channel_->closed = true;
  }
  channel_->changed.notify_all();
}

void QueueOrderWriter::send(std::vector<std::string> order) {
  {
    std::lock_guard lock(channel_->mutex);
    channel_->newest = std::move(order);
  }
  channel_->changed.notify_all();
}

std::uint64_t QueueOrderWriter::writes() const {
  std::lock_guard lock(channel_->mutex);
  return channel_->writes;
}

bool QueueOrderWriter::writing() const {
  std::lock_guard lock(channel_->mutex);
  return channel_->busy;
}

void QueueOrderWriter::wait_idle() const {
  std::unique_lock lock(channel_->mutex);
  channel_->changed.wait(lock, [&] { return !channel_->newest && !channel_->busy; });
}

// ---------------------------------------------------------------------------------------------
// The engine's questions

engine::RunAnswer QueueForEngine::run_wanted(const std::string& run_id) {
  switch (queue_->run_decision(run_id)) {
    case static_cast<std::uint8_t>(ai::RunDecision::Cancelled):
      return engine::RunAnswer::Cancelled;
    case static_cast<std::uint8_t>(ai::RunDecision::Expired):
      return engine::RunAnswer::Expired;
    // Other decision values mean nothing stands against the run.
    default:
      return engine::RunAnswer::GoOn;
  }
}

void QueueForEngine::withdraw(const std::string& run_id, engine::RunOver over) {
  queue_->release_run(run_id, over == engine::RunOver::Yes);
}

// ---------------------------------------------------------------------------------------------
// Step requests

ai::AiStepContext step_context(const engine::CurrentStep& step) {
  return ai::AiStepContext{step.run_id,           step.workflow_id,  step.workflow_name,
                           step.trigger_type_name, step.step_name,    step.steps_ahead,
                           step.run_started_at,    step.step_started_at};
}

engine::LocalAiStepFunction ai_step_function(std::shared_ptr<ai::AiStepServices> services) {
  return [services = std::move(services)](const engine::LocalAiRequest& request) {
    ai::StepRequestKind kind;
    // Read at the call and not when the hook is made, because the step and the held turn belong to
    // the thread that asks. Without a current step, kind.step stays unset.
    if (auto step = engine::current_step()) kind.step = step_context(*step);
    kind.current_turn = held_ai_ticket();
    return ai::spawn_ai_step_request(
        services, std::move(kind),
        ai::LocalAiPrompt{request.max_tokens, request.system, request.user, request.format});
  };
}

std::shared_ptr<QueueOrderWriter> connect_pipelines_to_ai(
    engine::Pipelines& pipelines, std::shared_ptr<ai::AiStepServices> services) {
  std::vector<std::string> saved;
  std::shared_ptr<QueueOrderWriter> writer;
  if (pipelines.store) {
    if (auto locked = store::try_lock_open_store(*pipelines.store)) {
      auto read = store::read_ai_queue_order(*locked->get().db);
      if (read) {
        saved = std::move(*read);
      } else {
        core::diag("pipelines: ", "can't read the Work Queue's order: " + read.error().message);
      }
    }
    writer = QueueOrderWriter::start(pipelines.store);
  }
  ai::AiQueue::SaveCallback save;
  if (writer) {
    // The callback shares ownership of the writer, so the writer's thread runs on at least until
    // the queue lets go of the callback.
    save = [writer](const std::vector<std::string>& order) { writer->send(order); };
  }
  // Without a store this installs an empty order and an empty callback, and the queue works
  // without keeping its order.
  services->queue->install_order(std::move(saved), std::move(save));
  if (pipelines.host) {
    pipelines.host->set_ai_queue(std::make_shared<QueueForEngine>(services->queue));
    pipelines.host->set_local_ai(ai_step_function(services));
  }
  return writer;
}

}  // namespace talvick::pipelines::service
