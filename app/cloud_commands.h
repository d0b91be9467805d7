// The Ask panel's cloud questions: preparing the chat with the machine summary or one of the
// fixed questions about a running program (kept until sent or discarded, answered as the preview
// the panel shows), discarding a prepared request, and sending it.
#pragma once

#include "app/dispatch.h"

namespace talvick::app {

[[nodiscard]] Answer cloud_prepare(Invocation& in);
[[nodiscard]] Answer cloud_check_questions(Invocation& in);
[[nodiscard]] Answer cloud_check_prepare(Invocation& in);
[[nodiscard]] Answer cloud_discard(Invocation& in);
[[nodiscard]] core::asio::awaitable<Answer> cloud_send(Invocation& in);

}  // namespace talvick::app
