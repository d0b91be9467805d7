#include "app/net_helper_commands.h"

#include <fmt/format.h>
#include <unistd.h>

namespace talvick::app {

core::Json net_helper_status_json(bool available, connections::HelperServiceState state,
                                  const HelperQuery& query) {
  std::string_view word = connections::helper_state_word(state);
  // A running service that refuses this user is the one case the window tells apart.
  if (state == connections::HelperServiceState::Running && query) {
    auto reply = query();
    if (!reply && reply.error().kind == connections::HelperErrorKind::NotAllowed)
      word = "notAllowed";
  }
  return core::Json{{"applicable", true}, {"available", available}, {"state", word}};
}

Answer net_helper_status(Invocation&) {
  return net_helper_status_json(connections::find_helper_program().has_value(),
                                connections::helper_service_state(), [] {
                                  return connections::helper_query();
                                });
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
