// The system resolver's name for an address (reverse DNS).
#pragma once

#include <optional>
#include <string>

#include "platform/sockets.h"

namespace talvick::platform {

// The host name the system resolver gives for `address`, as it gives it (unchecked); nothing
// when it finds no name or the lookup fails. Blocks for as long as the resolver takes.
[[nodiscard]] std::optional<std::string> reverse_lookup(const IpAddress& address);

}  // namespace talvick::platform
