// The computer's own network host name, as the operating system reports it.
#pragma once

#include <optional>
#include <string>

namespace talvick::platform {

// The host name (gethostname on Linux); none when it can't be read or isn't valid UTF-8.
[[nodiscard]] std::optional<std::string> computer_host_name();

}  // namespace talvick::platform
