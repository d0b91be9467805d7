#include "app/net_helper_commands.h"

#include <fmt/format.h>
#include <unistd.h>

namespace talvick::app {

core::Json net_helper_status_json(bool available, connections::HelperServiceState state) {
  return core::Json{{"applicable", true},
                    {"available", available},
                    {"state", connections::helper_state_word(state)}};
}

Answer net_helper_status(Invocation&) {
  return net_helper_status_json(connections::find_helper_program().has_value(),
                                connections::helper_service_state());
}

Answer install_net_helper(Invocation&) {
  // The service lets in the users on its allowed list; this one is added by its user id.
  TRY(connections::run_helper_elevated(fmt::format("install --user {}", ::getuid())));
  return nullptr;
}

Answer uninstall_net_helper(Invocation&) {
  TRY(connections::run_helper_elevated("uninstall"));
  return nullptr;
}

}  // namespace talvick::app
