// A notification server for tests: records what it is shown, can refuse, can keep a caller
// waiting, and reports whatever hold the test sets.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/notifications.h"

namespace talvick::platform::fake {

class RecordingNotifications final : public Notifications {
 public:
  core::Status show(const DesktopNotification& notification) override;
  NotificationHold hold() override;

  // Every later show fails with this text (none: shows succeed).
  void set_failure(std::optional<std::string> text);
  void set_hold(NotificationHold hold);
  // While blocked, show() records the notification and then waits until unblock().
  void block();
  void unblock();

  [[nodiscard]] std::vector<DesktopNotification> shown() const;
  [[nodiscard]] int hold_questions() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<DesktopNotification> shown_;
  std::optional<std::string> failure_;
  NotificationHold hold_ = NotificationHold::None;
  bool blocked_ = false;
  int hold_questions_ = 0;
};

}  // namespace talvick::platform::fake
