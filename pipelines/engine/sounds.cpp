/*
 * Turns a sound id into audible output and keeps the switch that mutes pipeline sounds. A pipeline
 * step enters at play_sound, which may skip the sound because of the mute row or the desktop's
 * notification state; otherwise the id is resolved to a path, the file is read and scaled in
 * memory, and a detached thread plays it while the caller waits for its answer. A SoundService
 * carries the shared state: fixed settings, a folder that can be set once, and a mutex that makes
 * playbacks take turns. The built-in sounds can't be found until set_sound_folder has succeeded.
 */
#include "pipelines/engine/sounds.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <thread>

#include "core/files.h"
#include "core/text.h"

namespace talvick::pipelines::engine {

namespace fs = std::filesystem;

namespace {

// The caller must make sure that at + 3 is inside b. The casts through unsigned char keep a byte
// such as 0xFF from being sign-extended over the other bytes.
std::uint32_t le32(const std::string& b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}
// Low byte first: 0x34 0x12 gives 0x1234. Needs at + 1 inside b.
std::uint16_t le16(const std::string& b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                    static_cast<unsigned char>(b[at + 1]) << 8);
}

// The pointer leads into the constant table, so it stays valid for the whole run; null means that
// the id is not built in.
const BuiltInSound* built_in(std::string_view id) {
  for (const auto& s : kBuiltInSounds)
    if (s.id == id) return &s;
  return nullptr;
}

// The error_code overload makes a path that can't be examined count as no file instead of
// throwing.
bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

}  // namespace

SoundLevel sound_level(std::string_view volume) {
  if (volume == "quiet") return SoundLevel::Quiet;
  if (volume == "loud") return SoundLevel::Loud;
  return SoundLevel::Normal;
}

float sound_level_factor(SoundLevel level) {
  switch (level) {
    case SoundLevel::Quiet:
      return 0.3f;
    case SoundLevel::Normal:
      return 0.6f;
    case SoundLevel::Loud:
      return 1.0f;
  }
  // Reached only by a value outside the enumerators, which then plays as Normal.
  return 0.6f;
}

// Walks the chunks from byte 12, remembers what the format chunk said and rewrites the first data
// chunk in place, so the length and all headers stay as they were.
std::string apply_volume(std::string bytes, float factor) {
  if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0)
    return bytes;
  if (bytes.size() < 20) return bytes;
  bool pcm16 = false;
  std::size_t at = 12;
  while (at + 8 <= bytes.size()) {
    std::string_view id(bytes.data() + at, 4);
    std::uint32_t size = le32(bytes, at + 4);
    std::size_t data = at + 8;
    // The loop condition keeps data within the bytes, so the subtraction can't wrap. A chunk that
    // claims 1000 bytes with 600 left is treated as 600 long.
    std::size_t length = std::min<std::size_t>(size, bytes.size() - data);
    // The bit depth sits at offsets 14 and 15 of the chunk, so fewer than 16 bytes can't be read.
    if (id == "fmt " && length >= 16) {
      std::uint16_t tag = le16(bytes, data);
      std::uint16_t bits = le16(bytes, data + 14);
      pcm16 = (tag == 1 || tag == 0xFFFE) && bits == 16;
    } else if (id == "data") {
      if (!pcm16) return bytes;
      std::size_t samples = length / 2;
      for (std::size_t i = 0; i < samples; ++i) {
        std::size_t p = data + 2 * i;
        auto sample = static_cast<std::int16_t>(le16(bytes, p));
        // At 0.6 a sample of 1001 becomes 600.6 and is stored as 601. The clamp matters for
        // factors above 1: 20000 at 2.0 would be 40000 and becomes 32767.
        float scaled = std::round(static_cast<float>(sample) * factor);
        auto clamped = static_cast<std::int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
        auto u = static_cast<std::uint16_t>(clamped);
        bytes[p] = static_cast<char>(u & 0xff);
        bytes[p + 1] = static_cast<char>(u >> 8);
      }
      return bytes;
    }
    // The next header follows the data and its padding byte; a size past the end ends the walk.
    std::uint64_t next = static_cast<std::uint64_t>(data) + size + (size & 1);
    // The sum is 64 bits wide so that a huge chunk size can't wrap where size_t has 32 bits; after
    // this check the narrowing loses nothing.
    if (next > bytes.size()) break;
    at = static_cast<std::size_t>(next);
  }
  return bytes;
}

