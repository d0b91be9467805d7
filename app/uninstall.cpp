#include "app/uninstall.h"

#include <fmt/format.h>
#include <unistd.h>

#include "app/login_item.h"
#include "core/diag.h"
#include "platform/native_messaging.h"

namespace talvick::app {

namespace {

constexpr std::string_view kDiag = "uninstall: ";

}  // namespace

int uninstall_cleanup(connections::NetHelper& helper) {
  bool step_failed = false;

  // 1. The sandbox keeps no per-user profile on this system: nothing to delete.

  // 2. The browser's native-messaging registration.
  if (auto locations = platform::chrome_host_locations()) {
    if (auto removed = platform::unregister_chrome_host(*locations); !removed) {
      core::diag(kDiag, removed.error().message);
      step_failed = true;
    }
  }

  // 3. The login item.
  if (auto removed = remove_login_item(); !removed) {
    core::diag(kDiag, removed.error().message);
    step_failed = true;
  }

  // 4. This user's permission in the network helper, when its service is installed (which
  // asks for an administrator's consent).
  bool helper_failed = false;
  if (helper.state() != connections::HelperServiceState::NotInstalled) {
    if (auto ran = helper.run_elevated(fmt::format("uninstall --user {}", ::getuid())); !ran) {
      core::diag(kDiag, "network helper: " + ran.error().message);
      helper_failed = true;
    }
  }

  if (helper_failed) return kUninstallHelperFailed;
  return step_failed ? kUninstallStepFailed : kUninstallDone;
}

int uninstall_cleanup() {
  auto helper = connections::system_net_helper();
  return uninstall_cleanup(*helper);
}

}  // namespace talvick::app
