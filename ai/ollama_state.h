// The records of the Ai state that follow Ollama: the latest launch state and what Ollama holds
// in memory.
#pragma once

#include <string>
#include <vector>

#include "ai/ollama_client.h"
#include "core/json.h"

namespace talvick::ai {

// Where starting Ollama stands.
struct LaunchState {
  enum class Kind { Idle, Disabled, Offline, Remote, NotInstalled, Starting, Started, Failed };
  Kind kind = Kind::Idle;
  std::string path;     // Starting, Started
  std::string message;  // Failed
  friend bool operator==(const LaunchState&, const LaunchState&) = default;
};

// {"state": …} with "path" or "message" for the three states that carry one.
[[nodiscard]] core::OrderedJson launch_state_to_json(const LaunchState& state);

// What the program last learned about the models Ollama holds in memory.
struct OllamaUsage {
  std::vector<LoadedModel> models;
  bool reachable = false;
  bool unified_memory = false;
  bool offline = false;
  bool busy = false;
};

// The loaded models as the status and the snapshot write them.
[[nodiscard]] core::OrderedJson loaded_models_json(const std::vector<LoadedModel>& models);
// {"reachable","models","unifiedMemory","offline","busy"}.
[[nodiscard]] core::OrderedJson ollama_usage_json(const OllamaUsage& usage);

}  // namespace talvick::ai
