// The pipelines command that makes the missing folder a folder watcher is set to watch, so that
// a template written for a usual home works on a home without that folder.
#pragma once

#include "app/dispatch.h"

namespace talvick::app {

[[nodiscard]] Answer pipelines_make_folder(Invocation& in);

}  // namespace talvick::app
