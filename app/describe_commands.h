// The app description commands of the detail panel: `ai_describe` (from the cache, else the
// local model in its queue turn, with an optional web search) and `ai_unknown_keys`.
#pragma once

#include "app/dispatch.h"

namespace talvick::app {

[[nodiscard]] core::asio::awaitable<Answer> ai_describe(Invocation& in);
[[nodiscard]] Answer ai_unknown_keys(Invocation& in);

}  // namespace talvick::app
