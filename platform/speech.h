// Speech: reading a text aloud with a voice of the computer, and listing those voices.
//
// On Linux the voices are espeak-ng's: the text goes to `espeak-ng --stdin` on its standard input
// (never on its command line), with the voice and the rate as arguments. Each operation is one
// child process that the caller follows (time limits, exit codes, messages are the caller's).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace talvick::platform {

// One installed, enabled voice: the name that selects it, and its language tag.
struct SpeechVoice {
  std::string name;
  std::string language;
  friend bool operator==(const SpeechVoice&, const SpeechVoice&) = default;
};

// One text to say.
struct SpeakRequest {
  std::string text;
  std::string voice;  // empty: the default voice
  int rate = 0;       // from -10 (slowest) to 10 (fastest); 0 is the normal pace
};

// A started child process of the speech engine.
class SpeechProcess {
 public:
  virtual ~SpeechProcess() = default;
  // Without waiting: none while it runs, its exit code once it has ended (a process ended by a
  // signal counts as code 128 + the signal), or the system's text when that can't be told.
  [[nodiscard]] virtual core::Result<std::optional<int>> try_wait() = 0;
  // Ends the process and waits for it; errors are ignored.
  virtual void kill() = 0;
  // All of the process's standard output, read until it closes. A read error keeps what was
  // read. Empty for a process whose output is not captured.
  [[nodiscard]] virtual std::string read_output() = 0;
  // What is left of its standard error; empty when that is not captured.
  [[nodiscard]] virtual std::string read_error_output() = 0;
};

class SpeechEngine {
 public:
  virtual ~SpeechEngine() = default;
  // Starts saying the text; standard output goes nowhere, standard error is captured. The
  // process's environment is the program's with TALVICK_VOICE (the voice) and TALVICK_RATE (the
  // rate as a decimal number) added. The failure is the system's text.
  [[nodiscard]] virtual core::Result<std::unique_ptr<SpeechProcess>> start_speaking(
      const SpeakRequest& request) = 0;
  // Starts listing the voices; standard output is captured, standard error goes nowhere.
  [[nodiscard]] virtual core::Result<std::unique_ptr<SpeechProcess>> start_listing() = 0;
  // The voices of a listing's output, in its order.
  [[nodiscard]] virtual std::vector<SpeechVoice> read_voice_listing(
      std::string_view output) const = 0;
};

struct EspeakOptions {
  std::filesystem::path program = "espeak-ng";  // found on PATH unless it holds a folder
  // Write the speech to this WAV file instead of the sound device (for tests).
  std::optional<std::filesystem::path> wav_output;
};

// espeak-ng: `espeak-ng --stdin -b 1 [-v VOICE] -s WPM [-w FILE]`. The rate becomes words per
// minute around espeak-ng's normal 175, each step a tenth of a tripling (rate 10 three times as
// fast, -10 a third), as other desktop voices count their rates.
[[nodiscard]] std::shared_ptr<SpeechEngine> make_espeak_engine(EspeakOptions options = {});

// espeak-ng's words per minute for a rate.
[[nodiscard]] int espeak_words_per_minute(int rate);

// The voices of `espeak-ng --voices` output: the header line is skipped; each other line gives
// its language column and its voice name column, with the underscores that stand for spaces
// turned back into spaces. Lines with fewer than five columns are skipped.
[[nodiscard]] std::vector<SpeechVoice> read_espeak_voices(std::string_view output);

}  // namespace talvick::platform
