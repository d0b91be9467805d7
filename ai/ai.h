// The shared state of the local and cloud AI, registered once at start-up and looked up by the
// commands and tasks that use it.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <mutex>
#include <optional>

#include "ai/cloud_router.h"
#include "ai/ollama_state.h"

#include "ai/queue.h"
#include "ai/settings.h"
#include "core/guarded.h"
#include "platform/secret_store.h"
#include "core/result.h"

namespace talvick::ai {

// One per application. Every member guards itself, so the state is shared by pointer and never
// copied. It grows with the local-AI runtime (the Ollama client, usage record, cancel flags,
// launch slot, work queue and the other tables).
struct Ai {
  // The default settings, not backed by a file: saving them fails with "no config directory".
  Ai();
  // The settings read at start-up, saved to `settings_file` (none: the configuration folder
  // couldn't be resolved).
  Ai(AiSettings initial, std::optional<std::filesystem::path> settings_file);
  Ai(const Ai&) = delete;
  Ai& operator=(const Ai&) = delete;

  // The user chose to send cloud requests without looking at their preview first. Kept in memory
  // only; commands flip it from the window thread and cloud sends read it from tasks, so it is an
  // atomic rather than something under a lock.
  std::atomic<bool> preview_skipped{false};

  // The current settings under the AI settings lock, held only to copy or swap the record. Read
  // with ai_settings_snapshot; replaced only by apply_ai_settings and update_ai_settings.
  mutable core::Guarded<AiSettings> settings;
  // Where the settings are saved.
  const std::optional<std::filesystem::path> settings_file;
  // One writer of the settings at a time: held across save and swap, so that two changes never
  // leave the file and the record in memory disagreeing.
  std::mutex settings_writer;
  // Start-up found settings.json there but couldn't read it: the first save sets it aside
  // (settings.json.unreadable-<time>) instead of writing over it. Under settings_writer.
  bool settings_file_unreadable = false;

  // --- Ollama ---------------------------------------------------------------------------------
  // The one HTTP client of every request to Ollama (3 s to connect); set by the setup before the
  // AI tasks start. Every OllamaEndpoint carries a handle to it.
  std::shared_ptr<core::HttpClient> ollama_client;
  // What the model poller and the launch last learned (the snapshot publishes it as "ollama").
  std::shared_ptr<core::Guarded<OllamaUsage>> usage = 
      std::make_shared<core::Guarded<OllamaUsage>>("ollama usage");
  // The cancel flag of each running Ask chat, by chat id.
  core::Guarded<std::map<std::string, std::shared_ptr<std::atomic<bool>>>> chat_cancel_flags{
      "chat cancel flags"};
  // The local-AI turn kept after an Ask answer about the computer (see KeptAiTurn), and how
  // long it is kept.
  core::Guarded<std::optional<KeptAiTurn>> kept_turn{"kept turn"};
  std::chrono::milliseconds kept_turn_time = kKeptTurnTime;
  // The cancel flag of the running model download; none while none runs.
  core::Guarded<std::shared_ptr<std::atomic<bool>>> pull_cancel_flag{"pull cancel flag"};
  // The latest launch state any launch emitted.
  core::Guarded<LaunchState> launch{"launch slot"};
  // Odd exactly while a restart or start of Ollama runs (one at a time).
  std::atomic<std::uint64_t> ollama_restart_count{0};
  // The keychain of the web-search key ("ollama-web-search"); none: no keychain.
  std::shared_ptr<platform::SecretStore> keychain;
  // A restart of Ollama is running (one at a time).
  std::atomic<bool> ollama_restart_running{false};

  // --- Cloud providers ------------------------------------------------------------------------
  // The HTTP client of every cloud send; set by the setup before the AI tasks start.
  std::shared_ptr<core::HttpClient> cloud_client;
  // The time and size limits of a cloud send.
  CloudLimits cloud_limits;
  // The usage of each provider used since start-up, sorted by provider (memory only).
  CloudUsageList cloud_usage{"cloud usage"};
  // The prepared cloud requests waiting for their send, by request id (at most 8).
  core::Guarded<std::map<std::string, CloudRequest>> kept_cloud_requests{"kept cloud requests"};
  // Where a send's one authentication header comes from (the stored key or a fresh sign-in
  // token); wired by the setup. Unset: no credential can be read.
  CloudCredentialSource cloud_credentials;

  // The one local-AI work queue. Empty at start; the setup installs its event publisher and the
  // pipelines start-up its stored order and order writer.
  const std::shared_ptr<AiQueue> queue = std::make_shared<AiQueue>();
};

// A copy of the current AI settings (the defaults when their lock is poisoned).
[[nodiscard]] AiSettings ai_settings_snapshot(const Ai& ai);

// Saves `next` and, once the file is written, sets the process-wide offline flag from it and
// makes it the current record (a poisoned lock keeps the record in memory as it was). A failed
// save changes nothing and answers the save's text.
[[nodiscard]] core::Status apply_ai_settings(Ai& ai, AiSettings next);

// Copy, change, save and swap as one writer: `change` edits a fresh copy of the current settings,
// which is then applied as apply_ai_settings does. Changes that overlap in time run one after
// the other, each starting from the record the one before it left, so none is lost.
[[nodiscard]] core::Status update_ai_settings(Ai& ai,
                                              const std::function<void(AiSettings&)>& change);

}  // namespace talvick::ai
