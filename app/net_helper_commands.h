// The network helper's user-interface commands: whether the helper program ships beside Talvick
// and in which state its system service is, and installing or uninstalling that service with an
// administrator's consent.
#pragma once

#include "app/dispatch.h"
#include "connections/net_helper.h"

namespace talvick::app {

// {"applicable", "available", "state"}: per-app traffic on this system needs the helper, whether
// the program ships beside Talvick, and the service's state word.
[[nodiscard]] core::Json net_helper_status_json(bool available,
                                                connections::HelperServiceState state);

[[nodiscard]] Answer net_helper_status(Invocation& in);
// Task-mode rows: each waits for the administrator prompt and the helper (up to two minutes).
[[nodiscard]] Answer install_net_helper(Invocation& in);
[[nodiscard]] Answer uninstall_net_helper(Invocation& in);

}  // namespace talvick::app
