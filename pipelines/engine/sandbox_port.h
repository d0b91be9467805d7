// The sandbox port: a custom code step's run and its result, and the service that runs it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/result.h"
#include "pipelines/engine/port_basics.h"
#include "pipelines/registry/step.h"

namespace talvick::pipelines::engine {

// A custom code step's run in the sandbox.
struct SandboxRun {
  registry::RunInfo run;
  std::string node_id;
  std::string code;
  Json input;
  Json settings;
};
struct SandboxResult {
  Json output;
  std::vector<std::string> logs;
};

using SandboxService = std::function<core::Result<SandboxResult>(SandboxRun)>;

}  // namespace talvick::pipelines::engine
