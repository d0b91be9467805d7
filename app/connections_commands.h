// The user-interface commands of the connection list: the reverse-DNS switch and the geo data's
// attribution.
#pragma once

#include "app/dispatch.h"

namespace talvick::app {

// {"enabled"}: saves "reverseDns" in settings.json, then turns the server-name look-ups on or
// off; a failed save changes nothing and answers its text.
[[nodiscard]] Answer connections_set_reverse_dns(Invocation& in);

// Opens the geo data provider's home page in the browser; null, or the opener's error text.
[[nodiscard]] Answer connections_open_attribution(Invocation& in);

}  // namespace talvick::app
