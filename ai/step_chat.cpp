/*
 * Runs one chat with the local model chosen for the shared AI state and returns that model's name
 * with its text. The weak state is locked first; a failed choice and a failed chat both come back
 * as display text.
 */
#include "ai/step_chat.h"

#include <string>
#include <vector>

#include "ai/ollama_client.h"

namespace talvick::ai {

core::asio::awaitable<core::Result<LocalAiReply>> local_ai_chat(std::weak_ptr<Ai> weak,
                                                                LocalAiPrompt prompt) {
  auto ai = weak.lock();
  if (!ai) co_return core::fail(std::string(kStepShuttingDown));
  auto model = co_await choose_local_model(*ai);
  if (!model) co_return core::fail(fmt_local_ai_error(model.error()));
  const OllamaEndpoint endpoint = ollama_endpoint(*ai);
  std::vector<ChatMessage> messages;
  if (!prompt.system.empty()) messages.push_back({"system", prompt.system});
  messages.push_back({"user", prompt.user});
  ChatRequest request;
  request.answer_limit = prompt.max_tokens;
  // The request only points at endpoint and messages, so both stay in this coroutine's frame while
  // the chat is awaited.
  request.endpoint = &endpoint;
  request.model = *model;
  request.messages = &messages;
  request.format = prompt.format;
  request.temperature = 0.2;
  auto answer = co_await ollama_chat(std::move(request));
  if (!answer) co_return core::fail(fmt_local_ai_error(answer.error()));
  co_return LocalAiReply{*model, std::move(*answer)};
}

}  // namespace talvick::ai
