// Sound output: plays the bytes of one WAV file to its end, and stops it early.
//
// On Linux the sound goes to the desktop's sound server through a child process that reads the
// file from its standard input: paplay (PulseAudio or PipeWire) when it is installed, else aplay
// (ALSA). Tests give a player program of their own, or use the fake in platform/fake.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvick::platform {

class SoundPlayer {
 public:
  virtual ~SoundPlayer() = default;
  // Plays one WAV file's bytes and returns when the sound has ended: true when it played, false
  // when it could not be played (no player, no output device, a file the player refused) or was
  // stopped.
  [[nodiscard]] virtual bool play_wav(std::string_view bytes) = 0;
  // Stops every sound this player is playing; their play_wav calls then return.
  virtual void stop() = 0;
};

// The program that plays a WAV file from its standard input, with its arguments.
struct SoundCommand {
  std::filesystem::path program;
  std::vector<std::string> args;
  friend bool operator==(const SoundCommand&, const SoundCommand&) = default;
};

// paplay ("paplay --client-name=Talvick") when it is in one of the folders of `path_env` (a
// PATH value), else aplay ("aplay -q -t wav -"); none when neither is.
[[nodiscard]] std::optional<SoundCommand> find_sound_command(std::string_view path_env);

// A player that starts `command` once per sound, writes the bytes to its standard input and
// counts an exit status of 0 as played. Its standard output and error go nowhere. Without a
// command every sound fails.
[[nodiscard]] std::shared_ptr<SoundPlayer> make_sound_player(std::optional<SoundCommand> command);

// The same with find_sound_command of the process's PATH.
[[nodiscard]] std::shared_ptr<SoundPlayer> make_sound_server_player();

}  // namespace talvick::platform
