#include "app/hardware_info.h"

#include <system_error>

#include "core/thread.h"
#include "monitor/hardware.h"

namespace talvick::app {

Answer hardware_info(Invocation&) {
  // A copy of the kept record, never the record itself.
  const monitor::HardwareInfo copy = monitor::hardware_info_cached();
  return core::Json(monitor::hardware_to_json(copy));
}

bool start_hardware_probe() {
  try {
    core::spawn_thread("hardware-probe", [] { (void)monitor::hardware_info_cached(); }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace talvick::app
