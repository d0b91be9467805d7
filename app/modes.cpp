/*
 * Turns the first argument after the program path into a run mode, falling back to the windowed
 * application for whatever it doesn't recognise.
 */
#include "app/modes.h"

namespace talvick::app {

Mode choose_mode(std::span<const std::string_view> args) {
  if (args.size() < 2) return {};
  std::string_view first = args[1];
  if (first == "--mcp") return {ModeKind::McpBridge, {}};
  if (first == "--uninstall-cleanup") return {ModeKind::UninstallCleanup, {}};
  if (first.starts_with("chrome-extension://")) return {ModeKind::BrowserHost, std::string(first)};
  return {};
}

}  // namespace talvick::app
