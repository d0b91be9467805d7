// "Create with AI" and its model check: the plan command, which holds one local-AI turn for its
// two model calls and runs the planning on the blocking pool, and the planner model fit.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "ai/ollama_client.h"
#include "app/dispatch.h"
#include "core/asio.h"
#include "core/json.h"
#include "pipelines/planner/plan.h"

namespace talvick::app {

// The planner's wording of a local-AI failure.
[[nodiscard]] std::string local_ai_unavailable_text(const ai::LocalAiError& error);

// One chat for a planner thread: system and user messages, the format, the token limit and the
// temperature; the answer read as one JSON value, or the failure text.
[[nodiscard]] core::asio::awaitable<std::expected<core::Json, std::string>> planner_chat_task(
    ai::OllamaEndpoint endpoint, std::string model, pipelines::planner::PlannerChatRequest request,
    std::uint64_t limit, double temperature);

[[nodiscard]] core::asio::awaitable<Answer> pipelines_plan(Invocation& in);
[[nodiscard]] core::asio::awaitable<Answer> pipelines_planner_model(Invocation& in);
// "Write with AI": the local model writes a custom step's module, which is tried once in the
// sandbox and mended once when the trial shows the code itself is broken.
[[nodiscard]] core::asio::awaitable<Answer> pipelines_custom_write(Invocation& in);

// The model's size class: "tooSmall", "small", "good" or "unknown" (no size).
[[nodiscard]] std::string_view model_fit_name(std::optional<double> params_b);
// A parameter size text ("8.0B", "350M") in billions; none when it can't be read.
[[nodiscard]] std::optional<double> parameter_size_billions(std::string_view text);

}  // namespace talvick::app
