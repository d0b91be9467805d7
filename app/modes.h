// How the process runs, chosen from its first command-line argument.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace talvick::app {

enum class ModeKind {
  McpBridge,         // "--mcp": the stdio bridge for AI apps
  UninstallCleanup,  // "--uninstall-cleanup"
  BrowserHost,       // "chrome-extension://…": the browser's native-messaging host
  Application,       // anything else, or nothing: the windowed application
};

struct Mode {
  ModeKind kind = ModeKind::Application;
  std::string origin;  // BrowserHost only: the whole first argument, the extension's origin

  friend bool operator==(const Mode&, const Mode&) = default;
};

// `args` is the command line as the system split it, program path first. Only argument 1
// counts, compared byte for byte and case-sensitively; later arguments never choose a mode.
[[nodiscard]] Mode choose_mode(std::span<const std::string_view> args);

}  // namespace talvick::app
