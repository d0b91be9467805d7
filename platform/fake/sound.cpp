/*
 * Records sounds and counts under one mutex, which the getters take too, so a test can look on
 * while another thread is inside play_wav.
 */
#include "platform/fake/sound.h"

#include <algorithm>

namespace talvick::platform::fake {

bool RecordingSoundPlayer::play_wav(std::string_view bytes) {
  std::unique_lock lock(mutex_);
  played_.emplace_back(bytes);
  ++playing_;
  most_at_once_ = std::max(most_at_once_, playing_);
  cv_.notify_all();
  bool answer = result_;
  if (hold_) {
    // Read under the lock, so only a stop() made after this sound began ends it. Waiting releases
    // the mutex, which lets stop() and further sounds in; hold_sounds(false) alone doesn't free a
    // sound already waiting.
    auto generation = stop_generation_;
    cv_.wait(lock, [&] { return stop_generation_ != generation; });
    answer = false;
  }
  --playing_;
  cv_.notify_all();
  return answer;
}

void RecordingSoundPlayer::stop() {
  std::lock_guard lock(mutex_);
  ++stops_;
  ++stop_generation_;
  cv_.notify_all();
}

void RecordingSoundPlayer::set_result(bool played) {
  std::lock_guard lock(mutex_);
  result_ = played;
}

void RecordingSoundPlayer::hold_sounds(bool hold) {
  std::lock_guard lock(mutex_);
  hold_ = hold;
}

std::vector<std::string> RecordingSoundPlayer::played() const {
  std::lock_guard lock(mutex_);
  return played_;
}

int RecordingSoundPlayer::stops() const {
  std::lock_guard lock(mutex_);
  return stops_;
}

int RecordingSoundPlayer::most_at_once() const {
  std::lock_guard lock(mutex_);
  return most_at_once_;
}

int RecordingSoundPlayer::playing() const {
  std::lock_guard lock(mutex_);
  return playing_;
}

}  // namespace talvick::platform::fake
