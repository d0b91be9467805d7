// "Explain this connection": prepare shows the exact messages the local model will get, send
// asks it through the local-AI queue, discard drops a cancelled preview.
#pragma once

#include "app/dispatch.h"

namespace talvick::app {

// {"appId", "ip"} → {"id", "messages"}.
[[nodiscard]] Answer connections_explain_prepare(Invocation& in);
// {"id"} → {"who", "why", "verdict", "note", "model"}.
[[nodiscard]] core::asio::awaitable<Answer> connections_explain_send(Invocation& in);
// {"id"} → null.
[[nodiscard]] Answer connections_explain_discard(Invocation& in);

}  // namespace talvick::app
