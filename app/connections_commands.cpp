/*
 * Saves and applies the reverse-DNS switch, and opens the geo data provider's page.
 */
#include "app/connections_commands.h"

#include "ai/ai.h"
#include "connections/connections.h"
#include "core/endpoints.h"
#include "shell/app.h"

namespace talvick::app {

Answer connections_set_reverse_dns(Invocation& in) {
  auto enabled = TRY(in.arg<bool>("enabled"));
  auto ai = TRY(in.state<ai::Ai>("ai"));
  auto connections = TRY(in.state<connections::Connections>("connections"));
  // Saved first: a failed save returns here, before the running look-ups are touched, so the two
  // don't drift apart.
  TRY(ai::update_ai_settings(*ai, [&](ai::AiSettings& s) { s.reverse_dns = enabled; }));
  connections->reverse_dns->set_enabled(enabled);
  return core::Json(nullptr);
}

Answer connections_open_attribution(Invocation& in) {
  TRY(in.app().open_url(core::endpoints()->dbip_web));
  return core::Json(nullptr);
}

}  // namespace talvick::app
