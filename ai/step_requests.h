// Local-AI requests of pipeline steps. A step runs on its run's own thread and calls the local
// model synchronously: its request becomes one task on the async runtime, which waits for the
// run's turn in the work queue, talks to the model, asks again once Ollama has been restarted
// under it, stops when the user cancels the run or it expires, and answers the blocked thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ai/queue.h"
#include "core/asio.h"
#include "core/json.h"
#include "core/result.h"

namespace talvick::ai {

// The answer texts of a step request that ended without the model's answer.
inline constexpr std::string_view kStepCancelled = "Cancelled";
inline constexpr std::string_view kStepExpired = "Expired";
inline constexpr std::string_view kStepShuttingDown = "Talvick is shutting down";
inline constexpr std::string_view kNoLocalChat = "the local AI isn't ready yet";
inline constexpr std::string_view kOutsideStepLine =
    "a local-AI request outside a step or a turn";

// What a step asks the local model.
struct LocalAiPrompt {
  std::optional<std::uint64_t> max_tokens;  // the answer's token limit
  std::string system;
  std::string user;
  core::Json format;  // null for none
};

// One chat's answer: the model it went to and the text it answered.
struct LocalAiReply {
  std::string model;
  std::string text;
};

// One chat with the local model at temperature 0.2 (the chosen model, the system and the user
// message, the token limit and the format): its reply, or the failure's display text. `cancel`
// turns true when the answer is no longer wanted; the chat should stop soon after.
using LocalAiChat = std::function<core::asio::awaitable<core::Result<LocalAiReply>>(
    LocalAiPrompt prompt, std::shared_ptr<std::atomic<bool>> cancel)>;

// What the step requests use.
struct AiStepServices {
  std::shared_ptr<AiQueue> queue;
  core::asio::any_io_executor executor;  // the application's async runtime
  LocalAiChat chat;                      // none: every request answers kNoLocalChat
  // Ollama's restart counter: odd while a restart runs.
  std::function<std::uint64_t()> restart_count;
  std::chrono::milliseconds restart_poll{500};
};

// How a request reaches the queue, from what the calling thread holds.
struct StepRequestKind {
  std::optional<AiStepContext> step;         // queue as this run
  std::optional<std::uint64_t> current_turn;  // else: run within the turn the caller holds
};

// One chat, its text parsed as JSON; an answer that isn't JSON names the model.
[[nodiscard]] core::asio::awaitable<core::Result<core::Json>> run_local_ai_request(
    const AiStepServices& services, LocalAiPrompt prompt,
    std::shared_ptr<std::atomic<bool>> cancel);

// The task of one request (a step, a turn or a direct request labelled "Test this node").
[[nodiscard]] core::asio::awaitable<core::Result<core::Json>> ai_step_request_task(
    std::shared_ptr<AiStepServices> services, StepRequestKind kind, LocalAiPrompt prompt);

// Blocks the calling thread (never a runtime worker) until the task answers; a task that ends
// without answering (the runtime shuts down) gives "Talvick is shutting down".
[[nodiscard]] core::Result<core::Json> spawn_ai_step_request(
    const std::shared_ptr<AiStepServices>& services, StepRequestKind kind, LocalAiPrompt prompt);

}  // namespace talvick::ai
