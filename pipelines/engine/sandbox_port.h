// The sandbox port: a custom code step's run and its result, and the service that runs it.
#pragma once

#include <functional>
#include <map>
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
  // "readFiles" (yes/no), "timeLimit" (ms), "memoryMb", "fuel".
  Json settings;
  // The files this run may read: handle → path.
  std::map<std::string, std::string> file_handles;
};
struct SandboxResult {
  Json output;
  std::vector<std::string> logs;
};

// A run that ended with a failure fails with its message (ErrorKind::Other); a sandbox that
// couldn't run it at all fails with ErrorKind::Unavailable.
using SandboxService = std::function<core::Result<SandboxResult>(SandboxRun)>;

}  // namespace talvick::pipelines::engine
