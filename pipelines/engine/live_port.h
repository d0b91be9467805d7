// The live-events port: a trigger's subscription to a chat service's live events, and the
// connection hubs that the live connections implement.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "pipelines/engine/port_basics.h"

namespace talvick::pipelines::engine {

// A subscription of a trigger to a chat service's live events; the hub queues the events for
// the subscriber until the trigger's next check takes them.
class LiveSubscription {
 public:
  virtual ~LiveSubscription() = default;
  [[nodiscard]] virtual std::vector<Json> take_events() = 0;
};
using LiveRegistration = std::shared_ptr<LiveSubscription>;

// One chat service's live connection hub.
class LiveHub {
 public:
  virtual ~LiveHub() = default;
  [[nodiscard]] virtual core::Result<LiveRegistration> subscribe(
      const std::string& account_id, const std::string& subscriber_key) = 0;
  // Removes the subscriber from every account connection and drops its queued events.
  virtual void unsubscribe(const std::string& subscriber_key) = 0;
};

struct LiveEventsServices {
  // The account's provider ("slack", "discord", …), or the failure text ("That account was
  // removed.").
  std::function<core::Result<std::string>(const std::string& account_id)> account_provider;
  // The account's name for titles, when the account exists.
  std::function<std::optional<std::string>(const std::string& account_id)> account_name;
  std::shared_ptr<LiveHub> slack;
  std::shared_ptr<LiveHub> telegram;
  std::shared_ptr<LiveHub> discord;
};

}  // namespace talvick::pipelines::engine
