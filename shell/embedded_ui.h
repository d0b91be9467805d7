// The program's built web UI, embedded at build time (link talvick_ui_assets).
#pragma once

#include "shell/assets.h"

namespace talvick::shell {

[[nodiscard]] const AssetTable& ui_assets();

}  // namespace talvick::shell
