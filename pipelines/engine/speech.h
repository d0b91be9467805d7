// Reading text aloud with the computer's voices, and listing those voices. Each operation is one
// child process of the speech engine (platform/speech.h), followed here: its time limits, its
// exit code and the messages the user sees. One text is spoken at a time in the whole process.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "platform/speech.h"

namespace talvick::pipelines::engine {

enum class SpeechSpeed { Slower, Normal, Faster };

// Exactly "slower" or "faster"; any other text is normal.
[[nodiscard]] SpeechSpeed speech_speed(std::string_view speed);
// The rate the engine is given: -3, 0 or 3 (of -10 to 10).
[[nodiscard]] int speech_rate(SpeechSpeed speed);

// A line with every run of white space (any Unicode white space) made one space, and trimmed.
[[nodiscard]] std::string tidy_line(std::string_view line);

// The text as it is spoken: lines split at line feeds (a carriage return before one belongs to
// the break), each tidied, empty ones dropped, joined with single line feeds; more than 2000
// characters are cut at the last white space of the first 2000 when that lies past byte 1000,
// else at 2000 characters.
[[nodiscard]] std::string speech_text(std::string_view text);

inline constexpr std::size_t kMaxVoiceNameBytes = 200;

struct SpeechSettings {
  std::shared_ptr<platform::SpeechEngine> engine;
  std::chrono::milliseconds speak_limit{180'000};
  std::chrono::milliseconds list_limit{10'000};
  std::chrono::milliseconds poll{50};
};

class SpeechService {
 public:
  explicit SpeechService(SpeechSettings settings) : settings_(std::move(settings)) {}
  [[nodiscard]] const SpeechSettings& settings() const { return settings_; }

 private:
  friend core::Status speak_text(SpeechService&, std::string_view, std::string_view, SpeechSpeed);
  const SpeechSettings settings_;
  // Held from just before a speaking process starts until it has ended or been stopped.
  std::mutex speaking_;
};

// The process's speech service: espeak-ng.
[[nodiscard]] SpeechService& speech_service();

// Says the text; blocks until it was said or stopped. Failures are the user's sentences ("there's
// nothing to say", "that voice name isn't valid", "the voice “{name}” isn't installed on this
// computer: choose another in Talk's settings", …).
[[nodiscard]] core::Status speak_text(SpeechService& speech, std::string_view text,
                                      std::string_view voice, SpeechSpeed speed);

// The engine host's speak: the speed as its text.
[[nodiscard]] core::Status speak(SpeechService& speech, std::string_view text,
                                 std::string_view voice, std::string_view speed);

// The installed, enabled voices, in the engine's order; "couldn't list the voices" (with the
// system's reason when the listing couldn't start) otherwise. A listing that is not UTF-8 gives
// no voices.
[[nodiscard]] core::Result<std::vector<platform::SpeechVoice>> list_voices(SpeechService& speech);

// The body of pipelines_voices: {"supported": true, "voices": [{"name", "language"}…]}.
[[nodiscard]] core::Result<core::OrderedJson> voices_listing(SpeechService& speech);

// The sentence a preview says: "This is how Talvick will sound." for the default voice, else
// "This is {the voice name before any " (", trimmed}.".
[[nodiscard]] std::string voice_preview_text(std::string_view voice);

// The body of pipelines_voice_preview.
[[nodiscard]] core::Status voice_preview(SpeechService& speech, std::string_view voice,
                                         std::string_view speed);

}  // namespace talvick::pipelines::engine
