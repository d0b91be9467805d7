// The cloud chat's send of a prepared request.
#pragma once

#include "app/dispatch.h"

namespace talvick::app {

[[nodiscard]] core::asio::awaitable<Answer> cloud_send(Invocation& in);

}  // namespace talvick::app
