// The local AI's status, its start-up tasks (the model poller and the launch), the model advice,
// download and unload, and the setting commands' bodies.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "ai/ollama_launch.h"

namespace talvick::monitor {
struct HardwareInfo;
}

namespace talvick::ai {

// The download page "downloadUrl" reports and ai_open_download opens.
inline constexpr std::string_view kOllamaDownloadUrl = "https://ollama.com/download/linux";

// Reads whether the keychain holds the web-search key.
using HasWebSearchKey = std::function<bool()>;

[[nodiscard]] core::asio::awaitable<core::OrderedJson> ai_status(AiHost host, HasWebSearchKey has_key);
[[nodiscard]] core::asio::awaitable<core::OrderedJson> ai_advice(AiHost host);

// The hardware probe's record once it has finished, else none (never waits).
using ProbedHardware = std::function<const monitor::HardwareInfo*()>;

// One pass of the model poller; answers whether Ollama counted as reachable. `probed` stands in
// for the process's probe when given.
[[nodiscard]] core::asio::awaitable<bool> poll_ollama_once(AiHost host, ProbedHardware probed = {});
// The pause after a pass: 5 s while Ollama answers (or is only busy), else 15 s.
[[nodiscard]] std::chrono::seconds model_poll_pause(bool reachable);
// The poller (a first pass at once, then passes after `model_poll_pause`) and the one launch, as
// detached tasks.
void spawn_model_poller(AiHost host);
void spawn_launch_task(AiHost host);

// Downloads a model, sending "ai_pull" events; one at a time.
[[nodiscard]] core::asio::awaitable<core::Status> ai_pull(AiHost host, std::string model);
void ai_cancel_pull(Ai& ai);
void ai_cancel_chat(Ai& ai, const std::string& id);
[[nodiscard]] core::asio::awaitable<core::Status> ai_unload(AiHost host, std::string model);

[[nodiscard]] core::asio::awaitable<core::Status> ai_set_settings(AiHost host,
                                                                  std::optional<std::string> url,
                                                                  std::optional<std::string> model);
[[nodiscard]] core::asio::awaitable<core::Status> ai_set_keep_alive(AiHost host, std::uint32_t minutes);
[[nodiscard]] core::Status ai_set_autostart(Ai& ai, bool enabled);
// `set_key` stores the trimmed key (or removes it when empty); not called for a null key.
[[nodiscard]] core::Status ai_set_web_search(Ai& ai, const std::optional<std::string>& key,
                                             bool always_allow,
                                             const std::function<core::Status(const std::string&)>& set_key);

}  // namespace talvick::ai
