// The client of Ollama's local HTTP API: where Ollama is reached, the one-shot and streamed chat,
// installed and loaded models, model details, the version probe, model download and unload, and
// the local-AI failure texts every caller shows.
//
// Every request goes through the Ai state's one HTTP client (3 s to connect) with the time limit
// of its kind: 4 s for the short queries, 180 s for a one-shot chat, 10 s for an unload, none for
// a streamed chat or a download, which stop on their cancel flag instead (looked at every 200 ms,
// also while no bytes come).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/asio.h"
#include "core/http.h"
#include "core/json.h"

namespace talvick::ai {

struct Ai;
struct AiSettings;

// Where the base address came from, in this order.
enum class AddressSource { Settings, Env, Default };
// "settings", "env", "default".
[[nodiscard]] std::string_view address_source_name(AddressSource source);

inline constexpr std::string_view kDefaultOllamaBase = "http://localhost:11434";

// Made afresh for each operation from a copy of the settings.
struct OllamaEndpoint {
  std::string base;        // scheme://host:port, no trailing slash
  std::string keep_alive;  // "2m", "5m" or "10m"
  std::shared_ptr<core::HttpClient> client;
  AddressSource source = AddressSource::Default;
};

struct LocalAiError {
  enum class Kind { Unreachable, Busy, ModelNotFound, Stopped, Other };
  Kind kind = Kind::Other;
  std::string text;  // empty for Stopped
  friend bool operator==(const LocalAiError&, const LocalAiError&) = default;
};
template <class T>
using LocalAiResult = std::expected<T, LocalAiError>;

[[nodiscard]] inline std::unexpected<LocalAiError> local_ai_fail(LocalAiError::Kind kind,
                                                                 std::string text = {}) {
  return std::unexpected(LocalAiError{kind, std::move(text)});
}

// "Ollama isn't reachable: {}", "Ollama is busy: {}", "model not found: {}", "stopped", "{}".
[[nodiscard]] std::string fmt_local_ai_error(const LocalAiError& error);

// The sentence of every local-AI use while the Offline switch is on.
inline constexpr std::string_view kOllamaOfflineText =
    "Ollama is set to Offline. Set it back to Online on the Ollama node in This computer.";

// An address as typed (or as OLLAMA_HOST holds it) → scheme://host:port. Never fails.
[[nodiscard]] std::string normalize_ollama_address(std::string_view address);
// "2m" or "10m" for 2 and 10, "5m" for anything else.
[[nodiscard]] std::string keep_alive_text(std::optional<std::uint32_t> minutes);
// The endpoint from a settings copy and the value of OLLAMA_HOST (none: unset or not UTF-8).
[[nodiscard]] OllamaEndpoint endpoint_from(const AiSettings& settings,
                                           std::optional<std::string> ollama_host,
                                           std::shared_ptr<core::HttpClient> client);
// The endpoint of the Ai state's settings and this process's OLLAMA_HOST.
[[nodiscard]] OllamaEndpoint ollama_endpoint(const Ai& ai);

// A failing status → ModelNotFound (404) or Other, with Ollama's {"error"} text or
// "HTTP {status} {reason}".
[[nodiscard]] LocalAiResult<core::HttpResponse> check_ollama_response(core::HttpResponse response);
// A failure of the HTTP client: Unreachable for a failed connection or a time-out, else Other.
[[nodiscard]] LocalAiError local_ai_error_from_http(const core::Error& error);

// ---------------------------------------------------------------------------------------------
// Models

struct ModelDetails {
  std::string parameter_size;      // "parameter_size"
  std::string family;              // "family"
  std::string quantization_level;  // "quantization_level"
};

struct InstalledModel {
  std::string name;
  std::uint64_t size = 0;
  std::string modified_at;
  ModelDetails details;
};

struct ModelShow {
  ModelDetails details;
  std::vector<std::string> capabilities;
  core::Json model_info = core::Json::object();  // kept whole, keys sorted
  std::string template_text;
};

struct LoadedModel {
  std::string name;
  std::uint64_t size = 0;
  std::uint64_t size_vram = 0;
  std::string expires_at;
  std::uint64_t context_length = 0;
  friend bool operator==(const LoadedModel&, const LoadedModel&) = default;
};

enum class ThinkingSupport { Switchable, NotSwitchable, NoThinking };

[[nodiscard]] core::asio::awaitable<LocalAiResult<std::vector<InstalledModel>>> ollama_list_models(
    const OllamaEndpoint& endpoint);
[[nodiscard]] core::asio::awaitable<LocalAiResult<ModelShow>> ollama_show_model(
    const OllamaEndpoint& endpoint, std::string model);
[[nodiscard]] core::asio::awaitable<LocalAiResult<ThinkingSupport>> model_supports_thinking(
    const OllamaEndpoint& endpoint, std::string model);
[[nodiscard]] core::asio::awaitable<LocalAiResult<std::vector<LoadedModel>>> ollama_loaded_models(
    const OllamaEndpoint& endpoint);
// Ollama's version text: proves that it runs.
[[nodiscard]] core::asio::awaitable<LocalAiResult<std::string>> ollama_version(
    const OllamaEndpoint& endpoint);

// The model a request goes to: the "model" setting as stored, else the first installed model;
// a Busy listing falls back on the model the status last settled on for this address.
[[nodiscard]] core::asio::awaitable<LocalAiResult<std::string>> choose_local_model(const Ai& ai);

// The process-wide table of the model the status last settled on, by base address.
void remember_model(const std::string& base, const std::string& model);
[[nodiscard]] std::optional<std::string> remembered_model(const std::string& base);

// ---------------------------------------------------------------------------------------------
// Chat

struct ChatMessage {
  std::string role;  // "user", "assistant" or "system"
  std::string content;
  friend bool operator==(const ChatMessage&, const ChatMessage&) = default;
};
[[nodiscard]] core::Result<ChatMessage> read_chat_message(const core::JsonIn& in);
// A list of them (the "messages" argument of the chat commands).
[[nodiscard]] core::Result<std::vector<ChatMessage>> read_chat_messages(const core::JsonIn& in);

struct ChatRequest {
  std::optional<std::uint64_t> answer_limit;  // "num_predict"; none: Ollama's own
  const OllamaEndpoint* endpoint = nullptr;
  std::string model;
  const std::vector<ChatMessage>* messages = nullptr;
  core::Json format = nullptr;  // null: no format
  double temperature = 0.2;
};

// The model's whole answer.
[[nodiscard]] core::asio::awaitable<LocalAiResult<std::string>> ollama_chat(ChatRequest request);

// Receives each non-empty piece of a streamed answer, and once no text: the notice that the
// model hasn't begun after 10 seconds.
using ChatSink = std::function<void(std::optional<std::string_view> piece)>;

struct TokenCounts {
  std::optional<std::uint64_t> prompt;  // "prompt_eval_count"
  std::optional<std::uint64_t> answer;  // "eval_count"
  friend bool operator==(const TokenCounts&, const TokenCounts&) = default;
};

// Streams the answer to `sink`; stops with Stopped within 200 ms of `cancel` being set.
[[nodiscard]] core::asio::awaitable<LocalAiResult<TokenCounts>> ollama_chat_stream(
    std::vector<ChatMessage> messages, std::string model, const OllamaEndpoint& endpoint,
    std::shared_ptr<const std::atomic<bool>> cancel, ChatSink sink);

// The complete lines of `chunk` after what `buffer` kept (broken UTF-8 replaced, trimmed, blank
// lines dropped); the unfinished rest stays in `buffer`.
[[nodiscard]] std::vector<std::string> split_json_lines(std::string& buffer, std::string_view chunk);
// What is left in `buffer` at the end of a body as one last line; empties the buffer.
[[nodiscard]] std::optional<std::string> take_last_line(std::string& buffer);

// ---------------------------------------------------------------------------------------------
// Download and unload

struct PullProgress {
  std::string status;
  std::optional<std::uint64_t> total;
  std::optional<std::uint64_t> completed;
  std::optional<std::string> error;
};
[[nodiscard]] core::Result<PullProgress> read_pull_progress(std::string_view line);

// Pulls `model`, handing each progress line to `on_progress`; Stopped within 200 ms of `cancel`.
// Succeeds once a "success" line came and the body ended.
[[nodiscard]] core::asio::awaitable<LocalAiResult<void>> ollama_pull(
    const OllamaEndpoint& endpoint, std::string model,
    std::shared_ptr<const std::atomic<bool>> cancel,
    std::function<void(const PullProgress&)> on_progress);

// A generate request with only the model and `keep_alive` (the number 0 unloads at once).
[[nodiscard]] core::asio::awaitable<LocalAiResult<void>> ollama_unload_model(
    core::Json keep_alive, const OllamaEndpoint& endpoint, std::string model);

// ---------------------------------------------------------------------------------------------
// The latest answer from Ollama, whichever address it came from.

void record_last_answer(const std::string& base);
[[nodiscard]] std::optional<std::uint64_t> last_answer_for(const std::string& base);

}  // namespace talvick::ai
