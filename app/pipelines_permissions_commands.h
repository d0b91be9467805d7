// The pipelines command that lists what a pipeline may do, for the user to accept.
#pragma once

#include "app/dispatch.h"

namespace talvick::app {

[[nodiscard]] Answer pipelines_permissions(Invocation& in);

}  // namespace talvick::app
