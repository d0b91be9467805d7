// The commands of the local AI: its status and advice, starting and restarting Ollama, model
// download and unload, the cancel commands and the settings.
#pragma once

#include "app/dispatch.h"

namespace talvick::app {

[[nodiscard]] core::asio::awaitable<Answer> ai_status(Invocation& in);
[[nodiscard]] core::asio::awaitable<Answer> ai_advice(Invocation& in);
[[nodiscard]] core::asio::awaitable<Answer> ai_start_ollama(Invocation& in);
[[nodiscard]] core::asio::awaitable<Answer> ai_restart_ollama(Invocation& in);
[[nodiscard]] core::asio::awaitable<Answer> ai_restart_plan(Invocation& in);
[[nodiscard]] Answer ai_set_autostart(Invocation& in);
[[nodiscard]] core::asio::awaitable<Answer> ai_set_keep_alive(Invocation& in);
[[nodiscard]] core::asio::awaitable<Answer> ai_set_settings(Invocation& in);
[[nodiscard]] Answer ai_open_download(Invocation& in);
[[nodiscard]] core::asio::awaitable<Answer> ai_unload(Invocation& in);
[[nodiscard]] core::asio::awaitable<Answer> ai_pull(Invocation& in);
[[nodiscard]] Answer ai_cancel_pull(Invocation& in);
[[nodiscard]] Answer ai_cancel_chat(Invocation& in);
[[nodiscard]] Answer ai_set_web_search(Invocation& in);
[[nodiscard]] Answer ollama_offline_preview(Invocation& in);
[[nodiscard]] Answer ollama_paused_pipelines(Invocation& in);
[[nodiscard]] core::asio::awaitable<Answer> ollama_set_offline(Invocation& in);
[[nodiscard]] core::asio::awaitable<Answer> ollama_set_online(Invocation& in);

}  // namespace talvick::app
