// The talvick program: installs the process-wide TLS configuration, then runs the mode that its
// first argument selects.
#include <string>
#include <string_view>
#include <vector>

#include "app/browser_host.h"
#include "app/modes.h"
#include "app/run.h"
#include "app/startup_probe.h"
#include "app/update_config.h"
#include "app/uninstall.h"
#include "core/diag.h"
#include "core/tls.h"
#include "mcp_server/bridge/bridge.h"
#include "shell/embedded_ui.h"

namespace talvick::app {
// Defined only in the end-to-end build (talvick-e2e), by the object that reads its test file into
// the in-process tables and answers the other arguments. The shipped program has no definition,
// so nothing can redirect it.
[[gnu::weak]] std::vector<std::string> load_test_setup(std::vector<std::string> args);
}  // namespace talvick::app

int main(int argc, char** argv) {
  using namespace talvick;
  app::startup_mark("exec");
  core::install_default_tls_config();
  app::startup_mark("tls");

  std::vector<std::string> given(argv + (argc > 0 ? 1 : 0), argv + argc);
  app::note_program_arguments(given);  // what a restart into an update passes on
  if (app::load_test_setup != nullptr) given = app::load_test_setup(std::move(given));
  std::vector<std::string_view> args;
  if (argc > 0) args.emplace_back(argv[0]);
  args.insert(args.end(), given.begin(), given.end());
  app::Mode mode = app::choose_mode(args);
  switch (mode.kind) {
    case app::ModeKind::McpBridge:
      return mcp_server::bridge::mcp_bridge_main();
    case app::ModeKind::UninstallCleanup:
      return app::uninstall_cleanup();
    case app::ModeKind::BrowserHost:
      app::browser_host_mode(mode.origin);
    case app::ModeKind::Application:
      break;
  }
  const shell::AssetTable& assets = shell::ui_assets();
  app::startup_mark("ui-assets");
  app::run(given, assets);
  return 0;
}
