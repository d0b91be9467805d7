// The short sounds of pipelines and the sound previews of the settings page, and the switch that
// mutes pipeline sounds (Settings → Sounds). A sound id names one of the eight built-in sounds
// (WAV files in the resource folder "sounds") or "system:" and a system sound. Every playback goes
// through play_named_sound: it finds the file, reads it, applies the volume to 16-bit samples and
// plays the bytes on a short thread of its own, one sound at a time in the whole process, for at
// most 10 seconds.
#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "core/time.h"
#include "pipelines/store/store.h"
#include "platform/notifications.h"
#include "platform/sound.h"

namespace talvick::pipelines::engine {

struct BuiltInSound {
  std::string_view id;  // the sound id, compared byte for byte
  std::string_view label;
  std::string_view file;  // inside the sound folder
};

inline constexpr std::array<BuiltInSound, 8> kBuiltInSounds{{
    {"chime", "Chime", "chime.wav"},
    {"ping", "Ping", "ping.wav"},
    {"pop", "Pop", "pop.wav"},
    {"bell", "Bell", "bell.wav"},
    {"done", "Done", "done.wav"},
    {"attention", "Attention", "attention.wav"},
    {"alert", "Alert", "alert.wav"},
    {"tick", "Tick", "tick.wav"},
}};

// The system sounds a pipeline may name after "system:", in listing order; each is the name
// followed by ".wav" in the system sound folder.
inline constexpr std::array<std::string_view, 18> kSystemSoundNames{
    "chimes",
    "chord",
    "tada",
    "Windows Background",
    "Windows Balloon",
    "Windows Critical Stop",
    "Windows Default",
    "Windows Ding",
    "Windows Error",
    "Windows Exclamation",
    "Windows Foreground",
    "Windows Message Nudge",
    "Windows Notify Calendar",
    "Windows Notify Email",
    "Windows Notify Messaging",
    "Windows Notify System Generic",
    "Windows Print complete",
    "Windows Proximity Notification",
};

// Sounds of a Mac, recognised only to give a clearer refusal.
inline constexpr std::array<std::string_view, 14> kMacSoundNames{
    "Basso", "Blow", "Bottle", "Frog", "Funk",   "Glass",     "Hero",
    "Morse", "Ping", "Pop",    "Purr", "Sosumi", "Submarine", "Tink",
};

enum class SoundLevel { Quiet, Normal, Loud };

// Exactly "quiet" or "loud"; any other text is normal.
[[nodiscard]] SoundLevel sound_level(std::string_view volume);
// 0.3, 0.6 or 1.0.
[[nodiscard]] float sound_level_factor(SoundLevel level);

// The bytes to play for a file's bytes at a volume factor: a RIFF/WAVE file whose format chunk
// says 16-bit PCM (or extensible) before its first data chunk gets every sample of that chunk
// (rounded down to whole samples, cut at the end of the file) multiplied, rounded half away from
// zero and clamped; anything else plays as it is.
[[nodiscard]] std::string apply_volume(std::string bytes, float factor);

// The row of the pipelines database's cursors that mutes pipeline sounds.
inline constexpr std::string_view kSoundsMutedKey = "sounds.muted";

struct SoundSettings {
  std::shared_ptr<platform::SoundPlayer> player;
  // The folder of the system sounds; none where the system has no such sounds (on Linux the
  // desktop's sound themes are not WAV files of these names).
  std::optional<std::filesystem::path> system_sound_folder;
  // How long one sound may play before it is stopped.
  std::chrono::milliseconds play_limit{10'000};
};

class SoundService {
 public:
  explicit SoundService(SoundSettings settings);

  // Start-up, once: the resource folder "sounds", kept only when "chime.wav" inside it is a file.
  // False when it was not kept (or a folder was set before).
  bool set_sound_folder(const std::filesystem::path& folder);
  [[nodiscard]] std::optional<std::filesystem::path> sound_folder() const;
  [[nodiscard]] const SoundSettings& settings() const { return settings_; }

 private:
  friend core::Status play_named_sound(SoundService&, std::string_view, SoundLevel);
  const SoundSettings settings_;
  mutable std::mutex folder_mutex_;
  std::optional<std::filesystem::path> folder_;
  // Held from finding a sound's file until it has ended or been stopped.
  std::mutex sound_mutex_;
};

// The process's sound service: the sound server's player, no system sound folder.
[[nodiscard]] SoundService& sound_service();

// Plays a sound by id; blocks until it played or was stopped. Failures are the user's sentences
// ("“{id}” isn't one of Talvick's sounds: choose another", …, "the sound took too long and was
// stopped").
[[nodiscard]] core::Status play_named_sound(SoundService& sounds, std::string_view id,
                                            SoundLevel level);

// The file of a system sound, or why there is none.
[[nodiscard]] core::Result<std::filesystem::path> system_sound_path(const SoundService& sounds,
                                                                    std::string_view name);

// The engine host's play_sound: what the Play a sound step gets.
struct SoundPlayed {
  enum class Kind { Played, Skipped };
  Kind kind = Kind::Played;
  std::string note;  // Skipped: why, one sentence
  friend bool operator==(const SoundPlayed&, const SoundPlayed&) = default;
};

// Skips a muted sound ("muted in Settings → Sounds") and a sound while the desktop holds
// notifications back, else plays it. The store is locked only to read the mute row ("pipelines
// store poisoned", "pipelines are unavailable").
[[nodiscard]] core::Result<SoundPlayed> play_sound(SoundService& sounds, store::SharedStore& store,
                                                   platform::Notifications& notifications,
                                                   std::string_view sound, std::string_view volume);

// The body of pipelines_sounds: {"supported": true, "talvick": [{"id", "label"}…], "system":
// [{"id", "label"}…] (the system sounds present), "muted"}. Without a store (or when it can't be
// read) sounds count as not muted.
[[nodiscard]] core::OrderedJson sounds_listing(const SoundService& sounds,
                                               store::SharedStore* store);

// The body of pipelines_set_sounds_muted: writes or deletes the mute row; answers the new value.
[[nodiscard]] core::Result<bool> set_sounds_muted(store::SharedStore& store, bool muted,
                                                  core::Clock& clock = core::system_clock());

}  // namespace talvick::pipelines::engine
