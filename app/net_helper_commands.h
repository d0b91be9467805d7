// The network helper's user-interface commands: whether the helper program ships beside Talvick
// and in which state its system service is, and installing or uninstalling that service with an
// administrator's consent.
#pragma once

#include "app/dispatch.h"
#include <functional>

#include "connections/net_helper.h"
#include "connections/per_app_net.h"

namespace talvick::app {

using HelperQuery =
    std::function<std::expected<connections::CountersResponse, connections::HelperError>()>;

// {"applicable", "available", "state"}: per-app traffic on this system needs the helper, whether
// the program ships beside Talvick, and the service's state word; a running service that
// refuses this user (one `query`) is "notAllowed".
[[nodiscard]] core::Json net_helper_status_json(bool available,
                                                connections::HelperServiceState state,
                                                const HelperQuery& query = {});

[[nodiscard]] Answer net_helper_status(Invocation& in);
// Task-mode rows: each waits for the administrator prompt and the helper (up to two minutes).
[[nodiscard]] Answer install_net_helper(Invocation& in);
[[nodiscard]] Answer uninstall_net_helper(Invocation& in);

}  // namespace talvick::app
