// The live-events port: a trigger's subscription to a chat service's live events, and the
// connection hubs that the live connections implement.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "pipelines/engine/port_basics.h"

namespace talvick::pipelines::engine {

// What one check of a live trigger takes: the events queued for its subscriber key since the
// previous check (oldest first), the connection's account identity (null until a session loaded
// the account) and the count of sessions the connection has greeted since its entry was made.
struct LiveBatch {
  std::vector<Json> events;
  Json info;
  std::uint64_t connects = 0;
};

// One chat service's live connection hub.
class LiveHub {
 public:
  virtual ~LiveHub() = default;
  // Registers or refreshes the subscriber and takes its queued events; starts the account's
  // connection when none runs. Never waits on the network.
  [[nodiscard]] virtual core::Result<LiveBatch> subscribe(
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
