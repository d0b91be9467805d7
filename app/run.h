// The windowed application from its start to the end of the process: the single-instance claim
// (handing a second start to the running copy), the first shared states, the application context
// (built on a thread of its own), the window shell with the program's handlers, and its event
// loop on the main thread.
#pragma once

#include <span>
#include <string>

#include "app/setup.h"
#include "app/states.h"
#include "core/runtime.h"
#include "shell/assets.h"
#include "shell/builder.h"

namespace talvick::app {

// The stack of the thread that builds the application context.
inline constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

// The shell's builder with the program's handlers: the setup hook (setup_app with `env`), the
// command handler (the dispatcher over `states` and `runtime`), the window-event, exit-request,
// exit and tray handlers, and the link opener. The references must live as long as the shell.
[[nodiscard]] shell::Builder application_builder(shell::Context context, States& states,
                                                 core::Runtime& runtime, SetupEnv& env);

// `args` are the program's arguments after its name; `assets` the embedded web UI. Returns only
// when this start was handed to the running copy or given up (the process then ends with 0);
// otherwise it ends the process itself with the event loop's exit code, or with 101 when the
// context, the shell or the setup hook fails.
void run(std::span<const std::string> args, const shell::AssetTable& assets);

}  // namespace talvick::app
