// The windowless mode Chrome starts: the browser bridge's native-messaging host.
#pragma once

#include <string_view>

namespace talvick::app {

// Relays until Chrome closes standard input, then ends the process with the mode's exit code.
[[noreturn]] void browser_host_mode(std::string_view origin);

}  // namespace talvick::app
