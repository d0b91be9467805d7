// The local-AI port: a step's request to the local model, the queue's step function, and what
// the local-AI queue answers about a run.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/json.h"
#include "core/result.h"
#include "pipelines/engine/port_basics.h"

namespace talvick::pipelines::engine {

// A local-AI request of a step; the local-AI queue labels and orders it by the step the calling
// thread runs.
struct LocalAiRequest {
  std::optional<std::uint64_t> max_tokens;  // the answer's token limit
  std::string system;
  std::string user;
  Json format;  // the answer's format; null for none
  friend bool operator==(const LocalAiRequest&, const LocalAiRequest&) = default;
};
// The answer as a JSON value, or the failure text.
using LocalAiResult = core::Result<Json>;

// Whether a run may go on, as the local-AI queue knows it.
enum class RunAnswer { GoOn, Cancelled, Expired };
enum class RunOver { No, Yes };

// The local-AI queue's step function. It runs on the step's own thread (it reads what that
// thread's step is) and waits there for the queue and the model.
using LocalAiStepFunction = std::function<LocalAiResult(const LocalAiRequest&)>;

class AiQueueService {
 public:
  virtual ~AiQueueService() = default;
  [[nodiscard]] virtual RunAnswer run_wanted(const std::string& run_id) = 0;
  virtual void withdraw(const std::string& run_id, RunOver over) = 0;
};

}  // namespace talvick::pipelines::engine
