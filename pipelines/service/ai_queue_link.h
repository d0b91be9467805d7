// The pipelines' side of the local-AI work queue: the stored order of its runs (read once at
// start, and a writer that keeps the newest order), the engine's questions about a run
// (cancelled? expired? stepping out?) and the local-AI requests of steps.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ai/ai.h"
#include "ai/step_requests.h"
#include "pipelines/engine/host.h"
#include "pipelines/engine/pipelines_state.h"
#include "pipelines/engine/run_data.h"
#include "pipelines/store/store.h"

namespace talvick::pipelines::service {

// The writer of the Work Queue's order: one thread of its own that writes only the newest order
// it was handed, each in one transaction. It ends once the writer is dropped and nothing waits.
class QueueOrderWriter {
 public:
  // None when the thread cannot start.
  [[nodiscard]] static std::shared_ptr<QueueOrderWriter> start(
      std::shared_ptr<store::SharedStore> store);
  ~QueueOrderWriter();
  QueueOrderWriter(const QueueOrderWriter&) = delete;
  QueueOrderWriter& operator=(const QueueOrderWriter&) = delete;

  // Hands an order over without waiting (an older order not yet written is dropped).
  void send(std::vector<std::string> order);
  // How many orders were written so far, and a wait until nothing is pending (for tests).
  [[nodiscard]] std::uint64_t writes() const;
  [[nodiscard]] bool writing() const;
  void wait_idle() const;

  struct Channel {
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::optional<std::vector<std::string>> newest;
    bool busy = false;
    bool closed = false;
    std::uint64_t writes = 0;
  };

 private:
  explicit QueueOrderWriter(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
  std::shared_ptr<Channel> channel_;
};

// The engine's view of the queue: a run's decision and its release.
class QueueForEngine final : public engine::AiQueueService {
 public:
  explicit QueueForEngine(std::shared_ptr<ai::AiQueue> queue) : queue_(std::move(queue)) {}
  engine::RunAnswer run_wanted(const std::string& run_id) override;
  void withdraw(const std::string& run_id, engine::RunOver over) override;

 private:
  std::shared_ptr<ai::AiQueue> queue_;
};

// What the queue is told about a step, from the engine's record of the thread's step.
[[nodiscard]] ai::AiStepContext step_context(const engine::CurrentStep& step);

// The engine's local-AI hook: reads the calling thread's step and held turn and waits there for
// the answer.
[[nodiscard]] engine::LocalAiStepFunction ai_step_function(
    std::shared_ptr<ai::AiStepServices> services);

// At the pipelines' start: reads the stored order into the queue ("pipelines: can't read the
// Work Queue's order: {error}" on standard error when it can't), installs the order writer, the
// engine's queue questions and its local-AI hook. The writer is returned for tests.
std::shared_ptr<QueueOrderWriter> connect_pipelines_to_ai(
    engine::Pipelines& pipelines, std::shared_ptr<ai::AiStepServices> services);

}  // namespace talvick::pipelines::service
