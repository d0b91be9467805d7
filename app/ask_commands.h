// The Ask chat on the local model: one answer per `ai_chat`, streamed to the windows as
// "ai_chat" events keyed by the answer's id, within one local-AI queue turn ("Ask").
#pragma once

#include "app/dispatch.h"
#include "core/asio.h"

namespace talvick::app {

[[nodiscard]] core::asio::awaitable<Answer> ai_chat(Invocation& in);

}  // namespace talvick::app
