/*
 * Appends accepted counts, in order and duplicates included, to a list behind a mutex; while a
 * failure text is set, a count is refused and not recorded.
 */
#include "platform/fake/badge.h"

namespace talvick::platform::fake {

core::Status RecordingBadge::set_count(std::uint32_t count) {
  std::lock_guard lock(mutex_);
  if (failure_) return core::fail(core::ErrorKind::Unavailable, *failure_);
  counts_.push_back(count);
  return {};
}

void RecordingBadge::set_failure(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(text);
}

std::vector<std::uint32_t> RecordingBadge::counts() const {
  std::lock_guard lock(mutex_);
  return counts_;
}

}  // namespace talvick::platform::fake
