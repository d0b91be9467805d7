// A speech engine for tests: each started process behaves as the test scripted it (its exit code,
// its output, running until it is killed), and every request is recorded. Its listings are lines
// of a voice name, a tab and a language tag.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/speech.h"

namespace talvick::platform::fake {

struct ScriptedProcess {
  std::optional<std::string> start_failure;  // starting fails with this system text
  std::optional<std::string> wait_failure;   // asking whether it ended fails with this text
  int exit_code = 0;
  std::string output;        // its standard output
  std::string error_output;  // its standard error
  bool runs_until_killed = false;
  int polls_before_exit = 0;  // answers "still running" this many times first
};

class ScriptedSpeechEngine final : public SpeechEngine {
 public:
  core::Result<std::unique_ptr<SpeechProcess>> start_speaking(const SpeakRequest& request) override;
  core::Result<std::unique_ptr<SpeechProcess>> start_listing() override;
  // Lines "name\tlanguage": each line trimmed; lines without a tab, or starting with one, skipped.
  std::vector<SpeechVoice> read_voice_listing(std::string_view output) const override;

  void script_speaking(ScriptedProcess process);
  void script_listing(ScriptedProcess process);

  [[nodiscard]] std::vector<SpeakRequest> requests() const;
  [[nodiscard]] int listings() const;
  [[nodiscard]] int kills() const;
  // The most speaking processes that ran at the same moment.
  [[nodiscard]] int most_speaking_at_once() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

struct ScriptedSpeechEngine::Shared {
  std::mutex mutex;
  ScriptedProcess speaking;
  ScriptedProcess listing;
  std::vector<SpeakRequest> requests;
  int listings = 0;
  int kills = 0;
  int speaking_now = 0;
  int most_speaking = 0;
};

}  // namespace talvick::platform::fake
