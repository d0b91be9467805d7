// The native-messaging host: Chrome starts the program with the extension's origin as its first
// argument; the program then relays between Chrome's standard input and output and the running
// application's "tabs" channel, reconnecting every 3 s while the application is not there, and
// ends when Chrome closes its standard input.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace talvick::browser {

struct HostTimes {
  std::chrono::milliseconds reconnect_every{3'000};
};

// Messages from Chrome waiting for the application; more are dropped.
inline constexpr std::size_t kHostQueueSize = 256;

// The process exit code: 0 when Chrome closed standard input between frames, 1 for a refused
// origin, an oversize frame, input that ends inside a frame or a read error (with a line on
// standard error).
[[nodiscard]] int browser_host_main(std::string_view origin, std::string_view version,
                                    HostTimes times = {});

// The process that started this one, passing over shells that ran the program for it.
[[nodiscard]] std::uint32_t find_browser_pid();

}  // namespace talvick::browser
