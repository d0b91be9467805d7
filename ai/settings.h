// The AI settings (settings.json in the configuration folder) and the process-wide copy of the
// local AI's Offline switch.
//
// The file is read once at start-up; every later change is copy, change, save, swap: the record in
// memory (and the offline flag) changes only after the whole file was written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace talvick::ai {

// The cloud providers, in their fixed order (the order of "cloudModels" in the file).
enum class CloudProvider : std::uint8_t { Anthropic, OpenAi, Gemini, OpenRouter };

// "anthropic", "openai", "gemini", "openrouter".
[[nodiscard]] std::string_view cloud_provider_name(CloudProvider provider);
[[nodiscard]] std::optional<CloudProvider> parse_cloud_provider(std::string_view name);

struct AiSettings {
  std::optional<std::string> ollama_url;               // "ollamaUrl"
  std::optional<std::string> model;                    // "model"
  bool always_allow_web = false;                       // "alwaysAllowWeb"
  std::optional<CloudProvider> cloud_provider;         // "cloudProvider"
  std::map<CloudProvider, std::string> cloud_models;   // "cloudModels"
  bool cloud_keep_identifiers = false;                 // "cloudKeepIdentifiers"
  std::optional<bool> ollama_autostart;                // "ollamaAutostart"; none counts as yes
  std::optional<std::string> chatgpt_host_id;          // "chatgptHostId"
  std::optional<std::string> google_project;           // "googleProject"
  bool reverse_dns = false;                            // "reverseDns"
  std::optional<std::uint32_t> ollama_keep_alive_minutes;  // "ollamaKeepAliveMinutes"
  bool ollama_offline = false;                         // "ollamaOffline"
  std::vector<std::string> ollama_paused_pipelines;    // "ollamaPausedPipelines"
  // Members this version doesn't know (another version's), in the file's order, written back
  // after the known ones so that a save never drops them; null when there were none.
  core::OrderedJson other_members;
  friend bool operator==(const AiSettings&, const AiSettings&) = default;
};

// The file's name inside the configuration folder.
inline constexpr std::string_view kAiSettingsFile = "settings.json";

// Where settings.json lives: the configuration folder (core::app_config_dir()) followed by
// "settings.json"; none when that folder can't be resolved.
[[nodiscard]] std::optional<std::filesystem::path> ai_settings_path();

// The file's text: two-space pretty JSON with all thirteen keys in their fixed order, null for an
// absent value, then the other members kept from the file, no line break at the end.
[[nodiscard]] std::string ai_settings_text(const AiSettings& settings);

// One AiSettings from a file's text. Unknown keys are kept in other_members, a missing or null
// key takes its default; anything else that doesn't fit (a provider name that isn't one of the
// four, a value of the wrong type, a name given twice) is a failure.
[[nodiscard]] core::Result<AiSettings> parse_ai_settings(std::string_view text);

// The settings as start-up reads them: the file decoded, or the default record as a whole when
// there is no path, the file is missing or unreadable, or its text isn't valid.
[[nodiscard]] AiSettings load_ai_settings(const std::optional<std::filesystem::path>& file);

// The same, saying whether a file that is there couldn't be read: then `message` is the line for
// standard error (without the "ai: " prefix) and the file must be set aside before it is written.
struct LoadedAiSettings {
  AiSettings settings;
  std::optional<std::string> message;
};
[[nodiscard]] LoadedAiSettings read_ai_settings_file(
    const std::optional<std::filesystem::path>& file);

// Writes `settings` to `file`, replacing it atomically (readers see the old or the new complete
// text), after creating its folder and missing parents. Fails with "no config directory" when
// there is no path, otherwise with the system's error text. Holds no lock.
[[nodiscard]] core::Status save_ai_settings(const std::optional<std::filesystem::path>& file,
                                            const AiSettings& settings);

// The process-wide copy of "ollamaOffline", readable without the Ai state.
[[nodiscard]] bool local_ai_offline();
void set_local_ai_offline(bool offline);

}  // namespace talvick::ai
