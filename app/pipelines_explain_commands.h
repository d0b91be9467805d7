// The local AI's explanation of the last site discovery.
#pragma once

#include "app/dispatch.h"

namespace talvick::app {

[[nodiscard]] core::asio::awaitable<Answer> pipelines_explain_discovery(Invocation& in);

}  // namespace talvick::app
