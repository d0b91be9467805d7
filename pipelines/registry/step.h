// What a step hands back to whoever ran it, and the run identity that goes with every step: the
// records shared by the confirm-or-practice gate, the node modules and the engine.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace talvick::pipelines::registry {

// A step's failure: a plain sentence, and whether trying again may help (set when the service
// gave no answer, 408, 429 or a 5xx status).
struct StepError {
  core::ErrorKind kind = core::ErrorKind::Other;
  std::string message;
  bool retryable = false;
  // Set when the service asked to wait this many milliseconds before the next try (a duration,
  // not a moment); the engine decides whether to wait it out.
  std::optional<std::uint64_t> wait_ms;
  // Set by the calling service when the request went out before the failure (a send or call that
  // timed out waiting for its answer): it may have arrived, so the engine never tries it again.
  bool may_have_arrived = false;
  friend bool operator==(const StepError&, const StepError&) = default;
};

// A failure that trying again won't mend.
[[nodiscard]] inline StepError not_retryable(std::string message) {
  return StepError{core::ErrorKind::Other, std::move(message), false};
}

// The step succeeded with this output, sent out of `port` when the step chose one.
struct StepOutput {
  core::Json value;
  std::optional<std::string> port;
  friend bool operator==(const StepOutput&, const StepOutput&) = default;
};
struct StepFailed {
  StepError error;
  friend bool operator==(const StepFailed&, const StepFailed&) = default;
};
// The user said no: the step ends "rejected" with this text as its error.
struct StepRejected {
  std::string text;
  friend bool operator==(const StepRejected&, const StepRejected&) = default;
};
// Nobody decided in time: the step ends "expired" with this text as its error.
struct StepExpired {
  std::string text;
  friend bool operator==(const StepExpired&, const StepExpired&) = default;
};

using StepOutcome = std::variant<StepOutput, StepFailed, StepRejected, StepExpired>;

// Which run a step belongs to.
struct RunInfo {
  std::string run_id;
  std::string workflow_id;    // the pipeline's id
  std::string workflow_name;  // the pipeline's name
  std::string trigger_node_id;
};

// Set for every run that "Test this node" makes: sending steps only describe what they would do,
// and a failing step is tried once.
enum class DryRun { No, Yes };

// The engine host as the catalog sees it. The catalog sits below the engine, so a run function
// receives the host through this base; the engine's `PipelineHost` is its one implementation and
// node code reaches the host's operations through `engine::pipeline_host(context)`.
class StepHost {
 public:
  virtual ~StepHost() = default;
};

// What a node type's run function receives for one attempt, besides its settings and input. It
// borrows everything: the function keeps nothing of it beyond the call.
struct StepContext {
  std::optional<std::string> account;  // the account the step uses, as the engine chose it
  StepHost& host;
  std::string node_id;
  std::int64_t now_ms = 0;  // read from the run's clock at the start of this attempt
  const RunInfo& run;
  // The run's secret texts; run data is redacted against them, and a step may add to them.
  std::vector<std::string>& hidden;
  std::uint8_t marks = 0;  // restricted-data marks of the input, one bit per RestrictedMark
  DryRun testing = DryRun::No;
};

// A node type's run function: one attempt of the step.
using RunFunction = std::function<StepOutcome(const StepContext& context,
                                              const core::Json& settings,
                                              const core::Json& input)>;

}  // namespace talvick::pipelines::registry
