/*
 * Records each notification before waiting or refusing, so a test can see it in shown() while the
 * caller is still held up or after it was refused.
 */
#include "platform/fake/notifications.h"

namespace talvick::platform::fake {

core::Status RecordingNotifications::show(const DesktopNotification& notification) {
  std::unique_lock lock(mutex_);
  shown_.push_back(notification);
  // The wait releases the mutex, so the test can still call the other methods. The failure is read
  // afterwards, so one set while blocked applies to this call.
  cv_.wait(lock, [&] { return !blocked_; });
  if (failure_) return core::fail(core::ErrorKind::Unavailable, *failure_);
  return {};
}

NotificationHold RecordingNotifications::hold() {
  std::lock_guard lock(mutex_);
  ++hold_questions_;
  return hold_;
}

void RecordingNotifications::set_failure(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(text);
}

void RecordingNotifications::set_hold(NotificationHold hold) {
  std::lock_guard lock(mutex_);
  hold_ = hold;
}

void RecordingNotifications::block() {
  std::lock_guard lock(mutex_);
  blocked_ = true;
}

void RecordingNotifications::unblock() {
  {
    std::lock_guard lock(mutex_);
    blocked_ = false;
  }
  // Wakes all, since several show() calls may be waiting.
  cv_.notify_all();
}

std::vector<DesktopNotification> RecordingNotifications::shown() const {
  std::lock_guard lock(mutex_);
  return shown_;
}

int RecordingNotifications::hold_questions() const {
  std::lock_guard lock(mutex_);
  return hold_questions_;
}

}  // namespace talvick::platform::fake
