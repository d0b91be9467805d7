// The chat of a step request in the program: the chosen local model through the Ollama client.
#pragma once

#include <memory>

#include "ai/ai.h"
#include "ai/step_requests.h"

namespace talvick::ai {

// One chat with the model `choose_local_model` picks, at temperature 0.2, with the prompt's
// system and user messages, token limit and format. Fails with the local AI's display text, or
// "Talvick is shutting down" once the state is gone.
[[nodiscard]] core::asio::awaitable<core::Result<LocalAiReply>> local_ai_chat(
    std::weak_ptr<Ai> weak, LocalAiPrompt prompt);

}  // namespace talvick::ai