SoundService::SoundService(SoundSettings settings) : settings_(std::move(settings)) {}

// The disk is checked before the mutex is taken. A refused folder leaves the service unset, so a
// later call can still succeed.
bool SoundService::set_sound_folder(const fs::path& folder) {
  if (!is_file(folder / "chime.wav")) return false;
  std::lock_guard lock(folder_mutex_);
  if (folder_) return false;
  folder_ = folder;
  return true;
}

std::optional<fs::path> SoundService::sound_folder() const {
  std::lock_guard lock(folder_mutex_);
  return folder_;
}

SoundService& sound_service() {
  static SoundService service(SoundSettings{platform::make_sound_server_player(), std::nullopt});
  return service;
}

// The name must match a listed one exactly before it becomes part of a path, so arbitrary text
// never reaches the file system. The three refusals tell apart a listed sound without a file, a
// Mac sound and an unknown name.
core::Result<fs::path> system_sound_path(const SoundService& sounds, std::string_view name) {
  if (std::find(kSystemSoundNames.begin(), kSystemSoundNames.end(), name) !=
      kSystemSoundNames.end()) {
    const auto& folder = sounds.settings().system_sound_folder;
    if (folder) {
      fs::path path = *folder / (std::string(name) + ".wav");
      if (is_file(path)) return path;
    }
    return core::fail(
        core::ErrorKind::NotFound,
        fmt::format("this computer doesn't have the sound {}", core::curly_quoted(name)));
  }
  if (std::find(kMacSoundNames.begin(), kMacSoundNames.end(), name) != kMacSoundNames.end())
    return core::fail(core::ErrorKind::NotFound,
                      fmt::format("{} is a sound on {}, not on this computer: choose another",
                                  core::curly_quoted(name), "a Mac"));
  return core::fail(core::ErrorKind::NotFound,
                    fmt::format("{} isn't one of this computer's sounds: choose another",
                                core::curly_quoted(name)));
}

core::Status play_named_sound(SoundService& sounds, std::string_view id, SoundLevel level) {
  fs::path path;
  // "system:chord" looks up "chord"; a bare "system:" looks up an empty name and is refused as
  // unknown.
  if (id.size() >= 7 && id.starts_with("system:")) {
    path = TRY(system_sound_path(sounds, id.substr(7)));
  } else if (const BuiltInSound* sound = built_in(id)) {
    auto folder = sounds.sound_folder();
    if (folder) path = *folder / sound->file;
    if (!folder || !is_file(path))
      return core::fail(core::ErrorKind::NotFound,
                        fmt::format("Talvick's sound {} is missing from its folder",
                                    core::curly_quoted(sound->label)));
  } else {
    return core::fail(
        core::ErrorKind::NotFound,
        fmt::format("{} isn't one of Talvick's sounds: choose another", core::curly_quoted(id)));
  }

  // Taken once the path is known, so an unknown id fails without waiting for another sound. Time
  // spent waiting here doesn't count towards play_limit, which starts at wait_for below.
  std::lock_guard one_at_a_time(sounds.sound_mutex_);
  float factor = sound_level_factor(level);
  auto bytes = core::read_file(path);
  if (!bytes)
    return core::fail(core::ErrorKind::Io,
                      fmt::format("couldn't read the sound: {}", bytes.error().message));
  std::string playing = apply_volume(std::move(*bytes), factor);

  auto player = sounds.settings().player;
  // Shared with the thread because after a timeout this function returns while the thread may
  // still be running; the thread therefore also owns the player and the bytes it uses.
  auto answer = std::make_shared<std::promise<bool>>();
  auto answered = answer->get_future();
  try {
    std::thread([player, playing = std::move(playing), answer]() mutable {
      bool played = player && player->play_wav(playing);
      // Frees the audio before the answer is published, so the caller doesn't go on while the
      // buffer is still held.
      std::string().swap(playing);
      answer->set_value(played);
    }).detach();
  } catch (const std::system_error&) {
    return core::fail(core::ErrorKind::Unavailable,
                      "the sound couldn't be played (is there an output device?)");
  }
  if (answered.wait_for(sounds.settings().play_limit) != std::future_status::ready) {
    if (player) player->stop();
    return core::fail(core::ErrorKind::Timeout, "the sound took too long and was stopped");
  }
  if (!answered.get())
    return core::fail(core::ErrorKind::Unavailable,
                      "the sound couldn't be played (is there an output device?)");
  return {};
}

