// What a step hands back to whoever ran it, and the run identity that goes with every step: the
// records shared by the confirm-or-practice gate, the node modules and the engine.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "core/json.h"
#include "core/result.h"

namespace talvick::pipelines::registry {

// A step's failure: a plain sentence, and whether trying again may help (set when the service
// gave no answer, 408, 429 or a 5xx status).
struct StepError {
  core::ErrorKind kind = core::ErrorKind::Other;
  std::string message;
  bool retryable = false;
  friend bool operator==(const StepError&, const StepError&) = default;
};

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
};

// Set for every run that "Test this node" makes: sending steps only describe what they would do,
// and a failing step is tried once.
enum class DryRun { No, Yes };

}  // namespace talvick::pipelines::registry
