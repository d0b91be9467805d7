// A sound player for tests: records the bytes of every sound, answers what the test sets, and can
// keep a sound "playing" until it is stopped.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/sound.h"

namespace talvick::platform::fake {

class RecordingSoundPlayer final : public SoundPlayer {
 public:
  bool play_wav(std::string_view bytes) override;
  void stop() override;

  // What play_wav answers when it is not held.
  void set_result(bool played);
  // While holding, a sound plays until stop() (and then answers false).
  void hold_sounds(bool hold);

  [[nodiscard]] std::vector<std::string> played() const;
  [[nodiscard]] int stops() const;
  // The most sounds that were playing at the same moment.
  [[nodiscard]] int most_at_once() const;
  // Sounds playing now.
  [[nodiscard]] int playing() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> played_;
  bool result_ = true;
  bool hold_ = false;
  int stops_ = 0;
  int playing_ = 0;
  int most_at_once_ = 0;
  unsigned long stop_generation_ = 0;
};

}  // namespace talvick::platform::fake
