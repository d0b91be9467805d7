/*
 * Connects custom code steps to a sandbox host built around the program found beside this one.
 */
#include "app/sandbox_step.h"

#include "core/paths.h"
#include "pipelines/engine/host.h"
#include "runner/host/sandbox_host.h"

namespace talvick::app {

bool connect_sandbox(pipelines::engine::Pipelines& pipelines) {
  if (!pipelines.host) return false;
  std::optional<std::filesystem::path> program;
  // With no known program folder `program` stays empty, and the host is made all the same.
  if (auto dir = core::program_dir()) program = runner::host::find_sandbox_program(*dir);
  auto host = std::make_shared<runner::host::SandboxHost>(std::move(program));
  return pipelines.host->set_sandbox(runner::host::sandbox_service(std::move(host)));
}

}  // namespace talvick::app
