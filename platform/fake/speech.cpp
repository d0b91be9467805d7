/*
 * Plays back scripted speech processes without starting real ones. Each start copies the current
 * script into a ScriptedChild, so a script must be set before the start it is meant for, and later
 * scripts don't affect running children. Engine and children share one Shared block, whose mutex
 * guards the counts and which lives on if a child outlasts the engine.
 */
#include "platform/fake/speech.h"

#include <algorithm>

namespace talvick::platform::fake {

namespace {

// code_ is empty while the child runs and is set once, when it exits, is killed or is destroyed.
class ScriptedChild final : public SpeechProcess {
 public:
  ScriptedChild(std::shared_ptr<ScriptedSpeechEngine::Shared> shared, ScriptedProcess script,
                bool speaking)
      : shared_(std::move(shared)), script_(std::move(script)), speaking_(speaking) {}
  // Destroying a running child ends it, so it leaves the speaking count, but kills() doesn't go
  // up.
  ~ScriptedChild() override { end(); }

  // A known exit code wins over the script, so a killed child reports 137 even with a wait failure
  // scripted. A wait failure leaves the child running and counted. With polls_before_exit at 2,
  // two calls answer "still running" and the third gives exit_code.
  core::Result<std::optional<int>> try_wait() override {
    std::lock_guard lock(shared_->mutex);
    if (code_) return code_;
    if (script_.wait_failure) return core::fail(core::ErrorKind::Io, *script_.wait_failure);
    if (script_.runs_until_killed) return std::optional<int>();
    if (script_.polls_before_exit > 0) {
      --script_.polls_before_exit;
      return std::optional<int>();
    }
    end_locked(script_.exit_code);
    return code_;
  }

  void kill() override {
    std::lock_guard lock(shared_->mutex);
    // Killing a child that has already ended changes nothing and isn't counted.
    if (code_) return;
    ++shared_->kills;
    end_locked(137);
  }

  std::string read_output() override { return script_.output; }
  std::string read_error_output() override { return script_.error_output; }

 private:
  void end() {
    std::lock_guard lock(shared_->mutex);
    if (!code_) end_locked(137);
  }
  // The caller holds the mutex and has checked that code_ is empty; a second call would lower
  // speaking_now twice for one child.
  void end_locked(int code) {
    code_ = code;
    if (speaking_) --shared_->speaking_now;
  }

  std::shared_ptr<ScriptedSpeechEngine::Shared> shared_;
  ScriptedProcess script_;
  const bool speaking_;
  std::optional<int> code_;
};

std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

core::Result<std::unique_ptr<SpeechProcess>> ScriptedSpeechEngine::start_speaking(
    const SpeakRequest& request) {
  std::lock_guard lock(shared_->mutex);
  // Recorded before the failure check, so requests() includes starts that failed.
  shared_->requests.push_back(request);
  if (shared_->speaking.start_failure)
    return core::fail(core::ErrorKind::Io, *shared_->speaking.start_failure);
  ++shared_->speaking_now;
  shared_->most_speaking = std::max(shared_->most_speaking, shared_->speaking_now);
  // The child is made with the mutex held, so its constructor must not lock it.
  return std::make_unique<ScriptedChild>(shared_, shared_->speaking, true);
}

core::Result<std::unique_ptr<SpeechProcess>> ScriptedSpeechEngine::start_listing() {
  std::lock_guard lock(shared_->mutex);
  ++shared_->listings;
  if (shared_->listing.start_failure)
    return core::fail(core::ErrorKind::Io, *shared_->listing.start_failure);
  return std::make_unique<ScriptedChild>(shared_, shared_->listing, false);
}

std::vector<SpeechVoice> ScriptedSpeechEngine::read_voice_listing(std::string_view output) const {
  std::vector<SpeechVoice> out;
  while (!output.empty()) {
    auto end = output.find('\n');
    auto line = trim(output.substr(0, end));
    // Without a final newline the rest is the last line, and removing all of it ends the loop.
    output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);
    auto tab = line.find('\t');
    // Trimming came first: "v1\ten\r" gives v1 and en, while "v1\t" has lost its tab and is
    // skipped.
    if (tab == std::string_view::npos || tab == 0) continue;
    out.push_back({std::string(line.substr(0, tab)), std::string(line.substr(tab + 1))});
  }
  return out;
}

void ScriptedSpeechEngine::script_speaking(ScriptedProcess process) {
  std::lock_guard lock(shared_->mutex);
  shared_->speaking = std::move(process);
}

void ScriptedSpeechEngine::script_listing(ScriptedProcess process) {
  std::lock_guard lock(shared_->mutex);
  shared_->listing = std::move(process);
}

std::vector<SpeakRequest> ScriptedSpeechEngine::requests() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->requests;
}

int ScriptedSpeechEngine::listings() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->listings;
}

int ScriptedSpeechEngine::kills() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->kills;
}

int ScriptedSpeechEngine::most_speaking_at_once() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->most_speaking;
}

}  // namespace talvick::platform::fake