// The inner block ends the store lock before playback, so a long sound doesn't keep others from
// the store. The id is looked up only if nothing skips the sound: an unknown id while muted gives
// Skipped, not an error.
core::Result<SoundPlayed> play_sound(SoundService& sounds, store::SharedStore& store,
                                     platform::Notifications& notifications, std::string_view sound,
                                     std::string_view volume) {
  {
    auto locked = store.lock();
    if (!locked) return core::fail(core::ErrorKind::Poisoned, "pipelines store poisoned");
    if (!(*locked)->db)
      return core::fail(core::ErrorKind::Unavailable, "pipelines are unavailable");
    auto muted = store::read_cursor(*(*locked)->db, kSoundsMutedKey);
    // A failed read counts as not muted.
    if (muted && *muted)
      return SoundPlayed{SoundPlayed::Kind::Skipped, "muted in Settings → Sounds"};
  }
  switch (notifications.hold()) {
    case platform::NotificationHold::DoNotDisturb:
      return SoundPlayed{SoundPlayed::Kind::Skipped, "skipped: the desktop is in Do not disturb"};
    case platform::NotificationHold::FullScreen:
      return SoundPlayed{SoundPlayed::Kind::Skipped,
                         "skipped: an app is full screen (the desktop holds notifications)"};
    case platform::NotificationHold::PresentationMode:
      return SoundPlayed{SoundPlayed::Kind::Skipped,
                         "skipped: the desktop is in presentation mode"};
    // A state that can't be determined doesn't silence the sound.
    case platform::NotificationHold::None:
    case platform::NotificationHold::Unknown:
      break;
  }
  TRY(play_named_sound(sounds, sound, sound_level(volume)));
  return SoundPlayed{};
}

core::OrderedJson sounds_listing(const SoundService& sounds, store::SharedStore* store) {
  bool muted = false;
  if (store) {
    if (auto locked = store->lock(); locked && (*locked)->db) {
      auto row = store::read_cursor(*(*locked)->db, kSoundsMutedKey);
      muted = row && row->has_value();
    }
  }
  core::OrderedJson out = core::OrderedJson::object();
  out["supported"] = true;
  core::OrderedJson talvick = core::OrderedJson::array();
  for (const auto& s : kBuiltInSounds) {
    core::OrderedJson entry = core::OrderedJson::object();
    entry["id"] = s.id;
    entry["label"] = s.label;
    talvick.push_back(std::move(entry));
  }
  out["talvick"] = std::move(talvick);
  core::OrderedJson system = core::OrderedJson::array();
  for (auto name : kSystemSoundNames) {
    // Uses the same lookup as playback, so a listed system sound is one whose file was found just
    // now; without a system folder the array is empty. Built-in sounds are listed without looking
    // for their files.
    if (!system_sound_path(sounds, name)) continue;
    core::OrderedJson entry = core::OrderedJson::object();
    entry["id"] = "system:" + std::string(name);
    entry["label"] = name;
    system.push_back(std::move(entry));
  }
  out["system"] = std::move(system);
  out["muted"] = muted;
  return out;
}

core::Result<bool> set_sounds_muted(store::SharedStore& store, bool muted, core::Clock& clock) {
  auto locked = TRY(store::lock_open_store(store, store::Unavailable::WithReason));
  auto& db = *locked->db;
  // The row's presence is what mutes; the readers above never look at its text, so unmuting has to
  // delete the row rather than store another value.
  if (muted) {
    auto now = clock.now_ms();
    // A negative clock reading is stored as 0, since the cast would turn it into a huge unsigned
    // time.
    TRY(store::write_cursor(db, kSoundsMutedKey, "1",
                            now > 0 ? static_cast<std::uint64_t>(now) : 0));
  } else {
    TRY(store::delete_cursor(db, kSoundsMutedKey));
  }
  return muted;
}

}  // namespace talvick::pipelines::engine
