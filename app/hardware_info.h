// The hardware_info command: the hardware record (monitor/hardware.h) for the page.
#pragma once

#include "app/dispatch.h"

namespace talvick::app {

// Task: the first call may wait for the one probe of the process; later calls answer at once.
[[nodiscard]] Answer hardware_info(Invocation& in);

// Starts the probe on the thread "hardware-probe" (setup's step); false when the thread could
// not be started, which leaves the probe to the first reader.
bool start_hardware_probe();

}  // namespace talvick::app
